#!/usr/bin/env bash
# Sets up everything on a fresh machine, builds, and runs the C++ and Python tests.
set -euo pipefail
cd "$(dirname "$0")/.."

# GoogleTest comes from Debian's packages only.
if [ ! -f /usr/include/gtest/gtest.h ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  $sudo apt-get update -qq
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq libgtest-dev >/dev/null
fi

python3 -m venv .venv
# shellcheck disable=SC1091
. .venv/bin/activate
python -m pip install -q --upgrade pip
python -m pip install -q -r requirements-test.txt

echo "== C++ tests"
cmake -S . -B build/cpp -G Ninja -DCMAKE_BUILD_TYPE=Release -DBREVIX_BUILD_TESTS=ON -DBREVIX_BUILD_PYTHON=OFF
cmake --build build/cpp
ctest --test-dir build/cpp --output-on-failure

echo "== Summation contract in a build without AVX-512 (8-lane kernels): same bits as the scalar loops and as the host build"
cmake -S . -B build/cpp-no-avx512 -G Ninja -DCMAKE_BUILD_TYPE=Release -DBREVIX_BUILD_TESTS=ON -DBREVIX_BUILD_PYTHON=OFF \
  -DBREVIX_ARCH=host-no-avx512
cmake --build build/cpp-no-avx512 --target engine_tests train_hash
build/cpp-no-avx512/tests/cpp/engine_tests --gtest_filter='Shapes/Product.*:ProductContract.*'
host_hash=$(build/cpp/tests/cpp/train_hash)
narrow_hash=$(build/cpp-no-avx512/tests/cpp/train_hash)
echo "training hashes: host $host_hash, host-no-avx512 $narrow_hash"
[ "$host_hash" = "$narrow_hash" ] || { echo "host and host-no-avx512 builds trained to different bits" >&2; exit 1; }

echo "== C++ tests under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer"
cmake -S . -B build/cpp-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBREVIX_BUILD_TESTS=ON \
  -DBREVIX_BUILD_PYTHON=OFF -DBREVIX_SANITIZE=ON
cmake --build build/cpp-sanitize
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/cpp-sanitize --output-on-failure

echo "== Python tests"
python -m pip install -q .
python -m pytest

echo "== C++ example built against the installed engine package"
# The C++ tests' build already holds the engine: install it into a prefix of its own,
# then build the example as an outside project would, finding Eigen where pip put it.
rm -rf build/cpp-install build/cpp-example
cmake --install build/cpp --prefix "$PWD/build/cpp-install"
cmake -S examples/cpp -B build/cpp-example -G Ninja \
  -DCMAKE_PREFIX_PATH="$PWD/build/cpp-install;$(python -m cmeel cmake 2>/dev/null)"
cmake --build build/cpp-example
build/cpp-example/train_xor
