#!/usr/bin/env bash
# Installs what Kwelvox needs, builds it (Release, build/release) and starts it:
#   - with the sound server that answers (pactl info), from the current directory and its
#     cfg.ini (when there is none, says how to make one; Kwelvox then shows its own message);
#   - when no sound server answers: a private PulseAudio daemon with three virtual speakers
#     and a complete demonstration on it (its own cfg.ini and a looping test signal);
#   - when there is no display: a virtual one (Xvfb), with a screenshot of what Kwelvox shows
#     there (build/release/kwelvox-window.png).
# Passes on Kwelvox's exit code. Everything it starts is stopped when it ends (closing the
# window, Ctrl-C or a kill).
set -euo pipefail
root=$(cd "$(dirname "$0")" && pwd)
here=$PWD
build=$root/build/release

say() { printf '\n== %s\n' "$*"; }

"$root/scripts/install-deps.sh" build

say "Building Kwelvox (Release) in $build"
mkdir -p "$root/build"
# The options are given in full: another script may have configured this folder otherwise.
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKWELVOX_BUILD_TESTS=OFF -DKWELVOX_BUILD_GUI=ON \
  -DKWELVOX_WITH_PULSE=ON >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j"$(nproc)" --target kwelvox kwelvox-cli
kwelvox=$build/app/kwelvox
cli=$build/tools/kwelvox-cli

# Everything started below is recorded here and stopped on the way out, whatever the way.
tmp=""
pulse_dir=""
xvfb_pid=""
shot=""
shot_pid=""
player_pgid=""
kwelvox_pid=""
cleanup() {
  [ -n "$kwelvox_pid" ] && kill -TERM "$kwelvox_pid" 2>/dev/null && wait "$kwelvox_pid" 2>/dev/null || true
  [ -n "$player_pgid" ] && kill -TERM -- "-$player_pgid" 2>/dev/null || true
  [ -n "$shot_pid" ] && kill -TERM "$shot_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill -TERM "$xvfb_pid" 2>/dev/null || true
  [ -n "$pulse_dir" ] && "$root/scripts/private-sound-server.sh" stop "$pulse_dir" || true
  [ -n "$tmp" ] && rm -rf "$tmp" || true
}
trap cleanup EXIT
trap 'echo "Interrupted: stopping everything."; exit 130' INT
trap 'echo "Terminated: stopping everything."; exit 143' TERM
tmp=$(mktemp -d /tmp/kwelvox-run.XXXXXX)

# --- sound server
demo=0
if pactl info >/dev/null 2>&1; then
  say "Using the sound server that answers: $(pactl info 2>/dev/null | sed -n 's/^Server Name: //p')"
else
  say "No sound server answers; starting a private PulseAudio daemon with three virtual speakers"
  pulse_dir=$(mktemp -d /tmp/kwpa.XXXXXX)   # short: the socket path must fit in 108 bytes
  # With our PID its watchdog stops the daemon even if this script is killed outright.
  eval "$("$root/scripts/private-sound-server.sh" start "$pulse_dir" $$)"
  demo=1
fi

# --- display
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  command -v Xvfb >/dev/null || { echo "No display and Xvfb is not installed (package xvfb)." >&2; exit 1; }
  # -displayfd: Xvfb picks a free display number and writes it once it accepts clients.
  # -noreset: no server reset (which turns new clients away) whenever the last client leaves.
  Xvfb -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do grep -q . "$tmp/display" 2>/dev/null && break; sleep 0.1; done
  grep -q . "$tmp/display" || { cat "$tmp/xvfb.log" >&2; echo "Xvfb did not start." >&2; exit 1; }
  export DISPLAY=":$(head -n1 "$tmp/display")"
  export QT_QPA_PLATFORM=xcb
  say "No display: running on a virtual one (Xvfb $DISPLAY); nothing is shown on a screen"
  if command -v import >/dev/null && command -v convert >/dev/null; then
    shot=$build/kwelvox-window.png
    rm -f "$shot"  # an old one would pass for this run's
  fi
fi

# What Kwelvox shows on the virtual display, its window or a message box alike, whole: the
# whole screen, trimmed to what is not the empty black screen around it (no window manager
# draws anything else). Taken once something has been on the screen for a second, so the
# window is painted; a black border first, so the trim starts from black whatever touches a
# corner. ImageMagick's import and convert.
screenshot() {
  local raw=$tmp/screen.png
  for _ in $(seq 60); do
    sleep 0.25
    import -window root "$raw" 2>/dev/null || continue
    [ "$(convert "$raw" -trim -format %w info: 2>/dev/null)" -gt 1 ] 2>/dev/null || continue
    sleep 1
    import -window root "$raw" 2>/dev/null &&
      convert "$raw" -bordercolor black -border 1 -trim +repage "$shot" 2>/dev/null &&
      echo "   A screenshot of what Kwelvox shows is in $shot ($(convert "$shot" -format %wx%h info:) pixels)"
    return
  done
  echo "   No screenshot: Kwelvox showed nothing within 15 s."
}

# --- what to run, and where
if [ "$demo" = 1 ]; then
  workdir=$tmp/demo
  mkdir -p "$workdir"
  cat >"$workdir/cfg.ini" <<'INI'
; The demonstration's settings: main device 2 "Kwelvox Main", second device 3 "Kwelvox Tweeter".
[config]
device=2
tweeter=3
xover=1000
pass1=200
pass2=200
buffer=50
INI
  "$root/scripts/demo-signal.sh" "$tmp/music.raw"
  # Its own process group, so the loop and its pacat stop together.
  setsid sh -c 'while :; do cat "$1" || exit; done | pacat --playback --device=kwelvox_default --raw \
      --format=float32le --channels=2 --rate=48000 --stream-name="Kwelvox demo music"' sh "$tmp/music.raw" \
    >/dev/null 2>&1 </dev/null &
  player_pgid=$!
  [ -f "$here/cfg.ini" ] && echo "   ($here/cfg.ini is not used: its devices belong to another sound server.)"
  cat <<TEXT

== Demonstration
   A looping music-like signal plays into the virtual default output "Virtual Default".
   Kwelvox captures it and plays it again with $workdir/cfg.ini:
     - on "Kwelvox Tweeter" (device 3): high-passed at 1000 Hz, always;
     - on "Kwelvox Main" (device 2): the signal ("MainChannel") and its bass pitched up
       x2 ("FxChannel1") and x3 ("FxChannel2"); the three switches start off.
   The window shows out1:/out2: (the devices) and, after RbLength, the latest captured block
   size in bytes. To keep what a virtual speaker plays, from another terminal:
     PULSE_SERVER=$PULSE_SERVER parec -d kwelvox_main.monitor --file-format=wav main.wav
   Stop: close the window, or press Ctrl-C here.
TEXT
else
  workdir=$here
  userini=${XDG_CONFIG_HOME:-$HOME/.config}/kwelvox/cfg.ini
  case ${XDG_CONFIG_HOME:-} in /*) ;; *) userini=$HOME/.config/kwelvox/cfg.ini ;; esac
  if [ ! -f "$workdir/cfg.ini" ] && [ ! -f "$userini" ]; then
    cat <<TEXT

== There is no cfg.ini in $workdir nor $userini
   Kwelvox reads its settings from cfg.ini in the directory it starts in, or else from
   $userini. To make one:
     cp "$root/cfg.ini.example" cfg.ini
     "$cli" devices        # lists the devices; put your speakers' numbers in device= (and tweeter=),
                           # or their names in device_name= (and tweeter_name=); not the (default) one
     "$cli" check          # shows what Kwelvox will read, and which device each output gets
   Starting Kwelvox anyway: it will say so itself.
TEXT
  fi
  echo "   Stop: close the window, or press Ctrl-C here."
fi

say "Starting $kwelvox in $workdir"
cd "$workdir"
"$kwelvox" &
kwelvox_pid=$!
if [ -n "$shot" ]; then
  screenshot &
  shot_pid=$!
fi
set +e
wait "$kwelvox_pid"
code=$?
set -e
kwelvox_pid=""
echo "Kwelvox ended with exit code $code."
exit "$code"
