#!/usr/bin/env bash
# Runner: the release `teskaron --headless`, paired with one workspace and two folder
# credentials, against the stand-in gateway (bench/runner_gateway.cpp) with the stand-in
# claude on PATH. Figures:
#   (a) three idle connections for <idle> seconds: CPU time of the teskaron process as a
#       share of the wall time (goal < 0.1 %), and its resident memory;
#   (b) job sent by the gateway -> first event back: median and p99 over <jobs> jobs
#       (goals: median < 20 ms, p99 < 50 ms);
#   (c) the event cadence of a long job: mean interval and p99 deviation from 1 s
#       (goal: p99 deviation < 20 ms).
# There is no peer program for these figures; each is printed against its goal.
#
# Usage: bench/runner_bench.sh [idle seconds (60)] [jobs (200)] [cadence seconds (20)]
# BENCH_PRESET=debug uses an existing debug build instead of building the release one.
set -euo pipefail
cd "$(dirname "$0")/.."

idle="${1:-60}"
jobs="${2:-200}"
cadence="${3:-20}"
preset="${BENCH_PRESET:-release}"
port=47231

echo "bench: building teskaron and the benchmark's gateway ($preset)"
./scripts/build "$preset" --target teskaron runner_gateway >/dev/null
teskaron_bin="./build/$preset/teskaron"
gateway_bin="./build/$preset/bench/runner_gateway"

work=$(mktemp -d)
gateway_pid=""
daemon_pid=""
stop_pid() {
  [ -n "$1" ] && kill "$1" 2>/dev/null && wait "$1" 2>/dev/null || true
}
cleanup() {
  stop_pid "$daemon_pid"
  stop_pid "$gateway_pid"
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/home/.config/app.teskaron.desktop" "$work/bin" "$work/jobs"
ln -s "$PWD/tests/fakes/claude" "$work/bin/claude"
cat >"$work/home/.config/app.teskaron.desktop/daemon.json" <<'JSON'
{
  "install_id": "bench",
  "default_workspace_id": "w",
  "tokens": { "w": "tsk_bench" },
  "folder_tokens": { "tsc_aaaaaaaaaaaa": "tok_a", "tsc_bbbbbbbbbbbb": "tok_b" }
}
JSON

"$gateway_bin" "$port" "$work/jobs" "$idle" "$jobs" "$cadence" >"$work/gateway.out" 2>&1 &
gateway_pid=$!
sleep 0.3
HOME="$work/home" XDG_CONFIG_HOME="$work/home/.config" PATH="$work/bin:/usr/bin:/bin" \
  TESKARON_RUNNER_REMOTE="ws://127.0.0.1:$port/runner" "$teskaron_bin" --headless >/dev/null 2>&1 &
daemon_pid=$!

wait_line() {  # text, seconds
  for _ in $(seq $(($2 * 10))); do
    grep -q "$1" "$work/gateway.out" && return 0
    grep -q "^ERROR" "$work/gateway.out" && { cat "$work/gateway.out" >&2; exit 1; }
    sleep 0.1
  done
  echo "bench: gave up waiting for '$1'" >&2
  cat "$work/gateway.out" >&2
  exit 1
}
cpu_ticks() {  # utime + stime of the teskaron process
  awk '{ print $14 + $15 }' "/proc/$daemon_pid/stat"
}

wait_line "^READY" 60
t0=$(date +%s.%N)
c0=$(cpu_ticks)
wait_line "^IDLE DONE" $((idle + 30))
t1=$(date +%s.%N)
c1=$(cpu_ticks)
rss_kb=$(awk '/^VmRSS/ { print $2 }' "/proc/$daemon_pid/status")
wait_line "^DONE" $((jobs * 5 + cadence + 60))

hz=$(getconf CLK_TCK)
cpu_share=$(awk -v c="$((c1 - c0))" -v hz="$hz" -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.4f", 100 * c / hz / (t1 - t0) }')
read -r median p99 < <(awk '$1 == "first_event_ms" { print $3, $5 }' "$work/gateway.out")
read -r mean dev < <(awk '$1 == "cadence_ms" { print $3, $5 }' "$work/gateway.out")

verdict() { awk -v v="$1" -v g="$2" 'BEGIN { print (v < g) ? "met" : "NOT met" }'; }
echo
echo "runner benchmark ($preset build, $(nproc) cores)"
printf '  idle, 3 connections, %ss: CPU %s %% of wall (goal < 0.1 %%: %s), resident memory %s KiB\n' \
  "$idle" "$cpu_share" "$(verdict "$cpu_share" 0.1)" "$rss_kb"
printf '  job -> first event over %s jobs: median %s ms (goal < 20: %s), p99 %s ms (goal < 50: %s)\n' \
  "$jobs" "$median" "$(verdict "$median" 20)" "$p99" "$(verdict "$p99" 50)"
printf '  long job, %ss: mean interval %s ms, p99 deviation from 1 s %s ms (goal < 20: %s)\n' \
  "$cadence" "$mean" "$dev" "$(verdict "$dev" 20)"
