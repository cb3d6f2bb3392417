#!/usr/bin/env bash
# Throughput of the Codex app-server reader (a 10 MB agent message line, 100 000
# notifications) in MB/s, against a plain drain of the same bytes from a pipe, and how it
# scales from a size ten times smaller (1.0: linear).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup
cmake --preset release >/dev/null
cmake --build --preset release --target codex_reader_bench >/dev/null
./build/release/bench/codex_reader_bench
