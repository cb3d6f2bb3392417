#!/usr/bin/env bash
# What a huge request body costs the daemon: the resident memory of a paired headless
# daemon (release build) at its peak (VmHWM, reset before each case) while a client sends it
# a 1 GiB body, against its idle figure; the goal is at most idle + 20 MB. The bodies come
# with a foreign Origin (a page of another site) and from the user's own tools (no Origin),
# with a declared length and chunked, to the relay and to the JSON routes. Each case prints
# the answer and how much of the body the daemon took before it answered and closed.
# With TESKARON_BASELINE_BIN set to another build of the program, that build is measured in
# the same run, after this one.
#
# Usage: bench/hostile_body_bench.sh
# Needs port 8791 free.
set -euo pipefail
cd "$(dirname "$0")/.."

. bench/tools.sh
bench_prepare
write_paired_config

# The client: sends the head, then the body as fast as the daemon takes it, and reads the
# answer once the daemon answers (or closes). Prints "<status> <MiB sent>".
cat >"$work/send_body.py" <<'PY'
import select, socket, sys
port, target, origin, framing = int(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
total = 1 << 30
head = f"POST {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nContent-Type: application/json\r\n"
if origin != "-":
    head += f"Origin: {origin}\r\n"
head += f"Content-Length: {total}\r\n" if framing == "length" else "Transfer-Encoding: chunked\r\n"
s = socket.create_connection(("127.0.0.1", port))
s.sendall((head + "\r\n").encode())
piece = b"x" * (1 << 20)
if framing == "chunked":
    piece = b"%x\r\n" % len(piece) + piece + b"\r\n"
sent, answer = 0, b""
s.setblocking(False)
while sent < total:
    readable, writable, _ = select.select([s], [s], [], 30)
    if readable:
        try:
            data = s.recv(65536)
        except (ConnectionResetError, BlockingIOError):
            data = b""
        answer += data
        if not data or b"\r\n\r\n" in answer:
            break
    if writable:
        try:
            n = s.send(piece)
        except (BrokenPipeError, ConnectionResetError):
            break
        except BlockingIOError:
            continue
        sent += n
        if n < len(piece):
            piece = piece[n:] + piece[:n]  # keep the framing's bytes in order
    if not readable and not writable:
        break
s.setblocking(True)
s.settimeout(30)
try:
    while b"\r\n\r\n" not in answer:
        data = s.recv(65536)
        if not data:
            break
        answer += data
except OSError:
    pass
status = answer.split(b" ", 2)[1].decode() if answer.startswith(b"HTTP/") else "none"
print(status, "%.1f" % (sent / (1 << 20)))
PY

# measure <program>: every case against one daemon.
measure() {
  TESKARON_TEST_DAEMON_PORT="$daemon_port" HOME="$work/home" XDG_CONFIG_HOME="$work/config" \
    TESKARON_RUNNER_REMOTE="ws://127.0.0.1:9/runner" \
    TESKARON_MCP_REMOTE="http://127.0.0.1:9/mcp" "$1" --headless >"$work/log" 2>&1 &
  daemon_pid=$!
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$daemon_port/health" && break
    sleep 0.1
  done
  sleep 2
  local idle
  idle=$(rss_kb "$daemon_pid")
  printf '  idle resident memory %.1f MB\n' "$(awk -v i="$idle" 'BEGIN { print i / 1024 }')"
  local target origin framing
  for case_ in "/mcp https://evil.example length" "/mcp https://evil.example chunked" \
              "/workspaces https://evil.example chunked" "/pair https://evil.example length" \
              "/mcp - length" "/mcp - chunked" "/enable - chunked" "/workspaces - length"; do
    read -r target origin framing <<<"$case_"
    echo 5 >"/proc/$daemon_pid/clear_refs"  # the peak starts again from now
    local got peak
    got=$(python3 "$work/send_body.py" "$daemon_port" "$target" "$origin" "$framing")
    peak=$(awk '/^VmHWM:/ { print $2 }' "/proc/$daemon_pid/status")
    awk -v t="$target" -v o="$origin" -v f="$framing" -v g="$got" -v i="$idle" -v p="$peak" 'BEGIN {
      split(g, a, " ")
      printf "  %-11s %-20s %-7s answer %-4s after %7.1f MiB sent; peak %7.1f MB = idle + %6.1f MB (goal <= idle + 20 MB: %s)\n",
        t, (o == "-" ? "(own tool)" : o), f, a[1], a[2], p / 1024, (p - i) / 1024, (p - i <= 20 * 1024 ? "met" : "NOT met") }'
  done
  kill "$daemon_pid" && wait "$daemon_pid" 2>/dev/null || true
  daemon_pid=""
}

programs=("daemon:$program")
[ -n "${TESKARON_BASELINE_BIN:-}" ] && programs+=("baseline:$TESKARON_BASELINE_BIN")
for entry in "${programs[@]}"; do
  echo "${entry%%:*} (${entry#*:}): a 1 GiB request body"
  measure "${entry#*:}"
done
