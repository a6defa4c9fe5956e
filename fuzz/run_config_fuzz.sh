#!/bin/sh
# Runs config_fuzz for a bounded time. Usage: run_config_fuzz.sh BUILD_DIR SECONDS
# The working corpus lives in BUILD_DIR/fuzz/config-corpus and grows between runs; the
# seeds in fuzz/corpus are read but never written. Exits non-zero when the fuzzer finds a
# crash (the reproducer is left in BUILD_DIR/fuzz/).
set -eu

if [ "$#" -ne 2 ]; then
    echo "usage: $0 BUILD_DIR SECONDS" >&2
    exit 2
fi
build_dir=$1
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
fuzzer="$build_dir/fuzz/config_fuzz"

if [ ! -x "$fuzzer" ]; then
    echo "$fuzzer not found; build the config_fuzz target first" >&2
    exit 2
fi

work="$build_dir/fuzz/config-corpus"
mkdir -p "$work"

exec "$fuzzer" \
    -max_total_time="$seconds" \
    -max_len=4096 \
    -dict="$here/config.dict" \
    -artifact_prefix="$build_dir/fuzz/" \
    -print_final_stats=1 \
    "$work" "$here/corpus"
