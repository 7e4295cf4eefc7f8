#!/usr/bin/env bash
# Sets up everything on a fresh machine, builds, and runs the C++ and Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."

# GoogleTest and clang-format come from Debian's packages only.
apt_packages=(libgtest-dev clang-format)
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

echo "== C++ tests under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer: building them (a few minutes)"
cmake -S . -B build/cpp-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBREVIX_BUILD_TESTS=ON \
  -DBREVIX_BUILD_PYTHON=OFF -DBREVIX_SANITIZE=ON
cmake --build build/cpp-sanitize
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/cpp-sanitize --output-on-failure

echo "== Python tests: building brevix from source and installing it into .venv (about 2 minutes)"
python -m pip install -q .
python -m pytest

echo "== C++ example built against the installed engine package"
# The C++ tests' build already holds the engine: install it into a prefix of its own,
# then build the example as an outside project would, naming only that prefix: the
# package finds Eigen by itself.
rm -rf build/cpp-install build/cpp-example
cmake --install build/cpp --prefix "$PWD/build/cpp-install"
cmake -S examples/cpp -B build/cpp-example -G Ninja -DCMAKE_PREFIX_PATH="$PWD/build/cpp-install"
cmake --build build/cpp-example
build/cpp-example/train_xor
