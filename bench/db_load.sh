#!/usr/bin/env bash
# Load time and peak memory of a 1,000,000-record signature database: the load section of
# bench/scan_bench.py (quolm on an empty tree, quolm-mwdb check, the floor, and clamscan when
# installed).
#
# Usage: bench/db_load.sh [BUILD_DIR] [RUNS]      (defaults: build-bench, 10)
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
exec python3 "$root/bench/scan_bench.py" --build "${1:-$root/build-bench}" --runs "${2:-10}" \
  --sections load
