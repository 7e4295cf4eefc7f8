#!/usr/bin/env bash
# Sets up a virtual environment with brevix and the demo's data set, then trains the digits classifier.
set -euo pipefail
cd "$(dirname "$0")/.."
python3 -m venv .venv
# shellcheck disable=SC1091
. .venv/bin/activate
python -m pip install -q --upgrade pip
python -m pip install -q . scikit-learn matplotlib
python examples/digits.py
