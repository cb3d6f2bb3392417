#!/usr/bin/env bash
# What keeping each job's record costs the agent (bench/record_bench.cpp): the stand-in
# claude floods 100 000 stream lines, read by a session with its record kept and without,
# alternately in the same run; the ratio of the medians has the goal 1.1 at most.
# Usage: bench/record_bench.sh [lines (100000)] [rounds (7)]
# BENCH_PRESET=debug uses the debug build instead of the release one.
set -euo pipefail
cd "$(dirname "$0")/.."
preset="${BENCH_PRESET:-release}"
[ -f "build/$preset/build.ninja" ] || cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target record_bench >/dev/null
PATH="$PWD/tests/fakes:$PATH" "./build/$preset/record_bench" "$@"
