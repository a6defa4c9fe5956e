#!/usr/bin/env bash
# kwelvox-cli check on wine's endpoints: an output named by its endpoint ID resolves to that
# endpoint, and one set to the default output gets the feedback warning.
# Usage: cli-check.sh WINE KWELVOX_CLI_EXE
set -euo pipefail
wine=$1 cli=$2
dir=$(mktemp -d /tmp/kwelvox-cli-check.XXXXXX)
trap 'rm -rf "$dir"' EXIT
list=$(cd "$dir" && "$wine" "$cli" devices | tr -d '\r')
main_number=$(awk -F'\t' '$3 == "kw_main" { print $1 }' <<<"$list")
main_id=$(awk -F'\t' '$3 == "kw_main" { print $2 }' <<<"$list")
default_number=$(awk -F'\t' '$4 == "(default)" { print $1 }' <<<"$list")
if [ -z "$main_id" ] || [ -z "$default_number" ]; then
  printf 'FAIL: devices lists no kw_main or no default:\n%s\n' "$list"
  exit 1
fi
printf '[config]\ndevice=0\ndevice_name=%s\ntweeter=%s\n' "$main_id" "$default_number" >"$dir/cfg.ini"
said=$(cd "$dir" && "$wine" "$cli" check 2>&1 >/dev/null | tr -d '\r')
status=0
for line in "out1: device_name=$main_id -> $main_number $main_id \"kw_main\"" \
            "kwelvox-cli check: warning: out2 is the default output"; do
  grep -qF -- "$line" <<<"$said" || { echo "FAIL: check did not say: $line"; status=1; }
done
grep -q "no active output\|no sound server" <<<"$said" && { echo "FAIL: check found no outputs"; status=1; }
printf '%s\n' "$said"
[ "$status" = 0 ] && echo "PASS: kwelvox-cli check on WASAPI"
exit "$status"
