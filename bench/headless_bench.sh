#!/usr/bin/env bash
# What a headless instance costs (teskaron --headless, release build): the time from
# start to listening (its record "teskaron daemon listening on 127.0.0.1:8791", written
# once the port accepts), median of N starts, unpaired and paired; then, for each, the
# CPU it uses over a quiet period and its resident memory at the end of it, with the
# shared libraries it has mapped. Paired, the cloud cannot be reached: the gateway and the
# MCP endpoint (TESKARON_RUNNER_REMOTE, TESKARON_MCP_REMOTE) point at a closed loopback
# port, so the runner keeps retrying. With TESKARON_BASELINE_BIN set to another build of
# the program, that build is measured in the same run, one after the other.
#
# Goals: start to listening at most 15 ms (median); resident at most 12 MB unpaired and
# 14 MB paired; idle CPU below 0.1 % of a core.
#
# Usage: bench/headless_bench.sh [starts (default 10)] [quiet seconds (default 30)]
# Needs port 8791 free; where other programs use it, run it in a network namespace of its
# own: unshare -n sh -c 'ip link set lo up; bench/headless_bench.sh' (as root).
set -euo pipefail
cd "$(dirname "$0")/.."

starts="${1:-10}"
seconds="${2:-30}"

. bench/tools.sh
bench_prepare

closed_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
ticks=$(getconf CLK_TCK)

# Two homes: one unpaired (created empty), one paired.
mkdir -p "$work/unpaired/home" "$work/unpaired/config" "$work/run"
chmod 700 "$work/run"
write_paired_config
mkdir -p "$work/paired"
mv "$work/home" "$work/config" "$work/paired/"

# state_env <state>: sets $state_env to the command that runs what follows it with the
# state's home, the cloud unreachable and the records on standard error.
state_env() {
  state_env=(env -i PATH=/usr/bin:/bin HOME="$work/$1/home" XDG_CONFIG_HOME="$work/$1/config"
    XDG_RUNTIME_DIR="$work/run" TESKARON_LOG=info
    TESKARON_RUNNER_REMOTE="wss://127.0.0.1:$closed_port/runner"
    TESKARON_MCP_REMOTE="https://127.0.0.1:$closed_port/mcp")
}

# Starts the program `n` times (after one start that is not counted, for the page cache),
# each until its listening record, then stops it; prints the median and the range in ms.
cat >"$work/starts.py" <<'PY'
import os, signal, statistics, subprocess, sys, time
n = int(sys.argv[1]); cmd = sys.argv[2:]
wanted = b"teskaron daemon listening on 127.0.0.1:"
times = []
for i in range(n + 1):
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    seen = b""
    while wanted not in seen:
        chunk = os.read(p.stderr.fileno(), 65536)
        if not chunk:
            sys.exit("bench: the program ended before listening:\n" + seen.decode(errors="replace"))
        seen += chunk
    elapsed = (time.monotonic() - t0) * 1000
    if b"failed to bind" in seen:
        sys.exit("bench: port 8791 was taken meanwhile")
    p.send_signal(signal.SIGTERM)
    p.communicate(timeout=10)
    if i > 0:
        times.append(elapsed)
print("%7.1f ms  (%.1f-%.1f)" % (statistics.median(times), min(times), max(times)))
PY

# quiet <state> <program>: CPU % over the quiet period (after 4 s of start-up and the first
# attempts), resident memory at its end and the shared libraries mapped.
quiet() {
  state_env "$1"
  "${state_env[@]}" "$2" --headless >/dev/null 2>"$work/log" &
  daemon_pid=$!  # env runs the program in its place
  for _ in $(seq 100); do
    grep -q 'daemon listening' "$work/log" && break
    sleep 0.05
  done
  sleep 4
  local before after
  before=$(awk '{print $14 + $15}' "/proc/$daemon_pid/stat")
  sleep "$seconds"
  after=$(awk '{print $14 + $15}' "/proc/$daemon_pid/stat")
  local rss anon file libs
  rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$daemon_pid/status")
  anon=$(awk '/^RssAnon:/ {print $2}' "/proc/$daemon_pid/status")
  file=$(awk '/^RssFile:/ {print $2}' "/proc/$daemon_pid/status")
  libs=$(awk '$6 ~ /\.so/ {print $6}' "/proc/$daemon_pid/maps" | sort -u | wc -l)
  kill "$daemon_pid" && wait "$daemon_pid" 2>/dev/null || true
  daemon_pid=""
  awk -v d=$((after - before)) -v t="$ticks" -v s="$seconds" -v r="$rss" -v a="$anon" -v f="$file" -v l="$libs" \
    'BEGIN { printf "cpu %6.3f %% (%d ms in %d s)  resident %6.1f MB (anon %.1f, files %.1f)  %d libraries\n",
             100 * d / t / s, 1000 * d / t, s, r / 1024, a / 1024, f / 1024, l }'
}

programs=("daemon:$program")
[ -n "${TESKARON_BASELINE_BIN:-}" ] && programs+=("baseline:$TESKARON_BASELINE_BIN")

echo "bench: start to listening, median of $starts (range); then ${seconds}s quiet; cloud at 127.0.0.1:$closed_port (closed)"
for entry in "${programs[@]}"; do
  name=${entry%%:*}
  program=${entry#*:}
  for state in unpaired paired; do
    printf '%-8s %-8s start  ' "$name" "$state"
    state_env "$state"
    "${state_env[@]}" python3 "$work/starts.py" "$starts" "$program" --headless
  done
done
for entry in "${programs[@]}"; do
  name=${entry%%:*}
  program=${entry#*:}
  for state in unpaired paired; do
    printf '%-8s %-8s idle   ' "$name" "$state"
    quiet "$state" "$program"
  done
done
echo "goals: start <= 15 ms; resident <= 12 MB unpaired, <= 14 MB paired; cpu < 0.1 %"
