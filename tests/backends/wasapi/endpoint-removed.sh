#!/usr/bin/env bash
# Removes an endpoint under a playing port: loads the null sink kw_gone on the private
# PulseAudio (PULSE_SERVER), runs the test that plays on it and unloads the sink once it says
# "playing". Usage: endpoint-removed.sh WINE TEST_EXE
set -euo pipefail
wine=$1 exe=$2
out=$(mktemp /tmp/kwelvox-endpoint-removed.XXXXXX)
module=$(pactl load-module module-null-sink sink_name=kw_gone sink_properties=device.description=kw_gone)
cleanup() {
  pactl unload-module "$module" 2>/dev/null || true
  rm -f "$out"
}
trap cleanup EXIT
KWELVOX_WINE_ENDPOINT_REMOVAL=1 "$wine" "$exe" --gtest_filter='*PlaybackFallsSilentWhenItsEndpointGoes' >"$out" 2>&1 &
test_pid=$!
for _ in $(seq 300); do grep -q '^playing' "$out" && break; kill -0 "$test_pid" 2>/dev/null || break; sleep 0.1; done
pactl unload-module "$module" 2>/dev/null || true
status=0
wait "$test_pid" || status=$?
cat "$out"
grep -q '^\[  PASSED  \] 1 test' "$out" || status=1
exit "$status"
