#!/usr/bin/env bash
# Sets up everything on a fresh machine, builds, and runs every check: one line per stage (its name,
# result and time), the end of a failing stage's log, and a closing verdict with each suite's counts.
# Every build and log lives under build/test/, apart from the folders the manual's recipes use.
set -uo pipefail
cd "$(dirname "$0")/.."

out=build/test
logs=$out/logs
rm -rf "$logs"
mkdir -p "$logs"
started=$SECONDS

# ---- Reporting ---------------------------------------------------------------------------------
# Each stage runs as a function with its whole output in logs/<function>.log. It may add a short
# note to its line (note); a stage that runs a suite adds the suite's counts (count). A stage whose
# prerequisite failed is skipped, so one failure does not bury the report under its consequences.
stage_names=()
declare -A stage_result=()
suite_names=()
declare -A suite_counts=()
declare -A suite_failures=()
total_passed=0
total_failed=0
total_skipped=0

note() { printf '%s; ' "$*" >>"$stage_notes"; }

# count SUITE PASSED FAILED [SKIPPED]
count() {
  suite_counts[$1]="$2 passed, $3 failed"
  [ "${4:-0}" -eq 0 ] || suite_counts[$1]+=", $4 skipped"
  suite_failures[$1]=$3
  suite_names+=("$1")
  total_passed=$((total_passed + $2))
  total_failed=$((total_failed + $3))
  total_skipped=$((total_skipped + ${4:-0}))
}

# stage NAME PREREQUISITES FUNCTION [COUNTER]: PREREQUISITES is a comma-separated list of earlier
# stages' names; COUNTER (count_ctest or count_pytest) reads a suite's counts from the stage's log.
stage() {
  local name=$1 function=$3 counter=${4:-} log="$logs/$3.log" begin=$SECONDS status notes needs
  IFS=',' read -ra needs <<<"$2"
  stage_names+=("$name")
  stage_notes="$logs/$function.notes"
  : >"$stage_notes"
  for prerequisite in "${needs[@]}"; do
    if [ "${stage_result[$prerequisite]:-}" != passed ]; then
      stage_result[$name]=skipped
      printf '%-24s skipped  (needs %s)\n' "$name" "$prerequisite"
      return
    fi
  done
  (
    set -euo pipefail
    "$function"
  ) >"$log" 2>&1
  status=$?
  if [ -n "$counter" ]; then
    "$counter" "$name" "$log"
    note "${suite_counts[$name]}"
  fi
  notes=$(sed 's/; $//' "$stage_notes")
  if [ $status -eq 0 ]; then
    stage_result[$name]=passed
    printf '%-24s passed  %5ds%s\n' "$name" $((SECONDS - begin)) "${notes:+  ($notes)}"
  else
    stage_result[$name]=failed
    printf '%-24s FAILED  %5ds%s\n' "$name" $((SECONDS - begin)) "${notes:+  ($notes)}"
    echo "---- the last 60 lines of $log:"
    tail -n 60 "$log"
    echo "----"
  fi
}

# pytest's closing line, e.g. "==== 3 failed, 850 passed, 2 skipped in 300.1s ====", as counts.
count_pytest() {
  local suite=$1 log=$2 summary
  summary=$(grep -E '(passed|failed|errors?|skipped|no tests ran).* in [0-9.]+s' "$log" | tail -n 1)
  count "$suite" "$(pytest_number passed "$summary")" \
    $(($(pytest_number failed "$summary") + $(pytest_number error "$summary") + $(pytest_number errors "$summary"))) \
    "$(pytest_number skipped "$summary")"
}
pytest_number() { grep -oE "[0-9]+ $1\b" <<<"$2" | grep -oE '^[0-9]+' || echo 0; }

# ctest's closing line, "100% tests passed out of 40" or "95% tests passed, 2 tests failed out of
# 40", as counts.
count_ctest() {
  local suite=$1 log=$2 summary failed total
  summary=$(grep -E 'tests passed.* out of [0-9]+' "$log" | tail -n 1)
  failed=$(grep -oE '[0-9]+ tests failed' <<<"$summary" | grep -oE '^[0-9]+' || echo 0)
  total=$(grep -oE 'out of [0-9]+' <<<"$summary" | grep -oE '[0-9]+$' || echo 0)
  count "$suite" $((total - failed)) "$failed"
}

# ---- Set-up --------------------------------------------------------------------------------------
# GoogleTest and clang-format come from Debian's packages only; qemu-user emulates older CPUs for
# the wheel's runs.
apt_packages=(libgtest-dev clang-format qemu-user)
# The set-up runs again only when what it installs changes: the stamp holds a hash of the package
# list, the pip requirements and the interpreter.
setup_stamp=.venv/setup-stamp
setup_hash="$({ printf '%s\n' "${apt_packages[@]}"; cat requirements-test.txt; python3 --version; } | sha256sum)"

set_up() {
  if [ -f "$setup_stamp" ] && [ "$(cat "$setup_stamp")" = "$setup_hash" ]; then
    note "unchanged since the last run"
    return
  fi
  local missing=() sudo=""
  for package in "${apt_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    note "apt: ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
      command -v sudo >/dev/null || { echo "installing ${missing[*]} needs root or sudo"; exit 1; }
      sudo="sudo"
    fi
    $sudo apt-get update -qq
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
  fi
  python3 -m venv .venv
  .venv/bin/python -m pip install -q --upgrade pip
  .venv/bin/python -m pip install -q -r requirements-test.txt
  note "pip: requirements-test.txt into .venv"
  echo "$setup_hash" >"$setup_stamp"
}

# ---- Stages --------------------------------------------------------------------------------------
style() {
  ruff check .
  ruff format --check .
  git ls-files -z '*.cpp' '*.hpp' | xargs -0 clang-format --dry-run -Werror
}

cpp_tests() {
  cmake -S . -B $out/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release -DBREVIX_BUILD_TESTS=ON -DBREVIX_BUILD_PYTHON=OFF
  cmake --build $out/cpp
  ctest --test-dir $out/cpp --output-on-failure
}

variant_objects() { printf '%s\n' $out/cpp/CMakeFiles/brevix_engine.dir/src/core/kernels_*.cpp.o; }

kernel_variants() {
  # Nothing but the kernel variants may use instructions beyond baseline x86-64, and every
  # variant this CPU runs trains to the same bits.
  mapfile -t objects < <(variant_objects)
  python scripts/check_baseline_code.py $out/cpp/libbrevix_engine.a "${objects[@]}"
  local best_hash variant_hash
  best_hash=$($out/cpp/tests/cpp/train_hash)
  for variant in avx512 avx2; do
    variant_hash=$(BREVIX_KERNELS=$variant $out/cpp/tests/cpp/train_hash)
    echo "training hash with BREVIX_KERNELS=$variant: $variant_hash"
    [ "$variant_hash" = "$best_hash" ] || { echo "BREVIX_KERNELS=$variant trained to other bits than $best_hash"; exit 1; }
  done
  note "hash $best_hash from each variant"
}

sanitizers() {
  cmake -S . -B $out/cpp-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBREVIX_BUILD_TESTS=ON \
    -DBREVIX_BUILD_PYTHON=OFF -DBREVIX_SANITIZE=ON
  cmake --build $out/cpp-sanitize
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir $out/cpp-sanitize --output-on-failure
}

wheel() {
  # A source distribution, one wheel built from it, installed into a fresh virtual environment.
  rm -rf $out/dist $out/wheel-venv
  python -m build --sdist --outdir $out/dist .
  python -m pip wheel --no-deps --wheel-dir $out/dist $out/dist/brevix-*.tar.gz
  local wheel_file manylinux_tag
  wheel_file=$(ls $out/dist/brevix-*.whl)
  auditwheel show "$wheel_file"
  manylinux_tag=$(auditwheel show "$wheel_file" | tr -d '\n' | grep -o 'manylinux_[0-9]*_[0-9]*_x86_64' | head -n 1)
  [ -n "$manylinux_tag" ] || { echo "auditwheel found no manylinux tag for $wheel_file"; exit 1; }
  note "$manylinux_tag"
  python -m zipfile -e "$wheel_file" $out/dist/unpacked
  mapfile -t objects < <(variant_objects)
  python scripts/check_baseline_code.py $out/dist/unpacked/brevix*.so "${objects[@]}"
  python3 -m venv $out/wheel-venv
  $out/wheel-venv/bin/python -m pip install -q "$wheel_file"
}

wheel_runs() {
  # The wheel's seeded training natively, with each kernel variant, and on emulated CPUs.
  local wheel_python=$out/wheel-venv/bin/python native_hash variant_hash haswell_hash refusal
  native_hash=$($wheel_python tests/python/children/seeded_fit_hash.py small)
  echo "native: $native_hash"
  for variant in avx512 avx2; do
    variant_hash=$(BREVIX_KERNELS=$variant $wheel_python tests/python/children/seeded_fit_hash.py small)
    echo "native, BREVIX_KERNELS=$variant: $variant_hash"
    [ "$variant_hash" = "$native_hash" ] || { echo "BREVIX_KERNELS=$variant gave other bits"; exit 1; }
  done
  # Haswell has AVX2 and FMA but no AVX-512: asked for avx512, the engine must take avx2.
  haswell_hash=$(BREVIX_KERNELS=avx512 BREVIX_VERBOSE=1 qemu-x86_64 -cpu Haswell $wheel_python \
    tests/python/children/seeded_fit_hash.py small 2>$out/dist/haswell.stderr)
  echo "qemu -cpu Haswell: $haswell_hash ($(grep '^brevix:' $out/dist/haswell.stderr))"
  grep -q '^brevix: avx2 kernels' $out/dist/haswell.stderr || { cat $out/dist/haswell.stderr; exit 1; }
  [ "$haswell_hash" = "$native_hash" ] || { echo "the emulated Haswell trained to other bits"; exit 1; }
  # Nehalem has no AVX: the import must refuse by name, not die of an illegal instruction.
  if qemu-x86_64 -cpu Nehalem $wheel_python tests/python/children/seeded_fit_hash.py small >/dev/null 2>$out/dist/nehalem.stderr; then
    echo "the emulated Nehalem ran the engine; it should have been refused"
    exit 1
  fi
  refusal=$(grep '^ImportError' $out/dist/nehalem.stderr || true)
  echo "qemu -cpu Nehalem: $refusal"
  [ "$refusal" = "ImportError: brevix needs an x86-64 CPU with AVX2 and FMA instructions (Intel since 2013, AMD since 2015); this one lacks AVX, AVX2, FMA" ] ||
    { cat $out/dist/nehalem.stderr; exit 1; }
  note "same bits natively, per variant and on Haswell; Nehalem refused at import"
}

install_wheel() {
  # The Python tests run on the same wheel, installed into .venv. The demo's build stamp no longer
  # describes what .venv holds, so the demo will build again.
  rm -f .venv/brevix-build-stamp
  python -m pip install -q --force-reinstall --no-deps $out/dist/brevix-*.whl
}

# The Python suites, each a share of tests/python.
special_suites=(tests/python/test_stubs.py tests/python/test_examples.py tests/python/test_docs_snippets.py)
python_tests() {
  local ignored=()
  for suite in "${special_suites[@]}"; do ignored+=("--ignore=$suite"); done
  python -m pytest -q "${ignored[@]}"
}
stubs_and_mypy() { python -m pytest -q tests/python/test_stubs.py; }
examples() { python -m pytest -q tests/python/test_examples.py; }
snippets() { python -m pytest -q tests/python/test_docs_snippets.py; }

manual() {
  mkdocs build --strict --site-dir $out/site
  note "$(find $out/site -mindepth 2 -name index.html | wc -l) pages and the home page"
}

cpp_example() {
  # The C++ tests' build already holds the engine: install it into a prefix of its own, then build
  # the example as an outside project would, naming only that prefix: the package finds Eigen by
  # itself. Matrices cross the engine's API, so the example is built twice, for the baseline and
  # for this machine's CPU: the engine's public definitions must make both agree with the library
  # on how matrices are laid out and freed.
  rm -rf $out/cpp-install $out/cpp-example-*
  cmake --install $out/cpp --prefix "$PWD/$out/cpp-install"
  for march in x86-64 native; do
    cmake -S examples/cpp -B "$out/cpp-example-$march" -G Ninja -DCMAKE_PREFIX_PATH="$PWD/$out/cpp-install" \
      -DCMAKE_CXX_FLAGS="-march=$march"
    cmake --build "$out/cpp-example-$march"
    "$out/cpp-example-$march/train_xor"
  done
  note "XOR learned with -march=x86-64 and -march=native"
}

# ---- The run -------------------------------------------------------------------------------------
echo "brevix tests: one line per stage; whole logs in $logs/"
stage "set-up" "" set_up
# shellcheck disable=SC1091
[ -f .venv/bin/activate ] && . .venv/bin/activate
stage "style" "set-up" style
stage "C++ tests" "set-up" cpp_tests count_ctest
stage "kernel variants" "C++ tests" kernel_variants
stage "sanitizers" "set-up" sanitizers count_ctest
stage "wheel and sdist" "set-up" wheel
stage "wheel on emulated CPUs" "wheel and sdist" wheel_runs
stage "wheel into .venv" "wheel and sdist" install_wheel
stage "Python tests" "wheel into .venv" python_tests count_pytest
stage "stubs and mypy" "wheel into .venv" stubs_and_mypy count_pytest
stage "examples" "wheel into .venv" examples count_pytest
stage "manual snippets" "wheel into .venv" snippets count_pytest
stage "manual site" "set-up" manual
stage "C++ example" "C++ tests" cpp_example

# The verdict counts each suite's tests, and each other stage as one check; so is a suite's stage
# that failed without a failing test (a build that broke).
summary=()
for suite in "${suite_names[@]}"; do summary+=("$suite: ${suite_counts[$suite]}"); done
declare -A others=([passed]=0 [failed]=0 [skipped]=0)
for name in "${stage_names[@]}"; do
  if [ -z "${suite_counts[$name]:-}" ] || { [ "${stage_result[$name]}" = failed ] && [ "${suite_failures[$name]}" -eq 0 ]; }; then
    others[${stage_result[$name]}]=$((others[${stage_result[$name]}] + 1))
  fi
done
summary+=("other stages: ${others[passed]} passed, ${others[failed]} failed, ${others[skipped]} skipped")
printf '%s\n' "${summary[@]}" | paste -sd ';' | sed 's/;/; /g'
echo "total time: $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s"
echo "verdict: $((total_passed + others[passed])) passed, $((total_failed + others[failed])) failed, $((total_skipped + others[skipped])) skipped"
[ "$((total_failed + others[failed] + others[skipped]))" -eq 0 ]
