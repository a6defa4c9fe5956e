#!/usr/bin/env bash
# Takes an endpoint away under a running test and brings it back: loads the null sink kw_gone on
# the private PulseAudio (PULSE_SERVER), runs one test of TEST_EXE, unloads the sink once the
# test prints UNLOAD_AT and loads it again once it prints LOAD_AT. Once the sink is unloaded the
# file KWELVOX_ENDPOINT_UNLOADED names (as wine sees it) is there.
# Usage: endpoint-removed.sh WINE TEST_EXE TEST_NAME UNLOAD_AT LOAD_AT
set -euo pipefail
wine=$1 exe=$2 name=$3 unload_at=$4 load_at=$5
out=$(mktemp /tmp/kwelvox-endpoint-removed.XXXXXX)
load() { pactl load-module module-null-sink sink_name=kw_gone sink_properties=device.description=kw_gone; }
module=$(load)
cleanup() {
  pactl unload-module "$module" 2>/dev/null || true
  rm -f "$out" "$out.unloaded"
}
trap cleanup EXIT
KWELVOX_WINE_ENDPOINT_REMOVAL=1 KWELVOX_ENDPOINT_UNLOADED="Z:$out.unloaded" "$wine" "$exe" --gtest_filter="*$name" >"$out" 2>&1 &
test_pid=$!
for _ in $(seq 300); do grep -q "^$unload_at" "$out" && break; kill -0 "$test_pid" 2>/dev/null || break; sleep 0.1; done
pactl unload-module "$module" 2>/dev/null || true
touch "$out.unloaded"
for _ in $(seq 300); do grep -q "^$load_at" "$out" && break; kill -0 "$test_pid" 2>/dev/null || break; sleep 0.1; done
grep -q "^$load_at" "$out" && module=$(load)
status=0
wait "$test_pid" || status=$?
cat "$out"
grep -q '^\[  PASSED  \] 1 test' "$out" || status=1
exit "$status"
