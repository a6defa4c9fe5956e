#!/usr/bin/env bash
# Removes an endpoint under a playing port and brings it back: loads the null sink kw_gone on
# the private PulseAudio (PULSE_SERVER), runs the test that plays on it, unloads the sink once
# it says "playing" and loads it again once it says "gone". Usage: endpoint-removed.sh WINE TEST_EXE
set -euo pipefail
wine=$1 exe=$2
out=$(mktemp /tmp/kwelvox-endpoint-removed.XXXXXX)
load() { pactl load-module module-null-sink sink_name=kw_gone sink_properties=device.description=kw_gone; }
module=$(load)
cleanup() {
  pactl unload-module "$module" 2>/dev/null || true
  rm -f "$out"
}
trap cleanup EXIT
KWELVOX_WINE_ENDPOINT_REMOVAL=1 "$wine" "$exe" --gtest_filter='*PlaybackFallsSilentWhenItsEndpointGoesAndComesBackWithIt' >"$out" 2>&1 &
test_pid=$!
for _ in $(seq 300); do grep -q '^playing' "$out" && break; kill -0 "$test_pid" 2>/dev/null || break; sleep 0.1; done
pactl unload-module "$module" 2>/dev/null || true
for _ in $(seq 300); do grep -q '^gone' "$out" && break; kill -0 "$test_pid" 2>/dev/null || break; sleep 0.1; done
grep -q '^gone' "$out" && module=$(load)
status=0
wait "$test_pid" || status=$?
cat "$out"
grep -q '^\[  PASSED  \] 1 test' "$out" || status=1
exit "$status"
