#!/usr/bin/env bash
# Sets up everything on a fresh machine, builds, and runs the C++ and Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."

# GoogleTest and clang-format come from Debian's packages only; qemu-user emulates
# older CPUs for the wheel's runs.
apt_packages=(libgtest-dev clang-format qemu-user)
# The set-up below runs again only when what it installs changes: the stamp holds
# a hash of the package list, the pip requirements and the interpreter.
stamp=.venv/setup-stamp
setup_hash="$({ printf '%s\n' "${apt_packages[@]}"; cat requirements-test.txt; python3 --version; } | sha256sum)"

if [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$setup_hash" ]; then
  echo "== set-up unchanged since the last run: skipping apt and pip"
else
  missing=()
  for package in "${apt_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing ${missing[*]} with apt (needs root or sudo)"
    sudo=""
    if [ "$(id -u)" -ne 0 ]; then
      command -v sudo >/dev/null || { echo "installing ${missing[*]} needs root or sudo" >&2; exit 1; }
      sudo="sudo"
    fi
    $sudo apt-get update -qq
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
  echo "== setting up .venv with the test tools from requirements-test.txt (about 1 minute)"
  python3 -m venv .venv
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-test.txt
  echo "$setup_hash" >"$stamp"
fi
# shellcheck disable=SC1091
. .venv/bin/activate

echo "== Style"
ruff check .
ruff format --check .
git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run -Werror

echo "== C++ tests: building the engine and its tests (a few minutes)"
cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release -DBREVIX_BUILD_TESTS=ON -DBREVIX_BUILD_PYTHON=OFF
cmake --build build/cpp
ctest --test-dir build/cpp --output-on-failure

echo "== Kernel variants: the same training bits from each one this CPU runs; nothing else beyond baseline x86-64"
variant_objects=(build/cpp/CMakeFiles/brevix_engine.dir/src/core/kernels_*.cpp.o)
python scripts/check_baseline_code.py build/cpp/libbrevix_engine.a "${variant_objects[@]}"
best_hash=$(build/cpp/tests/cpp/train_hash)
for variant in avx512 avx2; do
  variant_hash=$(BREVIX_KERNELS=$variant build/cpp/tests/cpp/train_hash)
  echo "training hash with BREVIX_KERNELS=$variant: $variant_hash"
  [ "$variant_hash" = "$best_hash" ] || { echo "BREVIX_KERNELS=$variant trained to other bits than $best_hash" >&2; exit 1; }
done

echo "== C++ tests under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer: building them (a few minutes)"
cmake -S . -B build/cpp-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBREVIX_BUILD_TESTS=ON \
  -DBREVIX_BUILD_PYTHON=OFF -DBREVIX_SANITIZE=ON
cmake --build build/cpp-sanitize
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/cpp-sanitize --output-on-failure

echo "== Wheel: a source distribution, one wheel built from it, installed into a fresh virtual environment (a few minutes)"
rm -rf build/dist build/wheel-venv
python -m build --sdist --outdir build/dist . >/dev/null
python -m pip wheel -q --no-deps --wheel-dir build/dist build/dist/brevix-*.tar.gz
wheel=$(ls build/dist/brevix-*.whl)
manylinux_tag=$(auditwheel show "$wheel" | tr -d '\n' | grep -o 'manylinux_[0-9]*_[0-9]*_x86_64' | head -n 1)
[ -n "$manylinux_tag" ] || { auditwheel show "$wheel"; echo "auditwheel found no manylinux tag for $wheel" >&2; exit 1; }
echo "auditwheel: $manylinux_tag"
python -m zipfile -e "$wheel" build/dist/unpacked
python scripts/check_baseline_code.py build/dist/unpacked/brevix*.so "${variant_objects[@]}"
python3 -m venv build/wheel-venv
build/wheel-venv/bin/python -m pip install -q "$wheel"
wheel_python=build/wheel-venv/bin/python

echo "== The wheel's seeded training natively, with each kernel variant, and on emulated CPUs (about a minute)"
native_hash=$($wheel_python tests/wheel/seeded_run.py)
echo "native: $native_hash"
for variant in avx512 avx2; do
  variant_hash=$(BREVIX_KERNELS=$variant $wheel_python tests/wheel/seeded_run.py)
  echo "native, BREVIX_KERNELS=$variant: $variant_hash"
  [ "$variant_hash" = "$native_hash" ] || { echo "BREVIX_KERNELS=$variant gave other bits" >&2; exit 1; }
done
# Haswell has AVX2 and FMA but no AVX-512: asked for avx512, the engine must take avx2.
haswell_hash=$(BREVIX_KERNELS=avx512 BREVIX_VERBOSE=1 qemu-x86_64 -cpu Haswell $wheel_python tests/wheel/seeded_run.py \
  2>build/dist/haswell.stderr)
echo "qemu -cpu Haswell: $haswell_hash ($(grep '^brevix:' build/dist/haswell.stderr))"
grep -q '^brevix: avx2 kernels' build/dist/haswell.stderr || { cat build/dist/haswell.stderr >&2; exit 1; }
[ "$haswell_hash" = "$native_hash" ] || { echo "the emulated Haswell trained to other bits" >&2; exit 1; }
# Nehalem has no AVX: the import must refuse by name, not die of an illegal instruction.
if qemu-x86_64 -cpu Nehalem $wheel_python tests/wheel/seeded_run.py >/dev/null 2>build/dist/nehalem.stderr; then
  echo "the emulated Nehalem ran the engine; it should have been refused" >&2
  exit 1
fi
refusal=$(grep '^ImportError' build/dist/nehalem.stderr || true)
echo "qemu -cpu Nehalem: $refusal"
[ "$refusal" = "ImportError: brevix needs an x86-64 CPU with AVX2 and FMA instructions (Intel since 2013, AMD since 2015); this one lacks AVX, AVX2, FMA" ] ||
  { cat build/dist/nehalem.stderr >&2; exit 1; }

echo "== Python tests, on the same wheel installed into .venv"
python -m pip install -q --force-reinstall --no-deps "$wheel"
python -m pytest

echo "== C++ example built against the installed engine package"
# The C++ tests' build already holds the engine: install it into a prefix of its own,
# then build the example as an outside project would, naming only that prefix: the
# package finds Eigen by itself.
# Matrices cross the engine's API, so the example is built twice, for the baseline
# and for this machine's CPU: the engine's public definitions must make both agree
# with the library on how matrices are laid out and freed.
rm -rf build/cpp-install build/cpp-example-*
cmake --install build/cpp --prefix "$PWD/build/cpp-install"
for march in x86-64 native; do
  cmake -S examples/cpp -B "build/cpp-example-$march" -G Ninja -DCMAKE_PREFIX_PATH="$PWD/build/cpp-install" \
    -DCMAKE_CXX_FLAGS="-march=$march"
  cmake --build "build/cpp-example-$march"
  "build/cpp-example-$march/train_xor"
done
