# Sourced by the benchmark scripts: the tools they share and their common preamble. The
# programs they drive (wrk, nginx, curl, and those a script names in $bench_tools
# beforehand) come from `scripts/setup --bench`; a missing one stops the benchmark here.
missing=()
for tool in wrk curl ${bench_tools[@]+"${bench_tools[@]}"}; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
command -v nginx >/dev/null 2>&1 || [ -x /usr/sbin/nginx ] || missing+=(nginx)
if [ ${#missing[@]} -gt 0 ]; then
  echo "bench: ${missing[*]} missing; install what the benchmarks need with: scripts/setup --bench" >&2
  exit 1
fi
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

# The preamble of a benchmark of the program: the program ($program: TESKARON_BENCH_BIN, else
# the release build, built now with any further targets named), its loopback port
# ($daemon_port: TESKARON_BENCH_PORT, else 8791) and the other ports named in
# $bench_ports free, and a work folder ($work) that goes at exit together with the daemon
# ($daemon_pid) and whatever the script's bench_cleanup_more ends. A build with
# TESKARON_TEST_PORT on may so be measured on another port while 8791 is taken:
# TESKARON_BENCH_BIN=<that build's program> TESKARON_BENCH_PORT=<port>.
bench_prepare() {  # [further build targets...]
  daemon_port="${TESKARON_BENCH_PORT:-8791}"
  program="${TESKARON_BENCH_BIN:-./build/release/teskaron}"
  if [ -z "${TESKARON_BENCH_BIN:-}" ] || [ $# -gt 0 ]; then
    echo "bench: building the release daemon${1:+ and $*}"
    local targets=("$@")
    [ -z "${TESKARON_BENCH_BIN:-}" ] && targets=(teskaron "${targets[@]+"${targets[@]}"}")
    ./scripts/build release -j2 --target "${targets[@]}" >/dev/null
  fi
  require_free_ports "$daemon_port" ${bench_ports[@]+"${bench_ports[@]}"}
  work=$(mktemp -d)
  daemon_pid=""
  trap bench_cleanup EXIT
}

# Ends a process the benchmark started (when one is named) and waits for it.
stop_process() {
  [ -n "${1:-}" ] && kill "$1" 2>/dev/null && wait "$1" 2>/dev/null || true
}

bench_cleanup() {
  declare -F bench_cleanup_more >/dev/null && bench_cleanup_more
  stop_process "$daemon_pid"
  rm -rf "$work"
}

# Fails when something already answers on one of the given loopback ports.
require_free_ports() {
  for port in "$@"; do
    if curl -s -o /dev/null --max-time 1 "http://127.0.0.1:$port/"; then
      echo "bench: port $port is in use; stop whatever listens there first" >&2
      exit 1
    fi
  done
}

# Writes the configuration of a paired device under $work (HOME in $work/home,
# XDG_CONFIG_HOME in $work/config) for a daemon started with those two variables.
write_paired_config() {
  mkdir -p "$work/config/app.teskaron.desktop" "$work/home"
  cat >"$work/config/app.teskaron.desktop/daemon.json" <<'JSON'
{
  "device_name": "Bench Mac",
  "install_id": "inst-00112233445566778899aabbccddeeff",
  "default_workspace_id": "6f1c2b8e-4a1d-4c2e-9b7a-1234567890ab",
  "tokens": {
    "6f1c2b8e-4a1d-4c2e-9b7a-1234567890ab": "tsk_bench"
  },
  "folder_tokens": {},
  "workspace_names": {
    "6f1c2b8e-4a1d-4c2e-9b7a-1234567890ab": "Bench"
  },
  "pending_folder_keys": [],
  "pending_agent_choices": {}
}
JSON
}

# The start of an nginx configuration for one foreground worker under $work, with the
# http block left open for the caller's upstreams and servers.
nginx_conf_head() {
  cat <<CONF
worker_processes 1;
daemon off;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 10000000;
  keepalive_timeout 65;
  client_body_temp_path $work/nginx-tmp;
  proxy_temp_path $work/nginx-tmp;
  fastcgi_temp_path $work/nginx-tmp;
  uwsgi_temp_path $work/nginx-tmp;
  scgi_temp_path $work/nginx-tmp;
CONF
}

# The tuned nginx relay of the benchmarks, inside an http block: an upstream keep-alive pool
# (HTTP/1.1) to 127.0.0.1:<upstream port>, unbuffered answers with a 64 KiB buffer, served
# on 127.0.0.1:<listen port>.
nginx_tuned_relay_conf() {  # upstream-port listen-port
  cat <<CONF
  upstream relay_pool {
    server 127.0.0.1:$1;
    keepalive 64;
    keepalive_requests 10000000;
  }
  server {
    listen 127.0.0.1:$2;
    location / {
      proxy_pass http://relay_pool;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_buffer_size 64k;
      proxy_buffers 4 64k;  # unused without buffering, but nginx checks their sizes
      proxy_busy_buffers_size 128k;
    }
  }
CONF
}

# Starts bench/relay_upstream (built) with the given arguments, its output in
# $work/upstream.out; sets $upstream_pid and $upstream_port.
start_relay_upstream() {  # arguments of relay_upstream...
  ./build/release/bench/relay_upstream "$@" >"$work/upstream.out" &
  upstream_pid=$!
  for _ in $(seq 50); do
    [ -s "$work/upstream.out" ] && break
    sleep 0.1
  done
  upstream_port=$(awk '$1 == "port" { print $2 }' "$work/upstream.out")
  [ -n "$upstream_port" ] || { echo "bench: the upstream did not start" >&2; exit 1; }
}

# wrk's script for the small JSON POSTs of an MCP client, as $work/post.lua.
write_post_script() {
  cat >"$work/post.lua" <<'LUA'
wrk.method = "POST"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"ping","arguments":{}}}'
wrk.headers["Content-Type"] = "application/json"
wrk.headers["Accept"] = "application/json, text/event-stream"
LUA
}

# Resident memory of a process in KiB.
rss_kb() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# CPU time of a process, every thread, in clock ticks (utime + stime of /proc/<pid>/stat).
cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }

# memory_after_burst <label> <pid> <idle KiB, taken before the burst>: the resident memory
# now (the burst has just ended) and 10 s later, against the goal of at most twice idle.
memory_after_burst() {
  local label="$1" pid="$2" idle="$3" after later
  after=$(rss_kb "$pid")
  sleep 10
  later=$(rss_kb "$pid")
  awk -v l="$label" -v i="$idle" -v a="$after" -v t="$later" 'BEGIN {
    printf "%s resident memory: idle %.1f MB, right after the burst %.1f MB, 10 s later %.1f MB (%.2fx idle; goal <= 2x: %s)\n",
      l, i / 1024, a / 1024, t / 1024, t / i, (t <= 2 * i ? "met" : "NOT met") }'
}
