#!/usr/bin/env bash
# The real kwelvox.exe under wine routes what is played into kw_in, as the Linux end-to-end
# test has it do: 110 Hz + 4000 Hz into kw_in, main device kw_main, second device
# "Bässe–Sub♪" (kw_bass) high-passed at a 1 kHz crossover, FX channels low-passed at 200 Hz;
# window_driver.exe clicks the switches and the sinks' monitors, recorded from the Linux side,
# tell what each state plays. Then the delay from kw_in to kw_main through wine's driver is
# measured and printed, never judged.
#
# Usage: routing-e2e.sh BUILD_DIR [KWELVOX_EXE]   (another kwelvox.exe: the one in the zip)
# Uses the wine prefix (WINEPREFIX, its wineserver already running), the display (DISPLAY) and
# the private PulseAudio with the null sinks kw_in, kw_main and kw_bass (PULSE_SERVER), and
# wine's default output set to kw_in, as scripts/windows-test.sh sets them up. Prints PASS or FAIL per state and exits non-zero when
# any failed.
set -uo pipefail

build=$(cd "${1:?usage: routing-e2e.sh BUILD_DIR [KWELVOX_EXE]}" && pwd)
kwelvox=${2:-$build/app/kwelvox.exe}
cli=$build/tools/kwelvox-cli.exe
driver=$build/tests/windows/window_driver.exe
meter=$build/tests/windows/tone_levels.exe
: "${DISPLAY:?a display is needed (e.g. Xvfb)}"
: "${PULSE_SERVER:?the private PulseAudio of scripts/windows-test.sh is needed}"
export WINEDEBUG=${WINEDEBUG:--all}
# shellcheck source=tests/windows/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
require_built "$kwelvox" "$cli" "$driver" "$meter"
start_scratch routing
cd "$work" || exit 1

failures=0
told=0
# fail STATE LINE...: the lines under the FAIL line; the driver's log and kwelvox.exe's stderr
# follow the first failure.
fail() {
  echo "FAIL: $1"
  shift
  for line in "$@"; do echo "    $line"; done
  failures=$((failures + 1))
  [ "$told" -eq 0 ] || return
  told=1
  echo "    driver said:"
  sed 's/^/      /' driver.log
  echo "    kwelvox.exe's stderr:"
  without_wine_noise kwelvox.err |
    sed 's/^/      /'
  # A window that went away: whether the program ended, and how (143: a SIGTERM from outside).
  if [ -n "${kw_pid:-}" ] && ! kill -0 "$kw_pid" 2>/dev/null; then
    wait "$kw_pid"
    echo "    kwelvox.exe had ended, status $?"
  fi
}

finish() {
  echo "$failures state(s) failed"
  [ "$failures" -eq 0 ]
  exit  # with the test's status
}

wine_run() { timeout 60 wine "$@" 2>/dev/null | tr -d '\r'; }

drive() {
  said=$(wine_run "$driver" "$@")
  printf '%s\n' "> $*" "$said" >>driver.log
}

# click +CAPTION or -CAPTION: clicks the switch, which must then be on (+) or off (-); without
# the window, or with a switch that did not follow, nothing more can be judged.
click() {
  local caption=${1:1} want=checked
  [ "${1:0:1}" = + ] || want=unchecked
  drive click "$caption"
  [ "$said" = "$caption $want" ] && return
  fail "clicking $caption" "expected: $caption $want"
  finish
}

# Float stereo at 48 kHz, as tone_levels.exe writes and reads it; pacat converts to and from
# the sinks' own format.
pulse_format=(--format=float32le --rate=48000 --channels=2)
record() {  # record SOURCE FILE [MS]: in the background, until the script ends or kills it
  pacat --record -d "$1" "${pulse_format[@]}" --latency-msec="${3:-20}" >"$2" &
  pids+=($!)
}
frames() { echo $(($(stat -c %s "$1") / 8)); }

# Wine numbers its endpoints in the order of their ids, which are new in every prefix: the
# devices are picked by those ids.
: >driver.log
wine_run "$cli" devices >devices.txt
id_of() { awk -F'\t' -v name="$1" '$3 == name { print $2 }' devices.txt; }
main_id=$(id_of kw_main)
bass_id=$(id_of "Bässe–Sub♪")
if [ -z "$main_id" ] || [ -z "$bass_id" ]; then
  echo "FAIL: kwelvox-cli.exe devices lists no kw_main or Bässe–Sub♪"
  sed 's/^/    /' devices.txt
  exit 1
fi
printf '[config]\ndevice_name=%s\ntweeter_name=%s\nxover=1000\npass1=200\npass2=200\nbuffer=50\n' \
  "$main_id" "$bass_id" >cfg.ini

# Tones for the states, pulses for the delay, both into kw_in.
pulses=8
wine_run "$meter" tones tones.raw 60 110 4000
wine_run "$meter" clicks clicks.raw "$pulses" 0.5
pacat -d kw_in "${pulse_format[@]}" tones.raw &
player=$!
pids+=("$player")
record kw_main.monitor main.raw
record kw_bass.monitor bass.raw

# Wine cannot capture a loopback: the backend's seam reads the default output's (kw_in's)
# monitor instead.
(KWELVOX_WASAPI_CAPTURE_FROM=monitor exec timeout 180 wine "$kwelvox") >kwelvox.out 2>kwelvox.err &
kw_pid=$!
pids+=("$kw_pid")
drive window
if ! grep -qxF "Label4 [out1:kw_main]" <<<"$said" || ! grep -qxF "Label5 [out2:Bässe–Sub♪]" <<<"$said"; then
  fail "kwelvox.exe's window" "expected out1:kw_main and out2:Bässe–Sub♪"
  finish
fi
# Under wine the window can show before the sound flows; the block length it shows once the
# capture delivers says that it does.
for _ in $(seq 100); do
  grep -qx "Label2 \[[0-9]*\]" <<<"$said" && break
  sleep 0.2
  drive window
done

# The second that starts one second from now (wine's driver adds latency on top of the
# chains'); prints "HZ DB" per tone and "peak DBFS" for each of the recordings given.
declare -A level
next_second() {
  sleep 1
  local file from
  declare -A start
  for file in "$@"; do start[$file]=$(frames "$file"); done
  for file in "$@"; do
    from=${start[$file]}
    for _ in $(seq 50); do [ "$(frames "$file")" -ge $((from + 48000)) ] && break; sleep 0.1; done
    while read -r key value; do
      level[$file:$key]=$value
    done < <(wine_run "$meter" levels "$file" "$from" 48000 110 220 330 4000)
  done
}

# judge STATE CHECK...: each check "FILE:HZ op VALUE" or "FILE:HZ-FILE:HZ >= DB"; all
# measured levels are printed with the verdict.
judge() {
  local state=$1 problems=() check lhs op rhs value
  shift
  for check in "$@"; do
    read -r lhs op rhs <<<"$check"
    if [[ $lhs == *-* ]]; then
      value=$(awk -v a="${level[${lhs%%-*}]:-}" -v b="${level[${lhs#*-}]:-}" 'BEGIN { print a - b }')
    else
      value=${level[$lhs]:-}
    fi
    awk -v v="$value" -v r="$rhs" -v op="$op" \
      'BEGIN { exit !(v != "" && ((op == ">" && v + 0 > r) || (op == ">=" && v + 0 >= r) || (op == "<=" && v + 0 <= r))) }' ||
      problems+=("$lhs = ${value:-nothing} dB, wanted $op $rhs")
  done
  local file measured=()
  for file in main.raw bass.raw; do
    [ -n "${level[$file:peak]:-}" ] || continue
    measured+=("${file%.raw}: 110 Hz ${level[$file:110]} dB, 220 Hz ${level[$file:220]}, 330 Hz ${level[$file:330]}, 4000 Hz ${level[$file:4000]}, peak ${level[$file:peak]} dBFS")
  done
  if [ ${#problems[@]} -eq 0 ]; then
    echo "PASS: $state"
    printf '    %s\n' "${measured[@]}"
  else
    fail "$state" "${problems[@]}" "${measured[@]}"
  fi
}

# All switches off: the second device plays the high-passed signal, the main device nothing.
next_second main.raw bass.raw
judge "all switches off" "bass.raw:4000 > -3" "bass.raw:4000-bass.raw:110 >= 30" "main.raw:peak <= -80"

# Each switch alone, on the main device: the main channel passes the whole signal, each FX
# channel its shifted bass alone.
state() {
  local name=$1 clicks=$2 switch
  shift 2
  level=()
  for switch in $clicks; do click "$switch"; done
  next_second main.raw
  judge "$name" "$@"
}
# What kwelvox.exe's process costs while it routes, all under wine (timeout's child is the
# program's process); printed, never judged.
program=$(pgrep -P "$kw_pid" | head -1)
ticks() { [ -n "$program" ] && awk '{ print $14 + $15 }' "/proc/$program/stat" 2>/dev/null; }
cpu_from=$(ticks) cpu_since=$EPOCHREALTIME
state "MainChannel alone" "+MainChannel" "main.raw:110 > -6" "main.raw:4000 > -3"
state "FxChannel1 alone" "-MainChannel +FxChannel1" "main.raw:220 > -6" \
  "main.raw:220-main.raw:110 >= 20" "main.raw:220-main.raw:4000 >= 20"
state "FxChannel2 alone" "-FxChannel1 +FxChannel2" "main.raw:330 > -6" \
  "main.raw:330-main.raw:110 >= 20" "main.raw:330-main.raw:4000 >= 20"

cpu_to=$(ticks)
if [ -n "$cpu_from" ] && [ -n "$cpu_to" ]; then
  echo "kwelvox.exe's CPU while routing (switches on in turn, under wine):" \
    "$(awk -v t="$((cpu_to - cpu_from))" -v hz="$(getconf CLK_TCK)" -v from="$cpu_since" -v to="$EPOCHREALTIME" \
      'BEGIN { printf "%.1f %% of one core over %.1f s", 100 * t / hz / (to - from), to - from }')"
fi

# The delay from kw_in to kw_main, main channel on, in the quiet: pulses into kw_in, both
# monitors recorded. The two recordings start up to a hundred milliseconds apart, so each one's
# start is told by when its frames arrive: data arrives late, never early, so over many looks
# the earliest "now minus what is there" is when its frame 0 was rendered.
click -FxChannel2
click +MainChannel
kill "$player" 2>/dev/null
sleep 1
record kw_in.monitor sent.raw 5
sent_pid=$!
record kw_main.monitor heard.raw 5
heard_pid=$!
(for _ in $(seq 1000); do
  sizes=$(stat -c %s sent.raw heard.raw 2>/dev/null | tr '\n' ' ')
  echo "$EPOCHREALTIME $sizes"  # taken after the sizes: what is there was there by then
  sleep 0.003
done) >arrivals.txt &
looker=$!
pids+=("$looker")
sleep 0.5
pacat -d kw_in "${pulse_format[@]}" clicks.raw
sleep 1.5
kill "$sent_pid" "$heard_pid" "$looker" 2>/dev/null
# How much later the heard recording started, in ms (384000 bytes a second).
late=$(awk 'NF == 3 && $2 > 0 && $3 > 0 {
              a = $1 - $2 / 384000; b = $1 - $3 / 384000
              if (n++ == 0) { sa = a; sb = b }
              if (a < sa) sa = a
              if (b < sb) sb = b
            }
            END { printf "%.1f", 1000 * (sb - sa) }' arrivals.txt)
delays=$(wine_run "$meter" delays sent.raw heard.raw "$late" | awk '{ print $2 }' | sort -n)
# Printed, never judged: wine's driver, not the program, sets most of it, and a pulse can fall
# into a gap of wine's stream.
echo "latency kw_in to kw_main through wine (main channel, buffer=50):" \
  "$(awk -v pulses="$pulses" 'NF { d[++n] = $1 }
       END { if (!n) print "no pulse came through"
             else printf "median %.1f ms, min %.1f, max %.1f (%d of %d pulses)", d[int(n / 2) + 1], d[1], d[n], n, pulses }' <<<"$delays")"

# Closing ends the program with code 0 while its streams still run.
drive close
if grep -qxF "exit 0" <<<"$said"; then
  echo "PASS: closed"
  wait "$kw_pid"
  rc=$?
  # Wine 8 now and then crashes while it tears down a process whose audio threads are still in
  # its driver, after the program has ended with 0; nothing the program could see.
  [ "$rc" -gt 128 ] && echo "    note: wine's process for kwelvox.exe then died of signal $((rc - 128))"
else
  fail "closed" "expected exit 0 once the window was closed"
fi

finish
