# shellcheck shell=bash
# Sourced by the scripts that run the real kwelvox.exe under wine: a scratch folder of the
# script's own that goes with it, the processes it starts ended with it, and wine's own noise
# left out of what it shows.

# require_built EXE...: each must be there, or the script fails at once.
require_built() {
  local exe
  for exe in "$@"; do
    [ -f "$exe" ] || { echo "FAIL: $exe is not built"; exit 1; }
  done
}

# start_scratch NAME: makes $work, a fresh folder, and on exit ends every process in $pids
# (only what the script started, by its own process ids) and removes the folder.
start_scratch() {
  work=$(mktemp -d "${TMPDIR:-/tmp}/kwelvox-$1-XXXXXX")
  pids=()
  trap end_scratch EXIT
}

# shellcheck disable=SC2317  # run by the trap
end_scratch() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}

# without_wine_noise FILE: the file, without the lines a 64-bit-only wine adds to every run.
without_wine_noise() {
  grep -v "wine32 is missing\|multiarch\|dpkg --add-architecture\|apt-get install wine32" "$1"
}
