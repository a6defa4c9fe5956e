#!/usr/bin/env bash
# The Windows stage of ./test.sh: cross builds kwelvox.exe, kwelvox-cli.exe and the tests with
# mingw-w64 (warnings are errors), then runs them under wine in a private prefix: every test
# program (settings, DSP, routing, the engine on its memory backend, the Win32 window), and the
# real kwelvox.exe's start-up paths on a private X display. It starts a persistent wineserver
# (about 3 s saved per test process) and Xvfb, and stops both, with the prefix, on the way out.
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

echo "== Tests under wine"
ctest --no-tests=error --test-dir "$build" --output-on-failure -j"$jobs" --timeout 600

echo "== kwelvox.exe's start-up paths under wine"
"$root/tests/windows/startup-paths.sh" "$build"

echo "== Windows stage done in $(($(date +%s) - started)) s"
