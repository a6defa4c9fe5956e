#!/usr/bin/env bash
# The Windows stage of ./test.sh: cross builds kwelvox.exe, kwelvox-cli.exe and the tests with
# mingw-w64 (warnings are errors), then runs them under wine in a private prefix: every test
# program (settings, DSP, routing, the engine on its memory backend, the WASAPI backend, the
# Win32 window), the real kwelvox.exe's start-up paths on a private X display, and the real
# kwelvox.exe routing sound between wine's endpoints with its switches clicked. It starts a
# persistent wineserver (about 3 s saved per test process), Xvfb and a private PulseAudio for
# wine's endpoints, and stops them, with the prefix, on the way out.
# Usage: scripts/windows-test.sh   (from anywhere; needs root or sudo for missing packages)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=$root/build/win
jobs=$(nproc)
started=$(date +%s)

"$root/scripts/windows-deps.sh"

echo "== Windows cross build (mingw-w64)"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKWELVOX_WERROR=ON \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchains/mingw-w64-x86_64.cmake" >"$build.configure.log" 2>&1 ||
  { cat "$build.configure.log"; exit 1; }
cmake --build "$build" -j"$jobs"

work=$(mktemp -d /tmp/kwelvox-wine.XXXXXX)
pids=()
cleanup() {
  [ -d "$work/prefix" ] && wineserver -k 2>/dev/null || true
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A display of our own for the window's tests; wine cannot make a window without one.
Xvfb -displayfd 5 -screen 0 1024x768x24 -nolisten tcp 5>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { cat "$work/xvfb.log"; echo "Xvfb did not start" >&2; exit 1; }
export DISPLAY=:$(cat "$work/display")

# A sound server of our own for wine's endpoints (winepulse follows PULSE_SERVER): the null
# sinks the WASAPI tests play on and capture from, one with a non-ASCII description. As root
# PulseAudio only warns. KWELVOX_WINE_AUDIO tells those tests the sinks are there.
mkdir -m 700 "$work/pulse-runtime" "$work/pulse-home"
cat >"$work/kw.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$work/pulse-runtime/native
load-module module-null-sink sink_name=kw_in sink_properties=device.description=kw_in
load-module module-null-sink sink_name=kw_main sink_properties=device.description=kw_main
load-module module-null-sink sink_name=kw_bass sink_properties=device.description="Bässe–Sub♪"
set-default-sink kw_in
PA
XDG_RUNTIME_DIR=$work/pulse-runtime HOME=$work/pulse-home pulseaudio --daemonize=no --exit-idle-time=-1 \
  --use-pid-file=no --disallow-exit -n -F "$work/kw.pa" --log-target=stderr 2>"$work/pulse.log" &
pids+=($!)
export PULSE_SERVER=unix:$work/pulse-runtime/native KWELVOX_WINE_AUDIO=1
for _ in $(seq 100); do pactl info >/dev/null 2>&1 && break; sleep 0.1; done
pactl info >/dev/null 2>&1 || { cat "$work/pulse.log"; echo "PulseAudio did not start" >&2; exit 1; }

# A fresh prefix; no Mono or Gecko installs, no wine chatter. wineboot -i makes the prefix;
# the server that made it exits, and one that stays for the whole run replaces it. The second
# wineboot brings wine's own services up once, so no test process starts them holding ctest's
# pipes open.
export WINEPREFIX=$work/prefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
echo "== wine prefix"
wineboot -i >/dev/null 2>&1
wineserver -w
wineserver -p
wineboot >/dev/null 2>&1
# Without a window manager wine would wait about 2 s each time a shown window goes away; its
# own (unmanaged) frames also give the screenshot a title bar.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1
# wine's default output is an endpoint of its own ("PulseAudio"), with no monitor of that name;
# kw_in is made the default, as a user would in winecfg, so capture reads "Monitor of kw_in".
kw_in=$(wine "$build/tools/kwelvox-cli.exe" devices 2>/dev/null | tr -d '\r' | awk -F'\t' '$3 == "kw_in" { print $2 }')
[ -n "$kw_in" ] || { echo "wine lists no endpoint kw_in" >&2; exit 1; }
wine reg add 'HKCU\Software\Wine\Drivers\winepulse.drv' /v DefaultOutput /d "$kw_in" /f >/dev/null 2>&1

echo "== Tests under wine"
# Under load wine now and then fails to start a test process at all (it exits in a few
# milliseconds having printed nothing, not even the test runner's first line): a failed test is
# run once more. The tests are deterministic, so one that fails for a reason of its own fails
# again; the Linux stages, where the same tests run under the sanitizers, never retry.
ctest --no-tests=error --test-dir "$build" --output-on-failure -j"$jobs" --timeout 600 --repeat until-pass:2

echo "== kwelvox.exe's start-up paths under wine"
"$root/tests/windows/startup-paths.sh" "$build"

echo "== kwelvox.exe routing sound under wine"
"$root/tests/windows/routing-e2e.sh" "$build"

echo "== Windows stage done in $(($(date +%s) - started)) s"
