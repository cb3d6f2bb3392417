#!/usr/bin/env bash
# The activity section's update time, under a private X server (Xvfb): the GTK shell with
# the real settings page, "activity" events sent from another thread through the shell's
# page events (as the runner sends them), each spaced from the next. Figures: from the send
# to the change of the page's job list (a MutationObserver) and to the next animation frame
# after it, median / p90 / max (goal: change within 200 ms, median). The peer: the page
# reading the same activity itself through the command bridge and rendering it.
#
# Usage: bench/page_event_bench.sh [events (50)] [jobs per event (50)] [ms between events (100)]
# BENCH_PRESET=debug uses the debug build instead of building the release one;
# PAGE_EVENT_BENCH_EACH=1 also prints each event's times.
set -euo pipefail
cd "$(dirname "$0")/.."
events="${1:-50}"
jobs="${2:-50}"
gap="${3:-100}"
preset="${BENCH_PRESET:-release}"

echo "bench: building page_event_bench ($preset)"
./scripts/build "$preset" --target page_event_bench >/dev/null
bench_bin="$PWD/build/$preset/bench/page_event_bench"

# A temporary home ($work) and a private X server ($DISPLAY), both gone at exit.
source bench/private_display.sh

HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/data" \
  XDG_CACHE_HOME="$work/cache" "$bench_bin" "$events" "$jobs" "$gap"
