#!/usr/bin/env bash
# Builds the database loader fuzz target (clang, libFuzzer, ASan, UBSan) in BUILD_DIR, writes a
# fresh seed corpus and fuzzes for SECONDS (default 60). Fails on any finding; the crashing
# input is left in BUILD_DIR.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [SECONDS]" >&2
  exit 2
fi
build=$1
seconds=${2:-60}
root=$(cd "$(dirname "$0")/../.." && pwd)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DQUOLM_FUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target loader_fuzz loader_fuzz_seeds

corpus=$build/fuzz-corpus
rm -rf "$corpus"
mkdir -p "$corpus"
"$build/src/mwdb/loader_fuzz_seeds" "$corpus"
# The fuzzer's progress goes to a log; only its verdict is shown, the whole log on a finding.
log=$build/fuzz.log
if ! "$build/src/mwdb/loader_fuzz" -max_len=65536 -max_total_time="$seconds" \
    -artifact_prefix="$build/" -print_final_stats=1 "$corpus" >"$log" 2>&1; then
  cat "$log"
  exit 1
fi
grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$log"
