#!/usr/bin/env bash
# What a paired headless daemon costs while the gateway cannot be reached: it retries
# every 3 seconds. Measures the CPU time the process used over a quiet period (from
# /proc/<pid>/stat) and its resident memory, with the gateway address refusing
# connections (wss://127.0.0.1:<closed port>) and with a name that does not resolve.
# With TESKARON_BASELINE_BIN set to another build of the program, that build is measured
# in the same run, one after the other.
#
# Usage: bench/idle_bench.sh [seconds per measurement (default 30)]
# Needs port 8791 free.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-30}"

. bench/tools.sh
bench_prepare

write_paired_config

ticks=$(getconf CLK_TCK)

# measure <program> <gateway address>: prints CPU % of one core and resident kB.
measure() {
  TESKARON_RUNNER_REMOTE="$2" HOME="$work/home" XDG_CONFIG_HOME="$work/config" "$1" --headless \
    >"$work/log" 2>&1 &
  daemon_pid=$!
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$daemon_port/health" && break
    sleep 0.1
  done
  sleep 4  # start-up and the first attempts
  local before after
  before=$(cpu_ticks "$daemon_pid")
  sleep "$seconds"
  after=$(cpu_ticks "$daemon_pid")
  local rss
  rss=$(rss_kb "$daemon_pid")
  kill "$daemon_pid" && wait "$daemon_pid" 2>/dev/null || true
  daemon_pid=""
  awk -v d=$((after - before)) -v t="$ticks" -v s="$seconds" -v r="$rss" \
    'BEGIN { printf "cpu %6.3f %%  (%d ms in %d s)  resident %6d kB\n", 100 * d / t / s, 1000 * d / t, s, r }'
}

closed_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
programs=("daemon:$program")
[ -n "${TESKARON_BASELINE_BIN:-}" ] && programs+=("baseline:$TESKARON_BASELINE_BIN")

echo "bench: ${seconds}s per measurement, gateway unreachable, retry every 3 s"
for entry in "${programs[@]}"; do
  name=${entry%%:*}
  program=${entry#*:}
  printf '%-8s refused (wss://127.0.0.1:%s): ' "$name" "$closed_port"
  measure "$program" "wss://127.0.0.1:$closed_port/runner"
  printf '%-8s no such name (wss://gateway.invalid): ' "$name"
  measure "$program" "wss://gateway.invalid/runner"
done
