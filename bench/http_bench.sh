#!/usr/bin/env bash
# Loopback API throughput: the headless daemon's /health against nginx serving a static
# JSON file of the same size, both measured with wrk (2 threads, 64 connections) in the
# same run, alternating three times: on keep-alive connections, and with a new
# connection per request ("Connection: close", where the daemon's check of the client's
# account runs once per request). Prints requests/s, p50/p99 latency, the median ratio
# daemon/nginx and the daemon's resident memory afterwards. With TESKARON_BASELINE_BIN
# set to another build of the program, that build is measured in the same rounds too.
#
# Usage: bench/http_bench.sh [seconds per run (default 10)] [rounds (default 3)]
# Needs port 8791 free, and nginx and wrk (scripts/setup --bench).
set -euo pipefail
cd "$(dirname "$0")/.."

duration="${1:-10}"
rounds="${2:-3}"
# Not 18791: the README's tour runs its stand-in cloud there.
nginx_port=18794
bench_ports=("$nginx_port")

# ---- tools, the daemon ----
. bench/tools.sh
nginx_pid=""
bench_cleanup_more() { stop_process "$nginx_pid"; }
bench_prepare

# A paired device: /health carries the device name, install id and workspace.
write_paired_config
start_daemon() {
  HOME="$work/home" XDG_CONFIG_HOME="$work/config" "$1" --headless &
  daemon_pid=$!
  for _ in $(seq 50); do
    curl -s -o /dev/null "http://127.0.0.1:$daemon_port/health" && return 0
    sleep 0.1
  done
  echo "bench: $1 did not answer" >&2
  exit 1
}
stop_daemon() {
  kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true
  daemon_pid=""
}
start_daemon ./build/release/teskaron

# ---- nginx with the same answer as a static file ----
mkdir -p "$work/www" "$work/nginx-tmp"
curl -s "http://127.0.0.1:$daemon_port/health" >"$work/www/health"
size=$(wc -c <"$work/www/health")
chmod 755 "$work" "$work/www"  # nginx's workers run as an unprivileged user
chmod 644 "$work/www/health"
{ nginx_conf_head; cat <<CONF
  server {
    listen 127.0.0.1:$nginx_port;
    location / { root $work/www; default_type application/json; }
  }
}
CONF
} >"$work/nginx.conf"
"$nginx_bin" -c "$work/nginx.conf" -p "$work" &
nginx_pid=$!
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$nginx_port/health" && break
  sleep 0.1
done
nginx_size=$(curl -s "http://127.0.0.1:$nginx_port/health" | wc -c)
if ! curl -sf -o /dev/null "http://127.0.0.1:$nginx_port/health"; then
  echo "bench: nginx does not serve the file:" >&2
  cat "$work/nginx-error.log" >&2
  exit 1
fi
echo "bench: /health body $size bytes (daemon), $nginx_size bytes (nginx); ${duration}s per run, $rounds rounds; $(nproc) cores"

# ---- measurements ----
# Prints "requests_per_second p50_ms p99_ms". $2: extra wrk arguments.
measure() {
  # shellcheck disable=SC2086
  wrk -t2 -c64 -d"${duration}s" --latency $2 "http://127.0.0.1:$1/health" | awk '
    function ms(v) {
      if (v ~ /us$/) return substr(v, 1, length(v) - 2) / 1000;
      if (v ~ /ms$/) return substr(v, 1, length(v) - 2) + 0;
      if (v ~ /s$/) return substr(v, 1, length(v) - 1) * 1000;
      return v + 0;
    }
    $1 == "50%" { p50 = ms($2) }
    $1 == "99%" { p99 = ms($2) }
    $1 == "Requests/sec:" { rps = $2 }
    /Non-2xx/ { bad = 1 }
    END { if (bad) print "bench: non-2xx answers!" > "/dev/stderr"; printf "%.0f %.3f %.3f\n", rps, p50, p99 }'
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The subjects: this build, nginx, and the baseline build when given.
subjects=(daemon nginx)
[ -n "${TESKARON_BASELINE_BIN:-}" ] && subjects+=(baseline)
declare -A results
rss=""
for mode in keepalive close; do
  extra=""
  [ "$mode" = close ] && extra="-H Connection:close"
  for i in $(seq "$rounds"); do
    for subject in "${subjects[@]}"; do
      port=$daemon_port
      case "$subject" in
        nginx) port=$nginx_port ;;
        baseline) stop_daemon; start_daemon "$TESKARON_BASELINE_BIN" ;;
      esac
      read -r r a b < <(measure "$port" "$extra")
      results[$mode,$subject,rps]+="$r "; results[$mode,$subject,p50]+="$a "; results[$mode,$subject,p99]+="$b "
      printf '%-9s round %d %-8s: %8s req/s  p50 %7s ms  p99 %7s ms\n' "$mode" "$i" "$subject" "$r" "$a" "$b"
      if [ "$subject" = daemon ] && [ "$mode" = keepalive ] && [ "$i" = "$rounds" ]; then
        rss=$(awk '/^VmRSS/ { print $2, $3 }' "/proc/$daemon_pid/status")
      fi
      if [ "$subject" = baseline ]; then stop_daemon; start_daemon ./build/release/teskaron; fi
    done
  done
done

echo
for mode in keepalive close; do
  label="keep-alive"
  [ "$mode" = close ] && label="new connection per request"
  echo "$label:"
  for subject in "${subjects[@]}"; do
    # shellcheck disable=SC2086
    printf '  median %-8s: %8s req/s  p50 %7s ms  p99 %7s ms\n' "$subject" \
      "$(median ${results[$mode,$subject,rps]})" "$(median ${results[$mode,$subject,p50]})" \
      "$(median ${results[$mode,$subject,p99]})"
  done
  # shellcheck disable=SC2086
  awk -v dr="$(median ${results[$mode,daemon,rps]})" -v nr="$(median ${results[$mode,nginx,rps]})" \
      -v dp="$(median ${results[$mode,daemon,p99]})" -v np="$(median ${results[$mode,nginx,p99]})" 'BEGIN {
    printf "  ratio daemon/nginx: requests/s %.2fx, p99 %.2fx\n", dr / nr, dp / np }'
  if [ -n "${TESKARON_BASELINE_BIN:-}" ]; then
    # shellcheck disable=SC2086
    awk -v dr="$(median ${results[$mode,daemon,rps]})" -v br="$(median ${results[$mode,baseline,rps]})" 'BEGIN {
      printf "  ratio daemon/baseline: requests/s %.2fx\n", dr / br }'
  fi
done
echo "daemon resident memory after the keep-alive runs: $rss"

# ---- memory after a burst: a fresh daemon idle, then one keep-alive and one
# new-connection run, right after them and 10 s later (the baseline too when given) ----
echo
for subject in daemon ${TESKARON_BASELINE_BIN:+baseline}; do
  program="${TESKARON_BENCH_BIN:-./build/release/teskaron}"
  [ "$subject" = baseline ] && program="$TESKARON_BASELINE_BIN"
  stop_daemon
  start_daemon "$program"
  sleep 1
  idle_kb=$(rss_kb "$daemon_pid")
  measure "$daemon_port" "" >/dev/null
  measure "$daemon_port" "-H Connection:close" >/dev/null
  memory_after_burst "$subject" "$daemon_pid" "$idle_kb"
done
