#!/usr/bin/env bash
# Builds the fuzz targets (clang, libFuzzer, ASan, UBSan) in BUILD_DIR, writes fresh seed
# corpora and fuzzes the database loader for SECONDS (default 60), then the archive member walk
# for ARCHIVE_SECONDS (default 30). Fails on any finding; the crashing input is left in BUILD_DIR.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [SECONDS [ARCHIVE_SECONDS]]" >&2
  exit 2
fi
build=$1
seconds=${2:-60}
archive_seconds=${3:-30}
root=$(cd "$(dirname "$0")/../.." && pwd)

CC=clang CXX=clang++ cmake -S "$root" -B "$build" -G Ninja -DQUOLM_FUZZ=ON -DBUILD_TESTING=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target loader_fuzz loader_fuzz_seeds archive_fuzz

# fuzz NAME PROGRAM SECONDS MAX_LEN: runs the fuzzer on the corpus BUILD_DIR/NAME-corpus. Its
# progress goes to a log; only its verdict is shown, the whole log on a finding.
fuzz() {
  local name=$1 program=$2 time=$3 max_len=$4
  local log=$build/$name.log
  echo "== $name ($time s)"
  if ! "$program" -max_len="$max_len" -max_total_time="$time" -artifact_prefix="$build/$name-" \
      -print_final_stats=1 "$build/$name-corpus" >"$log" 2>&1; then
    cat "$log"
    exit 1
  fi
  grep -E '^(Done|stat::number_of_executed_units|stat::new_units_added)' "$log"
}

rm -rf "$build/loader-corpus" "$build/archive-corpus"
mkdir -p "$build/loader-corpus" "$build/archive-corpus"
"$build/src/mwdb/loader_fuzz_seeds" "$build/loader-corpus"
python3 "$root/tests/fuzz/archive_seeds.py" "$build/archive-corpus"

fuzz loader "$build/src/mwdb/loader_fuzz" "$seconds" 65536
fuzz archive "$build/src/archive/archive_fuzz" "$archive_seconds" 65536
