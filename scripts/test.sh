#!/usr/bin/env bash
# Sets up everything on a fresh machine, builds, and runs the checks: one line per stage (its name,
# result and time, and what this CPU could not run), the end of a failing stage's log, and a closing
# verdict with each suite's counts. Every build and log lives under build/test/, apart from the
# folders the manual's recipes use and brevix in .venv, which scripts/demo.sh shares.
#
#   bash scripts/test.sh          # the quick run: everything a change to the code needs
#   bash scripts/test.sh --full   # CI's run: also the sanitizers, and the Python tests on a wheel
#                                 # built from a source distribution, run natively and emulated
set -uo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/venv_brevix.sh
. scripts/venv_brevix.sh

case "${1:-}" in
  "") full=false ;;
  --full) full=true ;;
  *)
    echo "usage: bash scripts/test.sh [--full]" >&2
    exit 2
    ;;
esac

out=build/test
logs=$out/logs
rm -rf "$logs"
mkdir -p "$logs"
started=$SECONDS

# ---- Reporting ---------------------------------------------------------------------------------
# Each stage runs as a function with its whole output in logs/<function>.log. It may add a short
# note to its line (note) and count a check it could not run on this CPU as skipped (skip_check); a
# stage that runs a suite adds the suite's counts (count) and what this CPU could not run of it. A
# stage whose prerequisite failed is skipped, so one failure does not bury the report under its
# consequences.
stage_names=()
declare -A stage_result=()
suite_names=()
declare -A suite_counts=()
declare -A suite_failures=()
total_passed=0
total_failed=0
total_skipped=0
total_expected_failures=0
skipped_checks=0
# What this CPU could not run, by kernel variant: how many items were skipped, and where ("113 in
# C++ tests, 1 in kernel variants"); the tests expected to fail, by reason.
declare -A cpu_skipped=()
declare -A cpu_skipped_where=()
expected_failures=()

note() { printf '%s; ' "$*" >>"$stage_notes"; }

# skip_check VARIANT: one check of a stage that is not a suite could not run here because this CPU
# cannot run the kernel variant VARIANT; the stage's line says so and the verdict counts it as
# skipped.
skip_check() {
  note "$1: 1 check not runnable on this CPU"
  echo "skipped: $1: not runnable on this CPU"
  echo "$1" >>"$stage_skips"
}

# count_cpu_skip STAGE VARIANT N: N items of STAGE that this CPU could not run for want of the
# kernel variant VARIANT, for the line before the verdict.
count_cpu_skip() {
  cpu_skipped[$2]=$((${cpu_skipped[$2]:-0} + $3))
  cpu_skipped_where[$2]+="${cpu_skipped_where[$2]:+, }$3 in $1"
}

# note_cpu_skips STAGE LOG: the tests a suite skipped because this CPU cannot run them, from the
# reasons in its log (one GoogleTest line per test, as ctest -V shows it: "12: avx512: not runnable
# on this CPU"; one pytest -ra line per group: "SKIPPED [3] file:line: avx512: not runnable on this
# CPU"), noted as "avx512: 93 not runnable on this CPU". The suite counts them as skipped.
note_cpu_skips() {
  local stage=$1 log=$2 number variant
  while read -r number variant; do
    [ -n "$number" ] || continue
    note "$variant: $number not runnable on this CPU"
    count_cpu_skip "$stage" "$variant" "$number"
  done < <(sed -nE -e 's/^[0-9]+: ([a-z0-9]+): not runnable on this CPU$/1 \1/p' \
    -e 's/^SKIPPED \[([0-9]+)\] .*: ([a-z0-9]+): not runnable on this CPU$/\1 \2/p' "$log" |
    awk '{ n[$2] += $1 } END { for (v in n) print n[v], v }' | sort -k2)
}

# count_expected_failures STAGE LOG: the tests a pytest suite expects to fail, by the reason its -ra
# lines give ("XFAIL file::test - training in float32 cannot ..."), for the line before the verdict.
count_expected_failures() {
  local number reason
  while read -r number reason; do
    [ -n "$number" ] && expected_failures+=("$number in $1 ($reason)")
  done < <(sed -nE 's/^XFAIL [^ ]+ - (.*)$/\1/p' "$2" | sort | uniq -c)
}

# count SUITE PASSED FAILED [SKIPPED] [EXPECTED_FAILURES]
count() {
  suite_counts[$1]="$2 passed, $3 failed"
  [ "${4:-0}" -eq 0 ] || suite_counts[$1]+=", $4 skipped"
  [ "${5:-0}" -eq 0 ] || suite_counts[$1]+=", $5 expected failure$([ "$5" -eq 1 ] || echo s)"
  suite_failures[$1]=$3
  suite_names+=("$1")
  total_passed=$((total_passed + $2))
  total_failed=$((total_failed + $3))
  total_skipped=$((total_skipped + ${4:-0}))
  total_expected_failures=$((total_expected_failures + ${5:-0}))
}

# stage NAME PREREQUISITES FUNCTION [COUNTER]: PREREQUISITES is a comma-separated list of earlier
# stages' names; COUNTER (count_ctest or count_pytest) reads a suite's counts from the stage's log.
stage() {
  local name=$1 function=$3 counter=${4:-} log="$logs/$3.log" begin=$SECONDS status notes needs
  IFS=',' read -ra needs <<<"$2"
  stage_names+=("$name")
  stage_notes="$logs/$function.notes"
  stage_skips="$logs/$function.skips"
  : >"$stage_notes"
  : >"$stage_skips"
  for prerequisite in "${needs[@]}"; do
    if [ "${stage_result[$prerequisite]:-}" != passed ]; then
      stage_result[$name]=skipped
      printf '%-24s skipped  (needs %s)\n' "$name" "$prerequisite"
      return
    fi
  done
  start_watching "$name" "$log"
  (
    set -euo pipefail
    "$function"
  ) >"$log" 2>&1
  status=$?
  stop_watching
  if [ -n "$counter" ]; then
    "$counter" "$name" "$log"
    note "${suite_counts[$name]}"
    note_cpu_skips "$name" "$log"
    count_expected_failures "$name" "$log"
  fi
  while IFS= read -r variant; do
    count_cpu_skip "$name" "$variant" 1
    skipped_checks=$((skipped_checks + 1))
  done <"$stage_skips"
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

# pytest's closing line, e.g. "==== 3 failed, 850 passed, 2 skipped, 4 xfailed in 300.1s ====", as
# counts.
count_pytest() {
  local suite=$1 log=$2 summary
  summary=$(grep -E '(passed|failed|errors?|skipped|xfailed|no tests ran).* in [0-9.]+s' "$log" | tail -n 1)
  count "$suite" "$(pytest_number passed "$summary")" \
    $(($(pytest_number failed "$summary") + $(pytest_number error "$summary") + $(pytest_number errors "$summary"))) \
    "$(pytest_number skipped "$summary")" "$(pytest_number xfailed "$summary")"
}
pytest_number() { grep -oE "[0-9]+ $1\b" <<<"$2" | grep -oE '^[0-9]+' || echo 0; }

# ctest's closing line, "100% tests passed out of 40" or "95% tests passed, 2 tests failed out of
# 40", as counts; its "passed" include the skipped tests, which it lists as "(Skipped)".
count_ctest() {
  local suite=$1 log=$2 summary failed total skipped
  summary=$(grep -E 'tests passed.* out of [0-9]+' "$log" | tail -n 1)
  failed=$(grep -oE '[0-9]+ tests failed' <<<"$summary" | grep -oE '^[0-9]+' || echo 0)
  total=$(grep -oE 'out of [0-9]+' <<<"$summary" | grep -oE '[0-9]+$' || echo 0)
  skipped=$(grep -cE '^\s*[0-9]+ - .* \(Skipped\)$' "$log")
  count "$suite" $((total - failed - skipped)) "$failed" "$skipped"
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

# ctest -V shows every test's output, where GoogleTest gives the reason for each skipped test.
cpp_tests() {
  cmake -S . -B $out/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release -DBREVIX_BUILD_TESTS=ON -DBREVIX_BUILD_PYTHON=OFF
  cmake --build $out/cpp
  ctest --test-dir $out/cpp -V
}

variant_objects() { printf '%s\n' $out/cpp/CMakeFiles/brevix_engine.dir/src/core/kernels_*.cpp.o; }

# The kernel variants of the build by the names BREVIX_KERNELS takes, best first; the last is the
# baseline, which every CPU that runs brevix has.
kernel_variant_names=(avx512 avx2)

# compare_variants COMMAND...: COMMAND prints a training hash; every variant this CPU runs must give
# the baseline's. A variant it does not run is a skipped check: asked for it, the engine takes a
# lesser one, and names it with BREVIX_VERBOSE. Sets compared_hash and compared_variants.
compare_variants() {
  local baseline=${kernel_variant_names[-1]} hash chosen
  compared_hash=$(BREVIX_KERNELS=$baseline "$@")
  compared_variants=$baseline
  echo "BREVIX_KERNELS=$baseline: $compared_hash"
  for variant in "${kernel_variant_names[@]:0:${#kernel_variant_names[@]}-1}"; do
    hash=$(BREVIX_KERNELS=$variant BREVIX_VERBOSE=1 "$@" 2>$out/kernel-choice.stderr)
    chosen=$(sed -nE 's/^brevix: ([a-z0-9]+) kernels .*/\1/p' $out/kernel-choice.stderr)
    if [ "$chosen" != "$variant" ]; then
      skip_check "$variant"
      continue
    fi
    echo "BREVIX_KERNELS=$variant: $hash"
    [ "$hash" = "$compared_hash" ] || { echo "BREVIX_KERNELS=$variant trained to other bits than $baseline"; exit 1; }
    compared_variants="$variant and $compared_variants"
  done
}

kernel_variants() {
  # Nothing but the kernel variants may use instructions beyond baseline x86-64, and every
  # variant this CPU runs trains to the same bits.
  mapfile -t objects < <(variant_objects)
  python scripts/check_baseline_code.py $out/cpp/libbrevix_engine.a "${objects[@]}"
  compare_variants $out/cpp/tests/cpp/train_hash
  note "hash $compared_hash from $compared_variants"
}

sanitizers() {
  cmake -S . -B $out/cpp-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBREVIX_BUILD_TESTS=ON \
    -DBREVIX_BUILD_PYTHON=OFF -DBREVIX_SANITIZE=ON
  cmake --build $out/cpp-sanitize
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
    ctest --test-dir $out/cpp-sanitize -V
}

install_source() {
  # The Python tests run on brevix installed into .venv as the demo installs it; a build of the
  # source as it is now, by the demo or an earlier run, is used as it is.
  if venv_brevix_is_current; then
    note "current: the build already in .venv"
    return
  fi
  install_venv_brevix ".[examples]"
}

wheel() {
  # A source distribution, one wheel built from it, installed into a fresh virtual environment.
  rm -rf $out/dist $out/wheel-venv
  python -m build --sdist --outdir $out/dist .
  python -m pip wheel --no-deps --wheel-dir $out/dist $out/dist/brevix_nn-*.tar.gz
  local wheel_file manylinux_tag
  wheel_file=$(ls $out/dist/brevix_nn-*.whl)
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
  local wheel_python=$out/wheel-venv/bin/python haswell_hash refusal
  compare_variants $wheel_python tests/python/children/seeded_fit_hash.py small
  # Haswell has AVX2 and FMA but no AVX-512: asked for avx512, the engine must take avx2.
  haswell_hash=$(BREVIX_KERNELS=avx512 BREVIX_VERBOSE=1 qemu-x86_64 -cpu Haswell $wheel_python \
    tests/python/children/seeded_fit_hash.py small 2>$out/dist/haswell.stderr)
  echo "qemu -cpu Haswell: $haswell_hash ($(grep '^brevix:' $out/dist/haswell.stderr))"
  grep -q '^brevix: avx2 kernels' $out/dist/haswell.stderr || { cat $out/dist/haswell.stderr; exit 1; }
  [ "$haswell_hash" = "$compared_hash" ] || { echo "the emulated Haswell trained to other bits"; exit 1; }
  # Nehalem has no AVX: the import must refuse by name, not die of an illegal instruction.
  if qemu-x86_64 -cpu Nehalem $wheel_python tests/python/children/seeded_fit_hash.py small >/dev/null 2>$out/dist/nehalem.stderr; then
    echo "the emulated Nehalem ran the engine; it should have been refused"
    exit 1
  fi
  refusal=$(grep '^ImportError' $out/dist/nehalem.stderr || true)
  echo "qemu -cpu Nehalem: $refusal"
  [ "$refusal" = "ImportError: brevix needs an x86-64 CPU with AVX2 and FMA instructions (Intel since 2013, AMD since 2015); this one lacks AVX, AVX2, FMA" ] ||
    { cat $out/dist/nehalem.stderr; exit 1; }
  note "same bits from $compared_variants and on Haswell; Nehalem refused at import"
}

install_wheel() {
  # The Python tests run on the same wheel, installed into .venv; built from this source, it is
  # current for the demo too.
  install_venv_brevix --force-reinstall --no-deps $out/dist/brevix_nn-*.whl
}

# The Python suites, each a share of tests/python. -ra lists the reasons for skipped tests.
special_suites=(tests/python/test_stubs.py tests/python/test_examples.py tests/python/test_docs_snippets.py)
python_tests() {
  local ignored=()
  for suite in "${special_suites[@]}"; do ignored+=("--ignore=$suite"); done
  python -m pytest -q -ra "${ignored[@]}"
}
stubs_and_mypy() { python -m pytest -q -ra tests/python/test_stubs.py; }
examples() { python -m pytest -q -ra tests/python/test_examples.py; }
snippets() { python -m pytest -q -ra tests/python/test_docs_snippets.py; }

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
if $full; then
  echo "brevix tests, the full run: one line per stage; whole logs in $logs/"
else
  echo "brevix tests, the quick run (--full adds CI's stages): one line per stage; whole logs in $logs/"
fi
stage "set-up" "" set_up
# shellcheck disable=SC1091
[ -f .venv/bin/activate ] && . .venv/bin/activate
stage "style" "set-up" style
stage "C++ tests" "set-up" cpp_tests count_ctest
stage "kernel variants" "C++ tests" kernel_variants
if $full; then
  stage "sanitizers" "set-up" sanitizers count_ctest
  stage "wheel and sdist" "set-up" wheel
  stage "wheel on emulated CPUs" "wheel and sdist" wheel_runs
  installed="wheel into .venv"
  stage "$installed" "wheel and sdist" install_wheel
else
  installed="brevix into .venv"
  stage "$installed" "set-up" install_source
fi
stage "Python tests" "$installed" python_tests count_pytest
stage "stubs and mypy" "$installed" stubs_and_mypy count_pytest
stage "examples" "$installed" examples count_pytest
stage "manual snippets" "$installed" snippets count_pytest
stage "manual site" "set-up" manual
stage "C++ example" "C++ tests" cpp_example

# The verdict counts each suite's tests, and each other stage as one check; so is a suite's stage
# that failed without a failing test (a build that broke). Checks a stage could not run on this
# CPU count as skipped, without failing the run; tests expected to fail count by that name.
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
# Every item skipped because this CPU cannot run it, tests and checks alike, and every test expected
# to fail.
for variant in "${!cpu_skipped[@]}"; do
  echo "$variant: not runnable on this CPU: ${cpu_skipped[$variant]} skipped (${cpu_skipped_where[$variant]})"
done | sort
[ ${#expected_failures[@]} -eq 0 ] || echo "expected to fail: $(printf '%s\n' "${expected_failures[@]}" | paste -sd ';' | sed 's/;/; /g')"
echo "total time: $(((SECONDS - started) / 60)) min $(((SECONDS - started) % 60)) s"
verdict="verdict: $((total_passed + others[passed])) passed, $((total_failed + others[failed])) failed, $((total_skipped + others[skipped] + skipped_checks)) skipped"
[ "$total_expected_failures" -eq 0 ] || verdict+=", $total_expected_failures expected failures"
echo "$verdict"
[ "$((total_failed + others[failed] + others[skipped]))" -eq 0 ]
