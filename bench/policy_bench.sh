#!/usr/bin/env bash
# What checking the job policy adds to a job's start, with 50 listed folders, against the
# folder resolution every start does (see bench/policy_bench.cpp). The folder decides the
# file system: pass one on the disk the user's projects are on, else /tmp is used.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup
cmake --preset release >/dev/null
cmake --build --preset release --target policy_bench >/dev/null
./build/release/bench/policy_bench "$@"
