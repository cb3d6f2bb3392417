#!/usr/bin/env bash
# Runner: the release `teskaron --headless`, paired with one workspace and two folder
# credentials, against the stand-in gateway (bench/runner_gateway.cpp) with the stand-in
# claude on PATH. Figures:
#   (a) three idle connections for <idle> seconds: CPU time of the teskaron process as a
#       share of the wall time (goal < 0.1 %), and its resident memory;
#   (b) job sent by the gateway -> first event back: median and p99 over <jobs> jobs
#       (goals: median < 20 ms, p99 < 50 ms);
#   (c) the stand-in agent's last output -> the job's terminal event at the gateway, over
#       the same jobs (goals: median <= 5 ms, p99 <= 20 ms);
#   (d) the event cadence of a long job: mean interval and p99 deviation from 1 s
#       (goal: p99 deviation < 20 ms).
# With --baseline <teskaron program> (the previous build, say a release build of main in
# a worktree of its own) the same figures are measured for it first, in the same run and
# against the same gateway and stand-in agent, and printed beside this build's.
#
# Usage: bench/runner_bench.sh [idle seconds (60)] [jobs (200)] [cadence seconds (20)]
#                              [--baseline <teskaron program>]
# BENCH_PRESET=debug uses an existing debug build instead of building the release one.
set -euo pipefail
cd "$(dirname "$0")/.."

positional=()
baseline_bin=""
while [ $# -gt 0 ]; do
  case "$1" in
    --baseline) baseline_bin="$2"; shift 2 ;;
    *) positional+=("$1"); shift ;;
  esac
done
idle="${positional[0]:-60}"
jobs="${positional[1]:-200}"
cadence="${positional[2]:-20}"
preset="${BENCH_PRESET:-release}"
port=47231

echo "bench: building teskaron and the benchmark's gateway ($preset)"
./scripts/build "$preset" --target teskaron runner_gateway >/dev/null
teskaron_bin="./build/$preset/teskaron"
gateway_bin="./build/$preset/bench/runner_gateway"
if [ -n "$baseline_bin" ] && [ ! -x "$baseline_bin" ]; then
  echo "bench: no baseline program at $baseline_bin" >&2
  exit 1
fi

work=""
gateway_pid=""
daemon_pid=""
stop_pid() {
  [ -n "$1" ] && kill "$1" 2>/dev/null && wait "$1" 2>/dev/null || true
}
cleanup() {
  stop_pid "$daemon_pid"
  stop_pid "$gateway_pid"
  [ -n "$work" ] && rm -rf "$work"
  work=""
}
trap cleanup EXIT

verdict() { awk -v v="$1" -v g="$2" 'BEGIN { print (v < g) ? "met" : "NOT met" }'; }
verdict_le() { awk -v v="$1" -v g="$2" 'BEGIN { print (v <= g) ? "met" : "NOT met" }'; }

# measure <teskaron program> <name>: one whole run; sets the figures in fig_<name>_*.
measure() {
  local program="$1" name="$2"
  work=$(mktemp -d)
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
    TESKARON_RUNNER_REMOTE="ws://127.0.0.1:$port/runner" "$program" --headless >/dev/null 2>&1 &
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

  echo "bench: measuring $name ($program)"
  wait_line "^READY" 60
  local t0 c0 t1 c1 rss_kb hz
  t0=$(date +%s.%N)
  c0=$(cpu_ticks)
  wait_line "^IDLE DONE" $((idle + 30))
  t1=$(date +%s.%N)
  c1=$(cpu_ticks)
  rss_kb=$(awk '/^VmRSS/ { print $2 }' "/proc/$daemon_pid/status")
  wait_line "^DONE" $((jobs * 5 + cadence + 60))

  hz=$(getconf CLK_TCK)
  printf -v "fig_${name}_cpu" '%s' "$(awk -v c="$((c1 - c0))" -v hz="$hz" -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.4f", 100 * c / hz / (t1 - t0) }')"
  printf -v "fig_${name}_rss" '%s' "$rss_kb"
  local median p99 end_median end_p99 mean dev
  read -r median p99 < <(awk '$1 == "first_event_ms" { print $3, $5 }' "$work/gateway.out")
  read -r end_median end_p99 < <(awk '$1 == "job_end_ms" { print $3, $5 }' "$work/gateway.out")
  read -r mean dev < <(awk '$1 == "cadence_ms" { print $3, $5 }' "$work/gateway.out")
  printf -v "fig_${name}_median" '%s' "$median"
  printf -v "fig_${name}_p99" '%s' "$p99"
  printf -v "fig_${name}_end_median" '%s' "$end_median"
  printf -v "fig_${name}_end_p99" '%s' "$end_p99"
  printf -v "fig_${name}_mean" '%s' "$mean"
  printf -v "fig_${name}_dev" '%s' "$dev"
  cleanup
  gateway_pid=""
  daemon_pid=""
}

# report <name> <title>
report() {
  local name="$1" title="$2"
  local cpu="fig_${name}_cpu" rss="fig_${name}_rss" median="fig_${name}_median" p99="fig_${name}_p99"
  local end_median="fig_${name}_end_median" end_p99="fig_${name}_end_p99" mean="fig_${name}_mean" dev="fig_${name}_dev"
  echo "  $title"
  printf '    idle, 3 connections, %ss: CPU %s %% of wall (goal < 0.1 %%: %s), resident memory %s KiB\n' \
    "$idle" "${!cpu}" "$(verdict "${!cpu}" 0.1)" "${!rss}"
  printf '    job -> first event over %s jobs: median %s ms (goal < 20: %s), p99 %s ms (goal < 50: %s)\n' \
    "$jobs" "${!median}" "$(verdict "${!median}" 20)" "${!p99}" "$(verdict "${!p99}" 50)"
  printf '    agent'"'"'s last output -> terminal event over %s jobs: median %s ms (goal <= 5: %s), p99 %s ms (goal <= 20: %s)\n' \
    "$jobs" "${!end_median}" "$(verdict_le "${!end_median}" 5)" "${!end_p99}" "$(verdict_le "${!end_p99}" 20)"
  printf '    long job, %ss: mean interval %s ms, p99 deviation from 1 s %s ms (goal < 20: %s)\n' \
    "$cadence" "${!mean}" "${!dev}" "$(verdict "${!dev}" 20)"
}

[ -n "$baseline_bin" ] && measure "$baseline_bin" baseline
measure "$teskaron_bin" current

echo
echo "runner benchmark ($preset build, $(nproc) cores)"
report current "this build ($teskaron_bin)"
if [ -n "$baseline_bin" ]; then
  report baseline "previous build ($baseline_bin), same run"
  awk -v a="$fig_baseline_end_median" -v b="$fig_current_end_median" -v c="$fig_baseline_end_p99" -v d="$fig_current_end_p99" \
    'BEGIN { if (b > 0 && d > 0) printf "  last output -> terminal event, previous / this build: median %.1fx, p99 %.1fx\n", a / b, c / d }'
fi
