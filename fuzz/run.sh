#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer + AddressSanitizer) and runs each for a
# while: fuzz/run.sh [seconds per target, default 30] [target...]
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup
command -v clang++ >/dev/null || { echo "fuzz: clang++ is needed (apt-get install clang)"; exit 1; }
seconds="${1:-30}"
shift || true
targets=("$@")
# By default every target: one per fuzz/<name>_fuzz.cpp.
if [ ${#targets[@]} -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do
    targets+=("$(basename "$source" .cpp)")
  done
fi
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]}"
for t in "${targets[@]}"; do
  corpus="build/fuzz/corpus/$t"
  mkdir -p "$corpus"
  # A target's seed inputs (fuzz/seeds/<target>/), when it has some, start its corpus.
  if [ -d "fuzz/seeds/$t" ]; then
    for seed in "fuzz/seeds/$t"/*; do
      [ -e "$corpus/${seed##*/}" ] || cp "$seed" "$corpus/"
    done
  fi
  echo "== $t (${seconds}s)"
  "./build/fuzz/fuzz/$t" -max_total_time="$seconds" -artifact_prefix="build/fuzz/$t-" "$corpus" 2>&1 | tail -n 4
done
