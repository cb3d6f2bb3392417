#!/usr/bin/env bash
# Opening the detail of a job whose record holds 50 000 entries, under a private X server
# (Xvfb), in the real settings page (bench/detail_bench.cpp): from the click on its row to
# the last entries in the list and to the next frame, median over the openings (goal: the
# last entries within 300 ms).
#
# Usage: bench/detail_bench.sh [entries (50000)] [openings (10)]
# BENCH_PRESET=debug uses the debug build instead of building the release one.
set -euo pipefail
cd "$(dirname "$0")/.."
entries="${1:-50000}"
openings="${2:-10}"
preset="${BENCH_PRESET:-release}"

echo "bench: building detail_bench ($preset)"
./scripts/build "$preset" --target detail_bench >/dev/null
bench_bin="$PWD/build/$preset/bench/detail_bench"

# A temporary home ($work) and a private X server ($DISPLAY), both gone at exit.
source bench/private_display.sh

HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/data" \
  XDG_CACHE_HOME="$work/cache" "$bench_bin" "$entries" "$openings"
