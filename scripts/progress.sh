# Signs of life for a long command whose output goes to a log, shared by scripts/demo.sh and
# scripts/test.sh (sourced from the repository's root): while the command runs, a line with its
# label, the seconds since it started and the progress its log shows, rewritten in place every
# second on a terminal, elsewhere (a CI log) printed afresh every 15 seconds.

# progress_in LOG: the progress the log shows so far, or nothing: ctest's tests ("12 of 438 tests
# done"), pytest's ("412 tests done"), or else its latest step: a build's ("building: 12 of 48
# steps"), pip's, or the line of a watch_progress that runs inside the command.
progress_in() {
  local log=$1 found
  [ -s "$log" ] || return 0
  found=$(grep -oE '^ *[0-9]+/[0-9]+ Test +#' "$log" | tail -n 1 | grep -oE '[0-9]+/[0-9]+')
  if [ -n "$found" ]; then
    echo "${found%/*} of ${found#*/} tests done"
    return
  fi
  # pytest -q: a character for each test done, the line's share of the whole at its end.
  found=$(grep -E '^[.sxXEF]+( +\[ *[0-9]+%\])?$' "$log" | tr -cd '.sxXEF' | wc -c)
  if [ "$found" -gt 0 ]; then
    echo "$found tests done"
    return
  fi
  found=$(grep -E '^  \.\.\. |^ *\[[0-9]+/[0-9]+\] |^Collecting |^Installing collected packages' "$log" | tail -n 1)
  case "$found" in
    "") ;;
    "  ... "*) sed -E 's/^  \.\.\. [^:]*: //; s/, [0-9]+ s$//' <<<"$found" ;;
    Collecting*) echo "fetching $(cut -d' ' -f2 <<<"$found")" ;;
    Installing*) echo "installing what it needs" ;;
    *)
      found=$(grep -oE '[0-9]+/[0-9]+' <<<"$found" | head -n 1)
      echo "building: ${found%/*} of ${found#*/} steps"
      ;;
  esac
}

# watch_progress LABEL LOG: the line above, until it is killed or the shell that started it ends.
watch_progress() {
  local label=$1 log=$2 begin=$SECONDS printed=$SECONDS progress
  while kill -0 $$ 2>/dev/null; do
    sleep 1
    if [ -t 1 ]; then
      progress=$(progress_in "$log")
      printf '\r\033[K%s %ds%s' "$label" $((SECONDS - begin)) "${progress:+: $progress}"
    elif [ $((SECONDS - printed)) -ge 15 ]; then
      progress=$(progress_in "$log")
      printf '  ... %s: %s, %d s\n' "$label" "${progress:-running}" $((SECONDS - begin))
      printed=$SECONDS
    fi
  done
}

# start_watching LABEL LOG runs watch_progress in the background; stop_watching ends it and, on a
# terminal, clears its line.
start_watching() {
  watch_progress "$@" &
  progress_watcher=$!
}
stop_watching() {
  kill "$progress_watcher" 2>/dev/null
  wait "$progress_watcher" 2>/dev/null || true
  [ ! -t 1 ] || printf '\r\033[K'
}
