#!/usr/bin/env bash
# What one relayed small JSON POST costs the proxy in user-space instructions, counted by
# callgrind: the release `teskaron --headless` relaying /mcp, and nginx with the tuned
# upstream pool of bench/relay_bench.sh (one process, master_process off), against the same
# upstream (bench/relay_upstream.cpp), each loaded with wrk (1 thread, 8 keep-alive
# connections) while callgrind counts. Instruction counts do not depend on what else the
# machine is doing, so this figure holds where the requests/s of bench/relay_bench.sh swing
# from one run to the next (a virtual machine's neighbours, where the scheduler puts a
# single-threaded proxy). It leaves out the kernel's share (most of a small request's
# cost, about the same for both proxies on loopback): relay_bench.sh measures the whole.
# With TESKARON_BASELINE_BIN set to another build of the program, that build is counted
# too.
#
# Usage: bench/relay_cost.sh [seconds counted per proxy (default 6)]
# Needs port 8791 free, and nginx, wrk and valgrind (scripts/setup --bench).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-6}"
tuned_port=18793

bench_tools=(valgrind)
bench_ports=("$tuned_port")
. bench/tools.sh
upstream_pid=""
counted_pid=""
bench_cleanup_more() {
  stop_process "$counted_pid"
  stop_process "$upstream_pid"
}
bench_prepare relay_upstream

start_relay_upstream --bulk-bytes 1024 --events 1 --event-interval-ms 10

write_paired_config
mkdir -p "$work/nginx-tmp"
{ nginx_conf_head | sed 's/^daemon off;/daemon off;\nmaster_process off;/'
  nginx_tuned_relay_conf "$upstream_port" "$tuned_port"
  echo "}"
} >"$work/nginx.conf"

write_post_script

# Counts one proxy: started under callgrind with counting off, warmed up, counted for
# $seconds of load, stopped. Prints instructions per request.
count() {  # port stop-signal command...
  local port=$1 signal=$2 out="$work/callgrind.out"
  shift 2
  rm -f "$out"
  valgrind --tool=callgrind --callgrind-out-file="$out" --instr-atstart=no "$@" 2>>"$work/valgrind.log" &
  counted_pid=$!
  for _ in $(seq 150); do
    curl -s -o /dev/null -X POST -d '{}' "http://127.0.0.1:$port/mcp" && break
    sleep 0.2
  done
  wrk -t1 -c8 -d2s -s "$work/post.lua" "http://127.0.0.1:$port/mcp" >/dev/null
  callgrind_control -i on "$counted_pid" >/dev/null 2>&1
  wrk -t1 -c8 -d"${seconds}s" -s "$work/post.lua" "http://127.0.0.1:$port/mcp" >"$work/wrk.out"
  callgrind_control -i off "$counted_pid" >/dev/null 2>&1
  kill -"$signal" "$counted_pid"
  wait "$counted_pid" 2>/dev/null || true
  counted_pid=""
  local requests total
  requests=$(awk '/requests in/ { print $1 }' "$work/wrk.out")
  total=$(callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ { gsub(",", "", $1); print $1 }')
  awk -v t="$total" -v n="$requests" 'BEGIN { printf "%.0f %d\n", t / n, n }'
}
count_program() {  # binary
  HOME="$work/home" XDG_CONFIG_HOME="$work/config" TESKARON_MCP_REMOTE="http://127.0.0.1:$upstream_port/mcp" \
    count "$daemon_port" INT "$1" --headless
}

echo "bench: instructions per relayed small POST (user space, callgrind; ${seconds}s of wrk -t1 -c8 each)"
read -r daemon_ir daemon_n <<<"$(count_program "$program")"
printf '  %-12s %8s per request (%s requests)\n' daemon "$daemon_ir" "$daemon_n"
if [ -n "${TESKARON_BASELINE_BIN:-}" ]; then
  read -r baseline_ir baseline_n <<<"$(count_program "$TESKARON_BASELINE_BIN")"
  printf '  %-12s %8s per request (%s requests)\n' baseline "$baseline_ir" "$baseline_n"
fi
read -r nginx_ir nginx_n <<<"$(count "$tuned_port" QUIT "$nginx_bin" -c "$work/nginx.conf" -p "$work")"
printf '  %-12s %8s per request (%s requests)\n' nginx-tuned "$nginx_ir" "$nginx_n"
awk -v d="$daemon_ir" -v n="$nginx_ir" 'BEGIN { printf "  daemon / nginx-tuned: %.2fx\n", d / n }'
[ -n "${TESKARON_BASELINE_BIN:-}" ] &&
  awk -v d="$daemon_ir" -v b="$baseline_ir" 'BEGIN { printf "  daemon / baseline: %.2fx\n", d / b }'
exit 0
