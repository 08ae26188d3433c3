#!/usr/bin/env bash
# Load time and peak memory of a 1,000,000-record signature database.
#
# Usage: bench/db_load.sh [BUILD_DIR] [RUNS]      (defaults: build, 5)
#
# Takes db/sigs_1m.txt of the shared benchmark corpus (reused from build/bench-corpus when a
# full corpus is there, else generated once, without the file trees, into BUILD_DIR/bench-db-load)
# and packs it with quolm-mwdb. Then, RUNS times: `quolm-mwdb check` on it (which also reports
# the time of LoadFromFile alone) and, once the scanner is built, quolm on an empty directory.
# Prints medians of wall time and peak resident memory; warm page cache.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
shared_bench="$root/../shared/bench"
build="$(cd "${1:-$root/build}" && pwd)"
runs="${2:-5}"
tool="$build/quolm-mwdb"

"$root/scripts/install_missing" time
cmake --build "$build" -j2 >/dev/null

sigs="$root/build/bench-corpus/db/sigs_1m.txt"
if [ ! -f "$root/build/bench-corpus/full" ] || [ ! -f "$sigs" ]; then
  corpus="$build/bench-db-load"
  sigs="$corpus/db/sigs_1m.txt"
  if [ ! -f "$corpus/done" ]; then
    echo "generating $sigs ..." >&2
    # One small file is the least the generator takes (its symbolic links point at it).
    python3 "$shared_bench/make_corpus.py" "$corpus" --small-files 1 --planted-small 0 \
      --empty-files 0 --big-files 0 --planted-big 0 >&2
    touch "$corpus/done"
  fi
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
db="$work/virscan.mwdb"
"$tool" pack "$sigs" "$db"
mkdir "$work/empty"

# One timed run: appends wall seconds and peak resident MiB to the arrays named by $1.
measure() {
  local name=$1
  shift
  local start end
  start=$(date +%s.%N)
  (cd "$work" && /usr/bin/time -v -o "$work/time" "$@" >"$work/out")
  end=$(date +%s.%N)
  eval "${name}_walls+=(\"\$(awk -v a=$start -v b=$end 'BEGIN { print b - a }')\")"
  eval "${name}_peaks+=(\"\$(awk -F': ' '/Maximum resident set size/ { print \$2 / 1024 }' "$work/time")\")"
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

check_walls=() check_peaks=() loads=() scan_walls=() scan_peaks=()
for ((run = 0; run < runs; run++)); do
  measure check "$tool" check "$db"
  loads+=("$(sed -n 's/^load time: \([0-9.]*\) s$/\1/p' "$work/out")")
  entries=$(sed -n 's/^entries: //p' "$work/out")
  # The scanner takes virscan.mwdb from its working directory and has nothing to scan.
  [ -x "$build/quolm" ] && measure scan "$build/quolm" "$work/empty"
done

mib() { awk -v bytes="$(stat -c %s "$1")" 'BEGIN { print bytes / 1048576 }'; }
printf 'database: %s entries, %.1f MiB packed, %.1f MiB of text (%s), %d runs\n\n' "$entries" \
  "$(mib "$db")" "$(mib "$sigs")" "$(basename "$sigs")" "$runs"
row() { printf '%-44s %8.3f s %8.1f MiB\n' "$1" "$(median "${!2}")" "$(median "${!3}")"; }
printf '%-44s %10s %12s\n' "median of" "time" "peak RSS"
row "quolm-mwdb check (load, then line report)" 'check_walls[@]' 'check_peaks[@]'
printf '%-44s %8.3f s\n' "  of which LoadFromFile" "$(median "${loads[@]}")"
if [ ${#scan_walls[@]} -gt 0 ]; then
  row "quolm on an empty directory (whole run)" 'scan_walls[@]' 'scan_peaks[@]'
fi
