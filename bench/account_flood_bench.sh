#!/usr/bin/env bash
# The owner's /health while processes of another account flood the loopback port: a paired
# headless daemon (release build) runs as this account; six processes of the account
# "nobody" (setpriv) open connections as fast as they can and keep up to 200 each open;
# meanwhile the owner asks /health over a new connection each time, for the whole run.
# Prints the share answered 200 (goal >= 99 %) and the latency quantiles, with the flood's
# rate. With TESKARON_BASELINE_BIN set to another build of the program, that build is
# measured in the same run, after this one.
#
# Usage: bench/account_flood_bench.sh [seconds (default 20)]
# Needs root (to switch accounts), /usr/bin/python3 (which the other account can run) and
# port 8791 free.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-20}"
flooders=6
[ "$(id -u)" -eq 0 ] || { echo "bench: needs root to run processes of another account" >&2; exit 1; }
. bench/tools.sh
flood_pids=()
bench_cleanup_more() {
  for p in "${flood_pids[@]+"${flood_pids[@]}"}"; do kill "$p" 2>/dev/null || true; done
}
bench_prepare
chmod 755 "$work"
write_paired_config

# One flooding process: connects as fast as it can, keeping its last 200 connections open;
# prints how many it opened.
cat >"$work/flood.py" <<'PY'
import collections, socket, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
kept, opened, end = collections.deque(), 0, time.monotonic() + seconds
while time.monotonic() < end:
    try:
        s = socket.socket()
        s.connect(("127.0.0.1", port))
    except OSError:
        s.close()
        continue
    opened += 1
    kept.append(s)
    if len(kept) > 200:
        kept.popleft().close()
print(opened)
PY

# The owner: GET /health on a new connection each time (2 s limit each) until the time is up.
cat >"$work/owner.py" <<'PY'
import socket, sys, time
port, seconds = int(sys.argv[1]), float(sys.argv[2])
request = f"GET /health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode()
ok, failed, times, end = 0, 0, [], time.monotonic() + seconds
while time.monotonic() < end:
    start = time.monotonic()
    answer = b""
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=2)
        s.sendall(request)
        while True:
            data = s.recv(65536)
            if not data:
                break
            answer += data
        s.close()
    except OSError:
        pass
    times.append(time.monotonic() - start)
    if answer.startswith(b"HTTP/1.1 200 "):
        ok += 1
    else:
        failed += 1
    time.sleep(0.005)
times.sort()
q = lambda f: times[min(len(times) - 1, int(f * len(times)))] * 1000
print(f"{ok} {failed} {q(0.5):.2f} {q(0.99):.2f} {times[-1] * 1000:.2f}")
PY

measure() {
  TESKARON_TEST_DAEMON_PORT="$daemon_port" HOME="$work/home" XDG_CONFIG_HOME="$work/config" \
    TESKARON_RUNNER_REMOTE="ws://127.0.0.1:9/runner" \
    "$1" --headless >"$work/log" 2>&1 &
  daemon_pid=$!
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$daemon_port/health" && break
    sleep 0.1
  done
  sleep 1
  flood_pids=()
  for i in $(seq "$flooders"); do
    setpriv --reuid=65534 --regid=65534 --clear-groups /usr/bin/python3 "$work/flood.py" "$daemon_port" "$seconds" \
      >"$work/flood.$i" 2>&1 &
    flood_pids+=($!)
  done
  sleep 0.5
  local owner
  owner=$(python3 "$work/owner.py" "$daemon_port" "$((seconds - 1))")
  for p in "${flood_pids[@]}"; do wait "$p" || true; done
  flood_pids=()
  local opened
  opened=$(cat "$work"/flood.* | awk '{ s += $1 } END { print s + 0 }')
  read -r ok failed p50 p99 worst <<<"$owner"
  awk -v ok="$ok" -v f="$failed" -v a="$p50" -v b="$p99" -v w="$worst" -v o="$opened" -v s="$seconds" 'BEGIN {
    share = 100 * ok / (ok + f)
    printf "  owner /health: %d of %d answered 200 (%.2f %%; goal >= 99 %%: %s); latency p50 %s ms, p99 %s ms, worst %s ms\n",
      ok, ok + f, share, (share >= 99 ? "met" : "NOT met"), a, b, w
    printf "  flood: %d connections from another account in %d s (%.0f per second)\n", o, s, o / s }'
  kill "$daemon_pid" && wait "$daemon_pid" 2>/dev/null || true
  daemon_pid=""
}

programs=("daemon:$program")
[ -n "${TESKARON_BASELINE_BIN:-}" ] && programs+=("baseline:$TESKARON_BASELINE_BIN")
for entry in "${programs[@]}"; do
  echo "${entry%%:*} (${entry#*:}): $flooders processes of another account flooding for ${seconds}s"
  measure "${entry#*:}"
done
