#!/bin/sh
# A private PulseAudio daemon for the backend tests and the demo: its own runtime directory,
# anonymous access over a unix socket, three 48 kHz float null sinks and no systemd, dbus or
# autospawn. Works as root.
#
#   pulse-private.sh start DIR [OWNER_PID]   start it; prints the export lines (also in DIR/env)
#   pulse-private.sh stop DIR                stop everything started for DIR and remove DIR
#   pulse-private.sh run DIR COMMAND...      start, run COMMAND with the environment, stop
#
# DIR should be short (the socket path inside it must fit in 108 bytes) and is owned by the
# script: stop removes it. With OWNER_PID a watchdog stops the daemon when that process ends,
# so a test program that dies on a signal cannot leave a daemon behind.
#
# Sinks, in server order: kwelvox_default "Virtual Default" (the default output),
# kwelvox_main "Kwelvox Main", kwelvox_tweeter "Kwelvox Tweeter". Each gets a silent raw
# stream (pacat from /dev/zero) so that it keeps running and its monitor delivers at once;
# start returns once every monitor has delivered data.
set -u

SINKS="kwelvox_default kwelvox_main kwelvox_tweeter"
MARKER=.kwelvox-pulse-private
START_TIMEOUT_TENTHS=100   # 10 s for the daemon to answer

die() { echo "pulse-private.sh: $*" >&2; exit 1; }
fail() { do_stop; die "$@"; }

# Exported before anything is started, so that "$!" is the PID of the program itself and not
# of a subshell wrapping it.
use_env() {
  export HOME="$DIR/home" XDG_RUNTIME_DIR="$DIR/run" PULSE_RUNTIME_PATH="$DIR/run/pulse" \
    PULSE_STATE_PATH="$DIR/state" PULSE_SERVER="unix:$DIR/run/pulse/native" \
    PULSE_CLIENTCONFIG=/dev/null
}

write_script() {
  cat >"$DIR/daemon.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$DIR/run/pulse/native
load-module module-null-sink sink_name=kwelvox_default rate=48000 format=float32le channels=2 sink_properties='device.description="Virtual Default"'
load-module module-null-sink sink_name=kwelvox_main rate=48000 format=float32le channels=2 sink_properties='device.description="Kwelvox Main"'
load-module module-null-sink sink_name=kwelvox_tweeter rate=48000 format=float32le channels=2 sink_properties='device.description="Kwelvox Tweeter"'
set-default-sink kwelvox_default
PA
}

# A killed process whose parent has not reaped it yet (we are not its parent) still answers
# kill -0; a zombie counts as gone.
alive() {
  [ -r "/proc/$1/stat" ] || return 1
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
  [ -n "$state" ] && [ "$state" != Z ]
}

kill_pids() {
  # Every process we started has its PID in DIR/*.pid. SIGKILL: the daemon keeps nothing worth
  # saving (its state goes with DIR), and on SIGTERM it and pacat take over a second to leave.
  for f in "$DIR"/*.pid; do
    [ -f "$f" ] || continue
    [ "$(basename "$f")" = watchdog.pid ] && [ "${KEEP_WATCHDOG:-0}" = 1 ] && continue
    pid=$(cat "$f")
    kill -KILL "$pid" 2>/dev/null
    n=0
    while alive "$pid" && [ $n -lt 100 ]; do sleep 0.02; n=$((n + 1)); done
    rm -f "$f"
  done
}

do_stop() {
  [ -d "$DIR" ] || return 0
  [ -f "$DIR/$MARKER" ] || die "$DIR was not made by this script; not touching it"
  kill_pids
  rm -rf "$DIR"
}

do_start() {
  owner=${1:-}
  command -v pulseaudio >/dev/null 2>&1 || die "pulseaudio is not installed"
  command -v pactl >/dev/null 2>&1 || die "pactl is not installed (pulseaudio-utils)"
  if [ -e "$DIR" ]; then
    [ -z "$(ls -A "$DIR" 2>/dev/null)" ] || die "$DIR exists and is not empty"
  fi
  mkdir -p "$DIR/home" "$DIR/run/pulse" "$DIR/state" || die "cannot create $DIR"
  chmod 700 "$DIR/run"
  : >"$DIR/$MARKER"
  DIR=$(cd "$DIR" && pwd)
  write_script
  use_env

  pulseaudio -n -F "$DIR/daemon.pa" --daemonize=no --exit-idle-time=-1 \
    --disallow-exit=yes --use-pid-file=no --system=no --log-target=stderr \
    >"$DIR/daemon.log" 2>&1 </dev/null &
  echo $! >"$DIR/daemon.pid"
  # From here on, a start that fails or is interrupted stops what it started.
  trap 'do_stop; exit 1' INT TERM HUP
  if [ -n "$owner" ]; then
    # Detached from our stdout so a caller reading it to the end is not held open.
    ( while alive "$owner" && [ -d "$DIR" ]; do sleep 0.5; done
      KEEP_WATCHDOG=1 do_stop ) >/dev/null 2>&1 </dev/null &
    echo $! >"$DIR/watchdog.pid"
  fi

  n=0
  until pactl info >/dev/null 2>&1; do
    n=$((n + 1))
    if [ $n -ge $START_TIMEOUT_TENTHS ] || ! alive "$(cat "$DIR/daemon.pid")"; then
      cat "$DIR/daemon.log" >&2
      fail "the daemon did not answer"
    fi
    sleep 0.1
  done

  for sink in $SINKS; do
    pacat --playback --raw --format=float32le --rate=48000 --channels=2 \
      --device="$sink" --stream-name="keep-alive $sink" --latency-msec=100 \
      </dev/zero >/dev/null 2>&1 &
    echo $! >"$DIR/keepalive-$sink.pid"
  done

  # A null sink runs its first block at its longest latency (about 2 s) before it notices that
  # clients want less; a suspend and resume once the keep-alive streams are connected restarts
  # it at their latency, so its monitor delivers within milliseconds.
  n=0
  until [ "$(pactl list short sink-inputs 2>/dev/null | wc -l)" -ge 3 ] || [ $n -ge 50 ]; do
    sleep 0.1; n=$((n + 1))
  done
  for sink in $SINKS; do
    if ! { pactl suspend-sink "$sink" 1 && pactl suspend-sink "$sink" 0; }; then
      fail "cannot restart $sink"
    fi
  done
  for sink in $SINKS; do
    timeout 5 parec --raw --latency-msec=10 --device="$sink.monitor" 2>/dev/null | head -c 64 >/dev/null
  done

  {
    echo "export PULSE_SERVER=unix:$DIR/run/pulse/native"
    echo "export PULSE_RUNTIME_PATH=$DIR/run/pulse"
    echo "export PULSE_CLIENTCONFIG=/dev/null"
  } >"$DIR/env"
  trap - INT TERM HUP
  cat "$DIR/env"
}

[ $# -ge 2 ] || die "usage: pulse-private.sh start DIR [OWNER_PID] | stop DIR | run DIR COMMAND..."
cmd=$1
DIR=$2
shift 2
case "$cmd" in
  start) do_start "$@" ;;
  stop) do_stop ;;
  run)
    [ $# -ge 1 ] || die "run: no command"
    do_start >/dev/null || exit 1
    trap 'do_stop' EXIT
    trap 'exit 130' INT TERM
    "$@"
    exit $?
    ;;
  *) die "unknown command '$cmd'" ;;
esac
