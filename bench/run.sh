#!/usr/bin/env bash
# Installs the benchmark's extras in their own virtual environment and runs brevix
# against PyTorch (CPU build), scikit-learn and ONNX Runtime. Results go to bench/results/.
# Arguments go to bench/benchmark.py: --quick for a smoke test of a minute or two.
# With --compare-builds first, it compares the default (dispatching) build with a
# BREVIX_ARCH=host build instead, or with --commits A B two commits' default builds
# (bench/compare_builds.py; --rounds N).
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m venv .venv-bench
# shellcheck disable=SC1091
. .venv-bench/bin/activate
python -m pip install -q --upgrade pip
# The pinned torch is the CPU build; an unpinned one pulls a multi-gigabyte GPU build.
python -m pip install -q torch==2.13.0 scikit-learn matplotlib threadpoolctl onnx onnxruntime cmake ninja \
    'cmeel-eigen>=3.4,<3.5'
if [ "${1:-}" = "--compare-builds" ]; then
  shift
  python bench/compare_builds.py "$@"
  exit
fi
python -m pip install -q .
cmake -S . -B build/bench -G Ninja -DBREVIX_BUILD_PYTHON=OFF -DBREVIX_BUILD_BENCH=ON >/dev/null
cmake --build build/bench --target product_rate step_profile >/dev/null
python bench/benchmark.py --product-rate build/bench/product_rate --step-profile build/bench/step_profile "$@"
