#!/usr/bin/env bash
# Loopback API throughput: the headless daemon's /health against nginx serving a static
# JSON file of the same size, both measured with wrk (2 threads, 64 keep-alive
# connections) in the same run, alternating three times. Prints requests/s, p50/p99
# latency, the median ratio daemon/nginx and the daemon's resident memory afterwards.
#
# Usage: bench/http_bench.sh [seconds per run (default 10)] [rounds (default 3)]
# Needs port 8791 free. Installs nginx and wrk (Debian packages) when missing.
set -euo pipefail
cd "$(dirname "$0")/.."

duration="${1:-10}"
rounds="${2:-3}"
daemon_port=8791
nginx_port=18791

# ---- tools ----
. bench/tools.sh

# ---- the daemon ----
echo "bench: building the release daemon"
./scripts/build release --target teskaron >/dev/null

require_free_ports "$daemon_port"

work=$(mktemp -d)
daemon_pid=""
nginx_pid=""
cleanup() {
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null || true
  [ -n "$nginx_pid" ] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A paired device: /health carries the device name, install id and workspace.
write_paired_config
HOME="$work/home" XDG_CONFIG_HOME="$work/config" ./build/release/teskaron --headless &
daemon_pid=$!
for _ in $(seq 50); do
  curl -s -o /dev/null "http://127.0.0.1:$daemon_port/health" && break
  sleep 0.1
done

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
echo "bench: /health body $size bytes (daemon), $nginx_size bytes (nginx); ${duration}s per run, $rounds rounds"

# ---- measurements ----
# Prints "requests_per_second p50_ms p99_ms".
measure() {
  wrk -t2 -c64 -d"${duration}s" --latency "http://127.0.0.1:$1/health" | awk '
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

declare -a d_rps d_p50 d_p99 n_rps n_p50 n_p99
for i in $(seq "$rounds"); do
  read -r r a b < <(measure "$daemon_port")
  d_rps+=("$r"); d_p50+=("$a"); d_p99+=("$b")
  printf 'round %d daemon: %8s req/s  p50 %7s ms  p99 %7s ms\n' "$i" "$r" "$a" "$b"
  read -r r a b < <(measure "$nginx_port")
  n_rps+=("$r"); n_p50+=("$a"); n_p99+=("$b")
  printf 'round %d nginx:  %8s req/s  p50 %7s ms  p99 %7s ms\n' "$i" "$r" "$a" "$b"
done

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
md_rps=$(median "${d_rps[@]}"); md_p50=$(median "${d_p50[@]}"); md_p99=$(median "${d_p99[@]}")
mn_rps=$(median "${n_rps[@]}"); mn_p50=$(median "${n_p50[@]}"); mn_p99=$(median "${n_p99[@]}")
rss=$(awk '/^VmRSS/ { print $2, $3 }' "/proc/$daemon_pid/status")

echo
printf 'median daemon: %8s req/s  p50 %7s ms  p99 %7s ms\n' "$md_rps" "$md_p50" "$md_p99"
printf 'median nginx:  %8s req/s  p50 %7s ms  p99 %7s ms\n' "$mn_rps" "$mn_p50" "$mn_p99"
awk -v dr="$md_rps" -v nr="$mn_rps" -v dp="$md_p99" -v np="$mn_p99" 'BEGIN {
  rr = dr / nr; pr = dp / np;
  printf "ratio daemon/nginx: requests/s %.2fx (goal >= 0.5x), p99 %.2fx (goal <= 2x)\n", rr, pr }'
echo "daemon resident memory after the run: $rss"
