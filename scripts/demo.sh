#!/usr/bin/env bash
# Sets up .venv with brevix and everything its examples use, then trains the digits classifier.
# brevix is built only when .venv does not hold a build of the source as it is now, whether this
# script or the test command (scripts/test.sh) made it.
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/venv_brevix.sh
. scripts/venv_brevix.sh

if [ ! -x .venv/bin/python ]; then
  echo "setting up the virtual environment .venv"
  python3 -m venv .venv
  .venv/bin/python -m pip install -q --upgrade pip
fi
if venv_brevix_is_current; then
  echo "brevix in .venv is current: not rebuilding"
else
  echo "building brevix from source (about 2 minutes), with everything the examples use"
  install_venv_brevix ".[examples]"
fi
echo "training the digits classifier"
.venv/bin/python examples/digits.py
echo "to use this environment in your shell: . .venv/bin/activate"
