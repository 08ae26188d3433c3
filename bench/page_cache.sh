#!/usr/bin/env bash
# What a cold scan leaves in the page cache: for each program and each I/O path, RUNS scans of
# TREE, each after the page cache was dropped, printing the scan's seconds, the growth of
# "Cached:" in /proc/meminfo (machine-wide: other processes move it too) and the MiB of TREE's
# own pages still resident afterwards (fincore, the figure to trust). Give as WITHOUT a build
# from before the scan left the cache as it found it, for the row without the rule.
#
# Usage (as root): bench/page_cache.sh TREE DB_DIR QUOLM [WITHOUT] [RUNS]
#   DB_DIR holds virscan.mwdb; RUNS defaults to 3.
set -euo pipefail
tree="$(realpath "$1")" db_dir="$2" with="$(realpath "$3")" runs="${5:-3}"
without="${4:+$(realpath "$4")}"
[ "$(id -u)" = 0 ] || { echo "dropping the page cache needs root" >&2; exit 1; }

cached_kib() { awk '/^Cached:/ { print $2 }' /proc/meminfo; }

resident_mib() {
  find "$tree" -type f -size +0 -print0 | xargs -0 -r fincore -b -n -o RES |
    awk '{ sum += $1 } END { printf "%.0f", sum / 1048576 }'
}

# One cold scan: program, path label, then environment assignments for it.
cold_row() {
  local program="$1" label="$2"
  shift 2
  sync
  echo 3 >/proc/sys/vm/drop_caches
  local before start end
  before=$(cached_kib)
  start=$(date +%s.%N)
  (cd "$db_dir" && env TERM=dumb "$@" "$program" -threads 2 "$tree" >/dev/null 2>&1) || true
  end=$(date +%s.%N)
  printf '%-8s %-8s %8.2f s %8d MiB %8d MiB\n' "$label" "$path_label" \
    "$(echo "$end - $start" | bc)" $((($(cached_kib) - before) / 1024)) "$(resident_mib)"
}

printf '%-8s %-8s %10s %12s %12s\n' build path time "Cached +" "tree left"
for run in $(seq "$runs"); do
  for path_label in batched plain; do
    plain=()
    [ "$path_label" = plain ] && plain=(QUOLM_NO_IO_URING=1)
    cold_row "$with" with "${plain[@]}"
    [ -n "$without" ] && cold_row "$without" without "${plain[@]}"
  done
done
