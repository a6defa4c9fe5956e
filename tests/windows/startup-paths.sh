#!/usr/bin/env bash
# The start-up paths of the real kwelvox.exe under wine, each in a folder of its own:
#   no cfg.ini, device=CHANGE_ME, a malformed value answered Abort and answered OK, cfg.ini held
#   open for writing by another program, a second start beside a running one, a start with
#   --minimized, and kwelvox-cli.exe autostart setting and deleting the login start.
# window_driver.exe reads and answers the windows from outside. Every path ends with exit
# code 0; the one that opens the window leaves a screenshot in the build folder.
#
# Usage: startup-paths.sh BUILD_DIR [KWELVOX_EXE [WINDOW_DRIVER_EXE [KWELVOX_CLI_EXE]]]
# Uses the wine prefix (WINEPREFIX, its wineserver already running) and the display (DISPLAY,
# e.g. Xvfb) it is given; ImageMagick's import takes the screenshot. Prints PASS or FAIL per
# case and exits non-zero when any case failed.
set -uo pipefail

build=$(cd "${1:?usage: startup-paths.sh BUILD_DIR [KWELVOX_EXE [WINDOW_DRIVER_EXE [KWELVOX_CLI_EXE]]]}" && pwd)
kwelvox=${2:-$build/app/kwelvox.exe}
driver=${3:-$build/tests/windows/window_driver.exe}
cli=${4:-$build/tools/kwelvox-cli.exe}
screenshot=$build/kwelvox-win32-window.png
: "${DISPLAY:?a display is needed (e.g. Xvfb)}"
export WINEDEBUG=${WINEDEBUG:--all}
# shellcheck source=tests/windows/common.sh
. "$(dirname "${BASH_SOURCE[0]}")/common.sh"
require_built "$kwelvox" "$driver" "$cli"
start_scratch startup

failures=0
case_name=""
case_log=""
problems=()

# A case's own folder, with cfg.ini holding $1 (none when $1 is "-").
begin() {
  case_name=$1
  dir=$work/$case_name
  mkdir -p "$dir"
  case_log=$dir/driver.log
  problems=()
  if [ "$2" != "-" ]; then printf '%b' "$2" >"$dir/cfg.ini"; fi
}

end() {
  if [ ${#problems[@]} -eq 0 ]; then
    echo "PASS: $case_name"
  else
    echo "FAIL: $case_name"
    for p in "${problems[@]}"; do echo "    $p"; done
    echo "    driver said:"
    sed 's/^/      /' "$case_log"
    for f in "$dir"/kwelvox*.err; do
      [ -s "$f" ] && { echo "    $(basename "$f"):"; without_wine_noise "$f" | sed 's/^/      /'; }
    done
    failures=$((failures + 1))
  fi
}

# Starts kwelvox.exe in the case's folder, at most 120 s, with the arguments after the tag; its
# pid goes to $kw_pid.
start_kwelvox() {
  local tag=${1:-kwelvox}
  shift || true
  (cd "$dir" && exec timeout 120 wine "$kwelvox" "$@") >"$dir/$tag.out" 2>"$dir/$tag.err" &
  kw_pid=$!
  pids+=("$kw_pid")
}

# Runs the driver; its output goes to the case's log and to $said.
drive() {
  said=$(cd "$dir" && timeout 60 wine "$driver" "$@" 2>/dev/null | tr -d '\r')
  local rc=$?
  printf '%s\n' "> $*" "$said" >>"$case_log"
  return $rc
}

expect() {  # expect LINE: the driver's last output has this line
  grep -qxF -- "$1" <<<"$said" || problems+=("expected the line: $1")
}

refuse() {  # refuse LINE: the driver's last output has no such line
  grep -qxF -- "$1" <<<"$said" && problems+=("did not expect: $1")
}

expect_exit_zero() {  # the kwelvox.exe started last ended, with code 0
  wait "$kw_pid"
  local rc=$?
  [ "$rc" -eq 0 ] || problems+=("kwelvox.exe ended with exit code $rc")
}

tail_text='\r\n\r\nPress OK to ignore and risk data corruption.\r\nPress Abort to kill the program.'

# A stop answered OK: its message box, no icon and one OK, then the end with code 0; the main
# window is made (hidden) for its creation handler but never shown.
stop_case() {
  begin "$1" "$2"
  start_kwelvox
  drive dialog
  expect "dialog [Kwelvox] icon=no"
  expect "text [$3]"
  expect "button [OK] default"
  refuse "main-window shown"
  drive press OK 20000
  refuse "main-window shown"
  expect "exit 0"
  expect_exit_zero
  end
}

stop_case no-cfg - 'cfg.ini not found!'
stop_case change-me '[config]\ndevice=CHANGE_ME\n' \
  'Change the Output Sound Device ID on cfg.ini!\r\nRead the Readme.TXT for more information on how to configure this software.'

# A malformed value: the error dialog, error icon, OK (default) and Abort.
error_dialog() {
  drive dialog
  expect "dialog [Kwelvox] icon=yes"
  expect "text [$1$tail_text]"
  expect "button [OK] default"
  expect "button [Abort]"
  refuse "main-window shown"
}

begin malformed-abort '[config]\ndevice=0\nbuffer=50ms\n'
start_kwelvox
error_dialog '"50ms" is an invalid integer.'
drive press Abort 20000
refuse "main-window shown"
expect "exit 0"
expect_exit_zero
end

# OK: the window opens silent (no device names, Label2 as described), its switches still
# switch, and closing it ends the program with code 0.
begin malformed-ok '[config]\ndevice=0\nbuffer=50ms\n'
start_kwelvox
error_dialog '"50ms" is an invalid integer.'
drive press OK
drive window
expect "window [Kwelvox] at 479,247 client 376x194"
expect "Label1 [RbLength]"
expect "Label2 [Label2]"
expect "Label3 [Kwelvox v0.1 (WASAPI LOOPBACK)]"
expect "Label4 []"
expect "Label5 []"
expect "CheckBox1 [MainChannel] unchecked"
for caption in MainChannel FxChannel1 FxChannel2; do
  drive click "$caption"
  expect "$caption checked"
done
drive click FxChannel1
expect "FxChannel1 unchecked"
drive window
expect "CheckBox1 [MainChannel] checked"
expect "CheckBox2 [FxChannel1] unchecked"
expect "CheckBox3 [FxChannel2] checked"
sleep 1  # one more paint after the last click
if import -window root "$screenshot" 2>"$dir/import.err"; then
  echo "    screenshot: $screenshot"
else
  problems+=("import could not take the screenshot: $(cat "$dir/import.err")")
fi
drive close
expect "exit 0"
expect_exit_zero
end

# cfg.ini held open for writing by another program: it cannot be opened for reading.
begin held-open '[config]\ndevice=0\n'
(cd "$dir" && exec timeout 120 wine "$driver" hold cfg.ini 60000) >"$dir/hold.out" 2>/dev/null &
holder=$!
pids+=("$holder")
for _ in $(seq 1 300); do grep -q holding "$dir/hold.out" 2>/dev/null && break; sleep 0.1; done
if grep -q holding "$dir/hold.out"; then
  start_kwelvox
  error_dialog 'Unable to open file "cfg.ini".'
  drive press Abort 20000
  expect "exit 0"
  expect_exit_zero
else
  problems+=("the holder could not open cfg.ini: $(cat "$dir/hold.out")")
fi
kill "$holder" 2>/dev/null  # timeout hands it on to the holder
end

# One per session: a second start beside a running kwelvox says so and ends with code 0; the
# first goes on and still closes cleanly.
begin second-start '[config]\ndevice=0\n'
start_kwelvox first
first=$kw_pid
drive window
expect "Label4 [out1:No sound]"
start_kwelvox second
drive dialog
expect "dialog [Kwelvox] icon=no"
expect "text [Kwelvox is already running.]"
drive press OK 20000
expect "exit 0"
expect_exit_zero
kw_pid=$first
drive close
expect "exit 0"
expect_exit_zero
end

# --minimized: the window is made and shown minimized (no client area), and closes as ever.
begin minimized '[config]\ndevice=0\n'
start_kwelvox kwelvox --minimized
drive window
grep -q '^window \[Kwelvox\] at .* client 0x0$' <<<"$said" || problems+=("the window is not minimized")
drive close
expect "exit 0"
expect_exit_zero
end

# autostart: on sets the Run value to the kwelvox.exe beside kwelvox-cli.exe, quoted for the space
# in its folder; status reports it, off deletes it, and off again is no error.
begin autostart -
mkdir "$dir/Kwelvox 1"
cp "$kwelvox" "$cli" "$dir/Kwelvox 1/"
run_key='HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run'
command="\"$(winepath -w "$dir/Kwelvox 1/kwelvox.exe" 2>/dev/null | tr -d '\r')\" --minimized"
autostart() {
  said=$(cd "$dir" && timeout 60 wine "$dir/Kwelvox 1/kwelvox-cli.exe" autostart "$1" 2>>"$dir/kwelvox-cli.err" | tr -d '\r')
  local rc=$?
  printf '%s\n' "> kwelvox-cli autostart $1" "$said" >>"$case_log"
  [ "$rc" -eq 0 ] || problems+=("autostart $1 ended with exit code $rc")
}
run_value() {  # what wine's own reg.exe reads in the Run key
  wine reg query "$run_key" /v Kwelvox 2>/dev/null | tr -d '\r' | sed -n 's/^ *Kwelvox *REG_SZ *//p'
}
autostart on
expect "autostart is on: set $run_key\\Kwelvox"
[ "$(run_value)" = "$command" ] || problems+=("the Run value is [$(run_value)], not [$command]")
autostart status
expect "autostart is on: $run_key\\Kwelvox"
expect "$command"
autostart off
expect "autostart is off: deleted $run_key\\Kwelvox"
[ -z "$(run_value)" ] || problems+=("the Run value is still there: $(run_value)")
autostart off
expect "autostart is off: there was no $run_key\\Kwelvox"
autostart status
expect "autostart is off: there is no $run_key\\Kwelvox"
end

echo "$failures case(s) failed"
[ "$failures" -eq 0 ]
