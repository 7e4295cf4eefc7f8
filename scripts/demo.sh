#!/usr/bin/env bash
# Sets up a virtual environment with brevix and the demo's data set, then trains the digits classifier.
set -euo pipefail
cd "$(dirname "$0")/.."
echo "setting up the virtual environment .venv"
python3 -m venv .venv
# shellcheck disable=SC1091
. .venv/bin/activate
python -m pip install -q --upgrade pip
echo "building brevix from source (about 2 minutes), with scikit-learn and matplotlib"
python -m pip install -q . scikit-learn matplotlib
echo "training the digits classifier"
python examples/digits.py
