#!/usr/bin/env bash
# Installs the benchmark's extras in their own virtual environment and runs brevix
# against PyTorch (CPU build), scikit-learn and ONNX Runtime. Results go to bench/results/<class>/,
# one folder per machine class (avx512, avx2), so a run on one class keeps the other's.
# Arguments go to bench/benchmark.py: --quick for a smoke test of a minute or two.
# With --compare-builds first, it compares the default (dispatching) build with a
# BREVIX_ARCH=host build instead, or with --commits A B two commits' default builds
# (bench/compare_builds.py; --rounds N). With --resnet first, it trains the tabular ResNet
# against PyTorch instead (bench/resnet.py). With --scaling, the thread-scaling table: brevix
# and its peers at 1, 2, 4, 8 and every thread, each figure a median of interleaved fresh processes
# (bench/scaling.py; --rounds N, --threads 1,2,4,8,15, --only D3,W2), written to
# bench/results/<class>/scaling.md.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m venv .venv-bench
# shellcheck disable=SC1091
. .venv-bench/bin/activate
python -m pip install -q --upgrade pip
# The pinned torch is the CPU build; an unpinned one pulls a multi-gigabyte GPU build.
python -m pip install -q torch==2.13.0 scikit-learn matplotlib threadpoolctl onnx onnxruntime cmake ninja \
    'cmeel-eigen>=3.4,<3.5'
# --class avx2 on a CPU with AVX-512: every library held to AVX2 (brevix's kernels, PyTorch's own,
# MKL's and OpenBLAS's), for the AVX2 class's figures; ONNX Runtime has no such setting.
if [ "${1:-}" = "--class" ] && [ "${2:-}" = "avx2" ]; then
  export BREVIX_KERNELS=avx2 ATEN_CPU_CAPABILITY=avx2 MKL_ENABLE_INSTRUCTIONS=AVX2 OPENBLAS_CORETYPE=Haswell
fi
if [ "${1:-}" = "--compare-builds" ]; then
  shift
  python bench/compare_builds.py "$@"
  exit
fi
python -m pip install -q .
# --resnet: the ResNet of "Revisiting Deep Learning Models for Tabular Data" against PyTorch alone
# (bench/resnet.py; --rounds N, --quick).
if [ "${1:-}" = "--resnet" ]; then
  shift
  python bench/resnet.py "$@"
  exit
fi
cmake -S . -B build/bench -G Ninja -DBREVIX_BUILD_PYTHON=OFF -DBREVIX_BUILD_BENCH=ON >/dev/null
cmake --build build/bench --target product_rate step_profile >/dev/null
# --scaling anywhere among the arguments (after --class avx2, say): the thread-scaling table instead.
for argument in "$@"; do
  if [ "$argument" = "--scaling" ]; then
    python bench/scaling.py --product-rate build/bench/product_rate "$@"
    exit
  fi
done
python bench/benchmark.py --product-rate build/bench/product_rate --step-profile build/bench/step_profile "$@"
