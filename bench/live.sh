#!/usr/bin/env bash
# Kwelvox live, on a private sound server of each kind (PulseAudio, PipeWire through its pulse
# service, and PipeWire natively), with the Release program on a virtual display:
#   bench/live.sh cpu [SECONDS]    CPU of kwelvox and the server's increase, all switches off and
#                                  all on, beside PulseAudio's module-loopback at the same latency
#   bench/live.sh gaps [SECONDS]   gaps of 20 ms or more in the main device's output while two busy
#                                  loops load the machine, at normal priority and with real-time,
#                                  and the server's module-loopback under the same load
# SECONDS defaults to 60 per figure. KWELVOX_SERVERS limits the servers ("pulseaudio pipewire
# pipewire-native");
# KWELVOX_BUSY_LOOPS sets the load of the gaps test (default 2).
# Prints Markdown tables. Run it on an otherwise idle machine.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
mode=${1:-}
secs=${2:-60}
servers=${KWELVOX_SERVERS:-pulseaudio pipewire pipewire-native}
case "$mode" in cpu | gaps) ;; *) echo "usage: bench/live.sh cpu|gaps [SECONDS]" >&2; exit 2 ;; esac

"$root/scripts/install-deps.sh" test >/dev/null
build=$root/build/release
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKWELVOX_BUILD_TESTS=OFF -DKWELVOX_BUILD_GUI=ON \
  -DKWELVOX_WITH_PULSE=ON >/dev/null
cmake --build "$build" --target kwelvox >/dev/null
kwelvox=$build/app/kwelvox

tmp=$(mktemp -d /tmp/kwlive.XXXXXX)
server_dir="" xvfb_pid="" kwelvox_pid="" player_pgid="" busy_pids=""
stop_all() {
  [ -n "$busy_pids" ] && kill $busy_pids 2>/dev/null || true
  busy_pids=""
  [ -n "$kwelvox_pid" ] && kill "$kwelvox_pid" 2>/dev/null && wait "$kwelvox_pid" 2>/dev/null || true
  kwelvox_pid=""
  [ -n "$player_pgid" ] && kill -TERM -- "-$player_pgid" 2>/dev/null || true
  player_pgid=""
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  xvfb_pid=""
  [ -n "$server_dir" ] && "$root/scripts/private-sound-server.sh" stop "$server_dir" || true
  server_dir=""
}
trap 'stop_all; rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM

hz=$(getconf CLK_TCK)
# CPU time of the processes, in clock ticks (utime + stime of every thread).
ticks() {
  local sum=0 pid
  for pid in "$@"; do
    [ -r "/proc/$pid/stat" ] || continue
    sum=$((sum + $(sed 's/.*) //' "/proc/$pid/stat" | awk '{ print $12 + $13 }')))
  done
  echo $sum
}

start_server() {  # kind: pulseaudio, pipewire (through its pulse service) or pipewire-native
  server_dir=$(mktemp -d /tmp/kwss.XXXXXX)
  local kind=$1
  case $1 in
    pipewire) export KWELVOX_AUDIO=pulse ;;
    pipewire-native) export KWELVOX_AUDIO=pipewire kind=pipewire ;;
    *) unset KWELVOX_AUDIO ;;
  esac
  eval "$(KWELVOX_SOUND_SERVER=$kind "$root/scripts/private-sound-server.sh" start "$server_dir" $$)"
  server_pids=""
  local f
  for f in daemon pipewire wireplumber; do
    if [ -f "$server_dir/$f.pid" ]; then server_pids="$server_pids $(cat "$server_dir/$f.pid")"; fi
  done
}

# The player has half a second of buffer: starved by the load of the gaps test, it must not be
# the one that leaves a gap.
play_loop() {  # raw file
  setsid sh -c 'while :; do cat "$1" || exit; done | pacat --playback --device=kwelvox_default --raw \
      --format=float32le --channels=2 --rate=48000 --latency-msec=500 --stream-name=music' sh "$1" \
    >/dev/null 2>&1 </dev/null &
  player_pgid=$!
}

start_kwelvox() {  # wrapper... (the program, through e.g. setpriv)
  Xvfb -displayfd 3 -noreset -screen 0 1024x768x24 -nolisten tcp 3>"$tmp/display" >"$tmp/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 100); do grep -q . "$tmp/display" 2>/dev/null && break; sleep 0.1; done
  export DISPLAY=":$(head -n1 "$tmp/display")" QT_QPA_PLATFORM=xcb
  mkdir -p "$tmp/work"
  printf '[config]\ndevice=2\ntweeter=3\nxover=1000\npass1=200\npass2=200\nbuffer=50\n' >"$tmp/work/cfg.ini"
  (cd "$tmp/work" && exec "$@" "$kwelvox") >"$tmp/kwelvox.log" 2>&1 &
  kwelvox_pid=$!
  for _ in $(seq 100); do xdotool search --onlyvisible --name '^Kwelvox$' >/dev/null 2>&1 && break; sleep 0.1; done
  sleep 2
}

# The window sits at 479,247 with no window manager; each switch's box is 24 px in, 19 high.
click_switch() {  # top of the switch in the window
  xdotool mousemove $((479 + 30)) $((247 + $1 + 9)) click 1
  sleep 0.3
}

# Medians over 10 s windows: the server's own cost comes in bursts here (an idle PulseAudio
# daemon used 1.8 % to 18.8 % of a core in successive 10 s windows), so one long sum mostly
# measures when a burst happened.
windows() {  # pids...: prints "median-ticks-of-first-pid median-ticks-of-the-rest" per 10 s
  local n=$((secs / 10)) i first rest a1 a2 b1 b2 k=() s=()
  first=$1; shift; rest="$*"
  for i in $(seq "$n"); do
    a1=$(ticks "$first"); a2=$(ticks $rest)
    sleep 10
    b1=$(ticks "$first"); b2=$(ticks $rest)
    k+=($((b1 - a1))); s+=($((b2 - a2)))
  done
  echo "$(printf '%s\n' "${k[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')" \
    "$(printf '%s\n' "${s[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')"
}
pct10() { awk -v t="$1" -v hz="$hz" 'BEGIN { printf "%.1f", 100 * t / hz / 10 }'; }

cpu_run() {  # kind
  start_server "$1"
  "$root/scripts/demo-signal.sh" "$tmp/music.raw"
  play_loop "$tmp/music.raw"
  sleep 2
  local idle loop off on module
  read -r _ idle <<<"$(windows $$ $server_pids)"
  module=$(pactl load-module module-loopback source=kwelvox_default.monitor sink=kwelvox_main latency_msec=50)
  sleep 2
  read -r _ loop <<<"$(windows $$ $server_pids)"
  pactl unload-module "$module"
  start_kwelvox
  off=$(windows "$kwelvox_pid" $server_pids)
  for top in 88 111 135; do click_switch $top; done
  sleep 2
  on=$(windows "$kwelvox_pid" $server_pids)
  grep -m1 "audio thread" "$tmp/kwelvox.log" >&2 || true
  stop_all
  row() {  # what, kwelvox ticks ("-" for none), server ticks
    local inc
    inc=$(pct10 $(($3 - idle)))
    if [ "$2" = - ]; then
      echo "| $1 | - | $inc | $inc |"
    else
      echo "| $1 | $(pct10 "$2") | $inc | $(awk -v a="$(pct10 "$2")" -v b="$inc" 'BEGIN { printf "%.1f", a + b }') |"
    fi
  }
  echo "| **$1**: the server alone, playing music | | $(pct10 "$idle") (itself) | |"
  row "module-loopback, 50 ms" - "$loop"
  row "kwelvox, all switches off" $off
  row "kwelvox, all switches on" $on
}

# Gaps: runs of 20 ms or more of silence in a recording of a steady tone.
count_gaps() {  # raw float32 stereo file
  python3 - "$1" <<'PY'
import array, sys
data = array.array("f")
with open(sys.argv[1], "rb") as f:
    data.frombytes(f.read())
left = data[0::2]
# Skip the start (the recorder connects before the tone reaches the device).
first = next((i for i, v in enumerate(left) if abs(v) > 0.01), len(left))
gaps, lost, run = 0, 0, 0
for v in left[first:]:
    if abs(v) < 1e-4:
        run += 1
        continue
    if run >= 960:
        gaps += 1
        lost += run
    run = 0
print(f"{gaps} {lost / 48000:.2f} {(len(left) - first) / 48000:.1f}")
PY
}

# The main device's output for $secs seconds into $tmp/main.raw, while busy loops load the machine.
record_under_load() {
  busy_pids=""
  for _ in $(seq "${KWELVOX_BUSY_LOOPS:-2}"); do sh -c 'while :; do :; done' & busy_pids="$busy_pids $!"; done
  parec --raw --format=float32le --rate=48000 --channels=2 --device=kwelvox_main.monitor >"$tmp/main.raw" &
  local rec=$!
  sleep "$secs"
  kill "$rec"; wait "$rec" 2>/dev/null || true
  kill $busy_pids; busy_pids=""
}

gaps_run() {  # kind
  start_server "$1"
  sox -V1 -n -r 48000 -c 2 -b 32 -e floating-point -t raw "$tmp/tone.raw" synth 4 sine 440 vol 0.25
  play_loop "$tmp/tone.raw"
  local label wrap
  for label in "normal priority" "real-time"; do
    if [ "$label" = "normal priority" ]; then wrap="setpriv --bounding-set=-sys_nice"; else wrap="env"; fi
    start_kwelvox $wrap
    click_switch 88
    sleep 1
    record_under_load
    local prio
    # PipeWire's data thread takes its priority from PipeWire itself, which says nothing here.
    prio=$(grep -m1 "audio thread" "$tmp/kwelvox.log" | sed 's/.*kwelvox-pulse: //' || true)
    [ -n "$prio" ] || prio="PipeWire's data thread ($label start)"
    read -r n lost total <<<"$(count_gaps "$tmp/main.raw")"
    echo "| $1 | $prio | $total | $n | $lost |"
    kill "$kwelvox_pid"; wait "$kwelvox_pid" 2>/dev/null || true; kwelvox_pid=""
    kill "$xvfb_pid"; wait "$xvfb_pid" 2>/dev/null || true; xvfb_pid=""
  done
  # The server's own loopback under the same load, for what the server itself can hold.
  local module
  module=$(pactl load-module module-loopback source=kwelvox_default.monitor sink=kwelvox_main latency_msec=50)
  sleep 1
  record_under_load
  pactl unload-module "$module" || true
  read -r n lost total <<<"$(count_gaps "$tmp/main.raw")"
  echo "| $1 | module-loopback, 50 ms | $total | $n | $lost |"
  stop_all
}

echo "Machine: $(nproc) cores, $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1); $(date -u +%F)"
if [ "$mode" = cpu ]; then
  echo "| what runs (medians of 10 s windows) | kwelvox (% of a core) | server's increase (% of a core) | together (% of a core) |"
  echo "|---|---|---|---|"
  for s in $servers; do cpu_run "$s"; done
else
  echo "| server | kwelvox's audio thread | seconds recorded | gaps of 20 ms or more | seconds lost in them |"
  echo "|---|---|---|---|---|"
  for s in $servers; do gaps_run "$s"; done
fi
