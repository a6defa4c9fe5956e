#!/bin/sh
# A private sound server for the tests, the benchmarks and the demo: PulseAudio, or PipeWire
# with its PulseAudio service (pipewire + wireplumber + pipewire-pulse on a session bus of its
# own). Either way: its own runtime directory, a unix socket that libpulse clients reach through
# PULSE_SERVER, three 48 kHz float null sinks, and no systemd or autospawn. Works as root.
#
#   private-sound-server.sh start DIR [OWNER_PID]   start it; prints the export lines (also in DIR/env)
#   private-sound-server.sh stop DIR                stop everything started for DIR and remove DIR
#   private-sound-server.sh run DIR COMMAND...      start, run COMMAND with the environment, stop
#   private-sound-server.sh restart DIR             stop the server and start it again on the same
#                                                   socket, with the same sinks (a crash, an update)
#   private-sound-server.sh pause DIR               stop the server, keeping DIR (a server not up yet)
#   private-sound-server.sh resume DIR              start a paused server again, with the same sinks
#
# KWELVOX_SOUND_SERVER chooses the server: pulseaudio (the default) or pipewire.
#
# DIR should be short (the socket path inside it must fit in 108 bytes) and is owned by the
# script: stop removes it. With OWNER_PID a watchdog stops the server when that process ends,
# so a test program that dies on a signal cannot leave a server behind.
#
# Sinks, in server order: kwelvox_default "Virtual Default" (the default output),
# kwelvox_main "Kwelvox Main", kwelvox_tweeter "Kwelvox Tweeter". Each gets a silent raw
# stream (pacat from /dev/zero) so that it keeps running and its monitor delivers at once;
# start returns once every monitor has delivered data.
set -u

SINKS="kwelvox_default kwelvox_main kwelvox_tweeter"
MARKER=.kwelvox-private-server
START_TIMEOUT_TENTHS=150   # 15 s for the server to answer
KIND=${KWELVOX_SOUND_SERVER:-pulseaudio}

die() { echo "private-sound-server.sh: $*" >&2; exit 1; }
fail() { do_stop; die "$@"; }

# Exported before anything is started, so that "$!" is the PID of the program itself and not
# of a subshell wrapping it.
use_env() {
  export HOME="$DIR/home" XDG_RUNTIME_DIR="$DIR/run" XDG_CONFIG_HOME="$DIR/config" XDG_STATE_HOME="$DIR/state" \
    PULSE_RUNTIME_PATH="$DIR/run/pulse" PULSE_STATE_PATH="$DIR/state" PULSE_SERVER="unix:$DIR/run/pulse/native" \
    PULSE_CLIENTCONFIG=/dev/null
  if [ "$KIND" = pipewire ]; then
    export PIPEWIRE_RUNTIME_DIR="$DIR/run" DBUS_SESSION_BUS_ADDRESS="unix:path=$DIR/run/bus"
    unset PIPEWIRE_REMOTE
  fi
}

# A killed process whose parent has not reaped it yet (we are not its parent) still answers
# kill -0; a zombie counts as gone.
alive() {
  [ -r "/proc/$1/stat" ] || return 1
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -c1)
  [ -n "$state" ] && [ "$state" != Z ]
}

# Starts a program in the background with its output in DIR/NAME.log and its PID in DIR/NAME.pid.
launch() {  # name program args...
  name=$1; shift
  "$@" >"$DIR/$name.log" 2>&1 </dev/null &
  echo $! >"$DIR/$name.pid"
}

wait_for() {  # tenths command...
  tenths=$1; shift
  n=0
  until "$@" >/dev/null 2>&1; do
    n=$((n + 1))
    [ $n -ge "$tenths" ] && return 1
    sleep 0.1
  done
}

# Stops the process of each PID file given (missing files are skipped) and removes the file.
# SIGKILL: they keep nothing worth saving (their state goes with DIR), and on SIGTERM the
# PulseAudio daemon and pacat take over a second to leave.
kill_pidfiles() {
  for f in "$@"; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    kill -KILL "$pid" 2>/dev/null
    n=0
    while alive "$pid" && [ $n -lt 100 ]; do sleep 0.02; n=$((n + 1)); done
    rm -f "$f"
  done
}

# Every process we started has its PID in DIR/*.pid: clients first, the servers last.
kill_pids() {
  kill_pidfiles "$DIR"/keepalive-*.pid
  for f in "$DIR"/*.pid; do
    [ "$(basename "$f")" = watchdog.pid ] && [ "${KEEP_WATCHDOG:-0}" = 1 ] && continue
    kill_pidfiles "$f"
  done
}

do_stop() {
  [ -d "$DIR" ] || return 0
  [ -f "$DIR/$MARKER" ] || die "$DIR was not made by this script; not touching it"
  kill_pids
  rm -rf "$DIR"
}

start_pulseaudio() {
  command -v pulseaudio >/dev/null 2>&1 || die "pulseaudio is not installed"
  cat >"$DIR/daemon.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$DIR/run/pulse/native
load-module module-null-sink sink_name=kwelvox_default rate=48000 format=float32le channels=2 sink_properties='device.description="Virtual Default"'
load-module module-null-sink sink_name=kwelvox_main rate=48000 format=float32le channels=2 sink_properties='device.description="Kwelvox Main"'
load-module module-null-sink sink_name=kwelvox_tweeter rate=48000 format=float32le channels=2 sink_properties='device.description="Kwelvox Tweeter"'
set-default-sink kwelvox_default
PA
  launch daemon pulseaudio -n -F "$DIR/daemon.pa" --daemonize=no --exit-idle-time=-1 \
    --disallow-exit=yes --use-pid-file=no --system=no --log-target=stderr
}

start_pipewire() {
  for p in pipewire wireplumber pipewire-pulse dbus-daemon; do
    command -v $p >/dev/null 2>&1 || die "$p is not installed (packages pipewire pipewire-pulse wireplumber dbus)"
  done
  # WirePlumber leaves at once without a session bus.
  launch dbus dbus-daemon --session --nofork --nopidfile --address="unix:path=$DIR/run/bus"
  wait_for 50 test -S "$DIR/run/bus" || { cat "$DIR/dbus.log" >&2; fail "the session bus did not start"; }
  launch pipewire pipewire
  wait_for 100 test -S "$DIR/run/pipewire-0" || { cat "$DIR/pipewire.log" >&2; fail "pipewire did not start"; }
  launch wireplumber wireplumber
  launch daemon pipewire-pulse
}

# PipeWire's pulse service makes its sinks on request; PulseAudio's come from daemon.pa.
load_sinks() {
  [ "$KIND" = pipewire ] || return 0
  for s in "kwelvox_default:Virtual Default" "kwelvox_main:Kwelvox Main" "kwelvox_tweeter:Kwelvox Tweeter"; do
    # The inner quotes must reach the server: the description holds a blank.
    pactl load-module module-null-sink sink_name="${s%%:*}" rate=48000 format=float32le channels=2 \
      "sink_properties='device.description=\"${s#*:}\"'" >/dev/null || fail "cannot load the sink ${s%%:*}"
  done
  pactl set-default-sink kwelvox_default || fail "cannot make kwelvox_default the default"
  # The placeholder sink auto_null goes away once a real sink exists; the sink numbers count
  # on it being gone.
  wait_for 50 sh -c '! pactl list short sinks | grep -q auto_null' || fail "auto_null stays"
  wait_for 50 sh -c '[ "$(pactl get-default-sink)" = kwelvox_default ]' || fail "the default output did not change"
}

do_start() {
  owner=${1:-}
  case "$KIND" in pulseaudio | pipewire) ;; *) die "KWELVOX_SOUND_SERVER: pulseaudio or pipewire, not '$KIND'" ;; esac
  command -v pactl >/dev/null 2>&1 || die "pactl is not installed (pulseaudio-utils)"
  if [ -e "$DIR" ]; then
    [ -z "$(ls -A "$DIR" 2>/dev/null)" ] || die "$DIR exists and is not empty"
  fi
  mkdir -p "$DIR/home" "$DIR/run/pulse" "$DIR/config" "$DIR/state" || die "cannot create $DIR"
  chmod 700 "$DIR/run"
  : >"$DIR/$MARKER"
  DIR=$(cd "$DIR" && pwd)
  use_env

  # From here on, a start that fails or is interrupted stops what it started.
  trap 'do_stop; exit 1' INT TERM HUP
  if [ -n "$owner" ]; then
    # Detached from our stdout so a caller reading it to the end is not held open.
    ( while alive "$owner" && [ -d "$DIR" ]; do sleep 0.5; done
      KEEP_WATCHDOG=1 do_stop ) >/dev/null 2>&1 </dev/null &
    echo $! >"$DIR/watchdog.pid"
  fi
  echo "$KIND" >"$DIR/kind"
  "start_$KIND"
  bring_up

  write_env
  trap - INT TERM HUP
  cat "$DIR/env"
}

# Once the server processes are launched: waits for the server, makes the sinks and keeps them
# running.
bring_up() {
  n=0
  until pactl info >/dev/null 2>&1; do
    n=$((n + 1))
    if [ $n -ge $START_TIMEOUT_TENTHS ] || ! alive "$(cat "$DIR/daemon.pid")"; then
      cat "$DIR"/*.log >&2
      fail "the $KIND server did not answer"
    fi
    sleep 0.1
  done
  load_sinks
  for sink in $SINKS; do
    pacat --playback --raw --format=float32le --rate=48000 --channels=2 \
      --device="$sink" --stream-name="keep-alive $sink" --latency-msec=100 \
      </dev/zero >/dev/null 2>&1 &
    echo $! >"$DIR/keepalive-$sink.pid"
  done

  if [ "$KIND" = pulseaudio ]; then
    # A null sink runs its first block at its longest latency (about 2 s) before it notices
    # that clients want less; a suspend and resume once the keep-alive streams are connected
    # restarts it at their latency, so its monitor delivers within milliseconds.
    wait_for 50 sh -c '[ "$(pactl list short sink-inputs 2>/dev/null | wc -l)" -ge 3 ]'
    for sink in $SINKS; do
      { pactl suspend-sink "$sink" 1 && pactl suspend-sink "$sink" 0; } || fail "cannot restart $sink"
    done
  fi
  for sink in $SINKS; do
    timeout 5 parec --raw --latency-msec=10 --device="$sink.monitor" 2>/dev/null | head -c 64 >/dev/null
  done
}

write_env() {
  {
    echo "export PULSE_SERVER=unix:$DIR/run/pulse/native"
    echo "export PULSE_RUNTIME_PATH=$DIR/run/pulse"
    echo "export PULSE_CLIENTCONFIG=/dev/null"
    # PipeWire's own clients find its socket here.
    [ "$KIND" = pipewire ] && echo "export PIPEWIRE_RUNTIME_DIR=$DIR/run"
  } >"$DIR/env"
}

# Everything but the session bus and the watchdog goes; the clients of the old server (the
# keep-alive streams) go with it, as they would.
do_pause() {
  [ -f "$DIR/$MARKER" ] || die "$DIR was not made by this script"
  DIR=$(cd "$DIR" && pwd)
  KIND=$(cat "$DIR/kind")
  use_env
  kill_pidfiles "$DIR"/keepalive-*.pid "$DIR"/daemon.pid "$DIR"/wireplumber.pid "$DIR"/pipewire.pid
  rm -f "$DIR/run/pipewire-0" "$DIR/run/pipewire-0.lock" "$DIR/run/pulse/native"
}

do_resume() {
  [ -f "$DIR/$MARKER" ] || die "$DIR was not made by this script"
  DIR=$(cd "$DIR" && pwd)
  KIND=$(cat "$DIR/kind")
  use_env
  if [ "$KIND" = pipewire ]; then
    launch pipewire pipewire
    wait_for 100 test -S "$DIR/run/pipewire-0" || { cat "$DIR/pipewire.log" >&2; fail "pipewire did not start"; }
    launch wireplumber wireplumber
    launch daemon pipewire-pulse
  else
    start_pulseaudio
  fi
  bring_up
}

[ $# -ge 2 ] || die "usage: private-sound-server.sh start DIR [OWNER_PID] | stop DIR | restart DIR | pause DIR | resume DIR | run DIR COMMAND..."
cmd=$1
DIR=$2
shift 2
case "$cmd" in
  start) do_start "$@" ;;
  stop) do_stop ;;
  restart) do_pause && do_resume ;;
  pause) do_pause ;;
  resume) do_resume ;;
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
