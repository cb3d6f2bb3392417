#!/usr/bin/env bash
# The activity journal's append against a bare write of the same line (see
# bench/journal_bench.cpp). The folder decides the disk: pass one on the disk the program
# uses (~/.config), else /tmp is used.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup
cmake --preset release >/dev/null
cmake --build --preset release --target journal_bench >/dev/null
./build/release/bench/journal_bench "$@"
