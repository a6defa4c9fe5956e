#!/usr/bin/env bash
# Installs what the tests need, builds, and runs the whole suite:
#   - everything under AddressSanitizer + UndefinedBehaviorSanitizer (label asan),
#   - the real-time engine and the window hand-over under ThreadSanitizer (label tsan),
#   - the settings reader's fuzzer for a bounded time,
#   - the tests that need a sound server (label server, ASan build) one at a time: against a
#     private PulseAudio daemon, against a private PipeWire stack (pipewire, wireplumber and
#     pipewire-pulse on a session bus of their own) through its pulse service, and the program's
#     own tests again on PipeWire natively; each test starts and stops its server;
#   - the Windows stage (scripts/windows-test.sh): the mingw-w64 cross build and its tests under
#     wine, the window's on a private X display.
# Exits non-zero when anything fails.
set -euo pipefail
cd "$(dirname "$0")"
root=$PWD
jobs=$(nproc)

scripts/install-deps.sh test

export QT_QPA_PLATFORM=offscreen
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

configure() {  # dir, extra cmake args...; warnings are errors here, so none lands
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKWELVOX_WERROR=ON "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; exit 1; }
}

mkdir -p build
echo "== ASan/UBSan build"
configure build/asan -DKWELVOX_SANITIZE=address
cmake --build build/asan -j"$jobs"

echo "== TSan build (engine, window hand-over)"
configure build/tsan -DKWELVOX_SANITIZE=thread -DKWELVOX_WITH_PULSE=OFF
cmake --build build/tsan -j"$jobs" --target engine_tests window_handover_tests

echo "== Fuzzing the settings reader"
CC=clang CXX=clang++ configure build/fuzz -DKWELVOX_BUILD_FUZZ=ON -DKWELVOX_BUILD_TESTS=OFF -DKWELVOX_BUILD_GUI=OFF \
  -DKWELVOX_WITH_PULSE=OFF
cmake --build build/fuzz -j"$jobs" --target config_fuzz
fuzz/run_config_fuzz.sh build/fuzz "${KWELVOX_FUZZ_SECONDS:-20}" >build/fuzz.log 2>&1 ||
  { tail -40 build/fuzz.log; echo "fuzzer failed (see build/fuzz.log)"; exit 1; }
grep -E "^Done|stat::number_of_executed_units" build/fuzz.log || true

echo "== Tests under ThreadSanitizer"
ctest --no-tests=error --test-dir build/tsan -L tsan --output-on-failure -j"$jobs" --timeout 600

echo "== Tests under AddressSanitizer"
ctest --no-tests=error --test-dir build/asan -L asan --output-on-failure -j"$jobs" --timeout 600

echo "== Tests against real sound servers (PulseAudio, PipeWire's pulse service, PipeWire), one at a time"
export KWELVOX_REQUIRE_SERVER=1  # a server test that cannot run fails here instead of skipping
ctest --no-tests=error --test-dir build/asan -L server-pulseaudio --output-on-failure --timeout 600
ctest --no-tests=error --test-dir build/asan -L 'server-pipewire$' --output-on-failure --timeout 600
ctest --no-tests=error --test-dir build/asan -L server-pipewire-native --output-on-failure --timeout 600

echo "== The Windows build, tested under wine"
scripts/windows-test.sh
