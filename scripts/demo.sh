#!/usr/bin/env bash
# Sets up .venv with brevix and everything its examples use, then trains the digits classifier.
# brevix is built only when the source differs from what .venv holds.
set -euo pipefail
cd "$(dirname "$0")/.."

# What the installed build was made from: the commit and any change to tracked or new files
# (the virtual environment and build folders are ignored by git, so they do not count).
source_state() {
  { git rev-parse HEAD && git diff HEAD && git ls-files --others --exclude-standard -z | xargs -0 -r sha256sum; } |
    sha256sum | cut -d' ' -f1
}

stamp=.venv/brevix-build-stamp
if [ ! -x .venv/bin/python ]; then
  echo "setting up the virtual environment .venv"
  python3 -m venv .venv
  .venv/bin/python -m pip install -q --upgrade pip
fi
state=""
git rev-parse --git-dir >/dev/null 2>&1 && state=$(source_state)
if [ -n "$state" ] && [ -f "$stamp" ] && [ "$(cat "$stamp")" = "$state" ] && .venv/bin/python -c "import brevix" 2>/dev/null; then
  echo "brevix in .venv is current: not rebuilding"
else
  echo "building brevix from source (about 2 minutes), with everything the examples use"
  rm -f "$stamp"
  .venv/bin/python -m pip install -q ".[examples]"
  [ -z "$state" ] || echo "$state" >"$stamp"
fi
echo "training the digits classifier"
.venv/bin/python examples/digits.py
echo "to use this environment in your shell: . .venv/bin/activate"
