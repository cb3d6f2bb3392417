#!/usr/bin/env bash
# How fast `teskaron status` answers against a running headless instance that shows 100
# jobs (read back from its journal at start-up): the wall time of the whole command (start,
# the question over the single-instance socket, the answer printed), median and p90 of N
# runs (goal: median at most 20 ms). The cloud is a closed loopback port.
#
# Usage: bench/status_bench.sh [runs (50)]
# BENCH_PRESET=debug uses the debug build instead of the release one.
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-50}"
preset="${BENCH_PRESET:-release}"
[ -f "build/$preset/build.ninja" ] || cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target teskaron >/dev/null
teskaron_bin="$PWD/build/$preset/teskaron"

work=$(mktemp -d)
daemon_pid=""
cleanup() {
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
app="$work/config/app.teskaron.desktop"
mkdir -p "$app" "$work/home" "$work/run"
chmod 700 "$work/run"
closed_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# 100 finished jobs in the journal.
python3 - "$app/activity.jsonl" <<'PY'
import json, sys, time
now = int(time.time() * 1000)
with open(sys.argv[1], "w") as f:
    for i in range(100):
        job = {"session_id": "00000000-0000-4000-8000-%012d" % i, "label": "workspace:w", "runtime_kind": "claude_code",
               "cwd": "/home/me/projects/project-%d" % i, "prompt": "고쳐 주세요 " * 20, "status": "succeeded" if i % 4 else "failed",
               "started_at": now - (100 - i) * 60000, "ended_at": now - (100 - i) * 60000 + 30000,
               "error": None if i % 4 else "exit status: 1", "error_code": None, "handoff_status": None,
               "ended_by": "agent", "final_message": "끝났습니다"}
        f.write(json.dumps(job, ensure_ascii=False) + "\n")
PY
run_env=(env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/run"
  TESKARON_RUNNER_REMOTE="wss://127.0.0.1:$closed_port/runner" TESKARON_MCP_REMOTE="https://127.0.0.1:$closed_port/mcp")
"${run_env[@]}" "$teskaron_bin" --headless >/dev/null 2>&1 &
daemon_pid=$!
for _ in $(seq 100); do
  "${run_env[@]}" "$teskaron_bin" status >/dev/null 2>&1 && break
  sleep 0.1
done
jobs_shown=$("${run_env[@]}" "$teskaron_bin" status --json | python3 -c 'import json,sys; print(len(json.load(sys.stdin)["jobs"]))')
python3 - "$runs" "$jobs_shown" "${run_env[@]}" "$teskaron_bin" <<'PY'
import statistics, subprocess, sys, time
runs, shown = int(sys.argv[1]), sys.argv[2]
print(f"teskaron status against an instance with 100 jobs in its journal, {runs} runs each")
for extra in ([], ["--wide"]):
    cmd = sys.argv[3:] + ["status"] + extra
    for _ in range(3):
        subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
    times = []
    for _ in range(runs):
        t0 = time.perf_counter()
        subprocess.run(cmd, stdout=subprocess.DEVNULL, check=True)
        times.append((time.perf_counter() - t0) * 1000)
    times.sort()
    name = " ".join(["status"] + extra)
    print(f"  {name:<14} median {statistics.median(times):.1f} ms  p90 {times[int(0.9 * (len(times) - 1))]:.1f} ms"
          f"  max {times[-1]:.1f} ms (goal: median <= 20 ms)")
PY
