# brevix in the virtual environment .venv, shared by scripts/demo.sh and scripts/test.sh (sourced
# from the repository's root): each installs it only when .venv does not already hold a build of
# the source as it is now, so neither command builds again what the other built.

# shellcheck source=scripts/progress.sh
. scripts/progress.sh

venv_brevix_stamp=.venv/brevix-build-stamp
# pip's whole output of the last install, which shows the build's progress while it runs.
venv_brevix_log=.venv/brevix-build.log

# What a build is made from: the contents of the tracked and new files, whether committed or not
# (the virtual environment and build folders are ignored by git, so they do not count; a deleted
# file counts by its absence); empty outside a git checkout, where nothing is taken as current.
source_state() {
  git rev-parse --git-dir >/dev/null 2>&1 || return 0
  { git ls-files -z --cached --others --exclude-standard | xargs -0 -r sha256sum 2>&1 || true; } |
    sha256sum | cut -d' ' -f1
}

# Whether .venv holds brevix built from the source as it is now, and it imports. A build that pip
# installed by hand from this folder (the README's "pip install .") has no stamp: it counts when no
# source file changed after it was installed, and is stamped then.
venv_brevix_is_current() {
  local state
  state=$(source_state)
  [ -n "$state" ] && .venv/bin/python -c "import brevix" 2>/dev/null || return 1
  [ -f "$venv_brevix_stamp" ] && [ "$(cat "$venv_brevix_stamp")" = "$state" ] && return 0
  installed_from_here_since_the_last_change || return 1
  echo "$state" >"$venv_brevix_stamp"
}

# Whether .venv's brevix-nn was installed from this folder, by pip's record of where it came from,
# after the last change to any file of the source.
installed_from_here_since_the_last_change() {
  git ls-files -z --cached --others --exclude-standard | .venv/bin/python -c '
import importlib.metadata, json, os, sys, urllib.parse, urllib.request
try:
    installed = importlib.metadata.distribution("brevix-nn")
except importlib.metadata.PackageNotFoundError:
    sys.exit(1)
origin = json.loads(installed.read_text("direct_url.json") or "{}")
folder = urllib.request.url2pathname(urllib.parse.urlparse(origin.get("url", "")).path)
if "dir_info" not in origin or os.path.realpath(folder) != os.path.realpath("."):
    sys.exit(1)
built = min(os.stat(installed.locate_file(f)).st_mtime for f in installed.files if f.suffix == ".so")
changed = max(os.stat(f).st_mtime for f in sys.stdin.read().split("\0") if os.path.exists(f))
sys.exit(0 if built > changed else 1)
' 2>/dev/null
}

# install_venv_brevix PIP_ARGUMENTS...: pip installs brevix into .venv as the arguments say (the
# source folder or a wheel), showing the build's progress, and records what it was built from. When
# pip fails, the end of its output follows.
install_venv_brevix() {
  local state status
  state=$(source_state)
  rm -f "$venv_brevix_stamp"
  # PyPI's "brevix" is another project (and this one's name before brevix-nn); it installs the
  # same import name, so the two cannot share an environment.
  if .venv/bin/python -m pip show brevix >/dev/null 2>&1; then
    echo "removing the distribution brevix from .venv: it installs the same import name as brevix-nn"
    .venv/bin/python -m pip uninstall -q -y brevix
  fi
  start_watching "building brevix" "$venv_brevix_log"
  .venv/bin/python -m pip install -v "$@" >"$venv_brevix_log" 2>&1 && status=0 || status=$?
  stop_watching
  if [ "$status" -ne 0 ]; then
    echo "pip could not install brevix; the last 40 lines of its output ($venv_brevix_log):"
    tail -n 40 "$venv_brevix_log"
    return "$status"
  fi
  [ -z "$state" ] || echo "$state" >"$venv_brevix_stamp"
}
