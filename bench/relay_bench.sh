#!/usr/bin/env bash
# MCP relay: one upstream MCP endpoint on loopback (bench/relay_upstream.cpp) reached four
# ways in the same run, alternating, several rounds, medians:
#   direct        the upstream itself
#   nginx         nginx reverse proxy, proxy_buffering off, default buffers, no upstream
#                 keep-alive (HTTP/1.0 to the upstream, as nginx does by default)
#   nginx-tuned   nginx with proxy_buffering off, a 64 KiB proxy buffer and an upstream
#                 keep-alive pool (HTTP/1.1)
#   daemon        the release `teskaron --headless` relaying /mcp (paired temp config,
#                 TESKARON_MCP_REMOTE pointing at the upstream)
# Figures: (a) throughput of a 256 MiB response (GB/s, bench/relay_client.cpp): one
# transfer to warm the way up, then the median of five (one transfer lasts about 0.1 s and
# strays by a fifth from the next on a shared machine), and the CPU time the proxy spent
# per transfer (every thread of it, /proc/<pid>/stat);
# (b) requests/s of small JSON POSTs with wrk, 2 threads, 32 keep-alive connections, and
# the CPU time the proxy spent per request (every thread of it, /proc/<pid>/stat): steadier
# than requests/s where wrk, the upstream and the proxy share the cores;
# (c) latency of server-sent events (one every 10 ms carrying its steady-clock send
# time): median and p99 of arrival minus send, and what each way adds to direct.
#   baseline    with TESKARON_BASELINE_BIN set: that (older) release binary, measured the
#               same way in the same rounds; it takes the daemon's port in turns
# Prints the ratios to direct and to both nginx variants, the number of upstream
# connections each way opened (counted by the upstream), the daemon's resident memory
# afterwards and which goals are met. Then the daemon's thread count (/proc/<pid>/status
# Threads) and resident memory while 1000 idle keep-alive connections are held, and while
# 200 event streams are open (bench/relay_client.cpp hold; the upstream keeps them silent),
# for the daemon and the baseline.
# Last, the side-by-side runs: how far apart the daemon and nginx-tuned are, set against how
# far apart nginx-tuned is from itself on this machine. Each of [side-by-side runs] runs
# three adjacent measurements, nginx-tuned in the middle and the daemon and nginx-tuned
# again on either side (the side alternating), for the small POSTs and for the events; it
# prints the daemon's and the repeat's figures against the middle one: the median, the
# range, and in how many runs the daemon was at least as good. A repeat of the same proxy
# that strays as far as the daemon does tells that the difference is the machine's; so does
# a sign test's p that is not small (printed beside each of these lines).
# Then [paired runs]: an event stream through the daemon and one through nginx-tuned
# read at the same time by one client, the second opened 5 ms after the first (the daemon's
# first in odd runs), so that their events take turns and meet the same moments of the
# machine; each run also pairs nginx-tuned with itself, the figures taken from the
# daemon's slot, which shows what the pairing alone tells apart. The event goals against
# nginx-tuned are these paired ones: the paired difference daemon - nginx-tuned (median of
# the runs), of the medians and of the p99s, within nginx-tuned's own spread from itself
# (the noise floor: the median size of its difference with itself in the same runs). The
# unpaired comparisons of the events' medians ((c) above) are figures, not goals: run
# one after the other, they differ by more than the proxies do.
#
# Every process of the run (the client, the upstream, nginx, the daemon, wrk) runs on the
# cores given with --cores (a taskset list such as 0-3 or 2,4,6,8); without it, on a
# machine of eight cores or more, on four of them, and on a smaller one on all. The cores
# used are printed.
#
# Usage: bench/relay_bench.sh [--cores LIST] [seconds per wrk run (default 3)] [rounds (default 3)]
#                             [events per stream (default 300)] [side-by-side runs (default 8; 0: none)]
#                             [paired runs (default 16; 0: none)]
# Environment: TESKARON_BASELINE_BIN=<release teskaron of an earlier build> (optional).
# Needs port 8791 free. Installs nginx and wrk (Debian packages) when missing.
set -euo pipefail
cd "$(dirname "$0")/.."

cores=""
positional=()
while [ $# -gt 0 ]; do
  case $1 in
    --cores) [ $# -ge 2 ] || { echo "bench: --cores needs a list of cores" >&2; exit 2; }; cores=$2; shift 2 ;;
    --cores=*) cores=${1#--cores=}; shift ;;
    *) positional+=("$1"); shift ;;
  esac
done
set -- ${positional[@]+"${positional[@]}"}

# The cores this process may use now, one a line.
allowed_cores() {
  taskset -pc $$ | sed 's/.*: *//' | tr ',' '\n' | awk -F- '{ if (NF == 2) for (c = $1; c <= $2; c++) print c; else print $1 }'
}
all_cores=$(allowed_cores | wc -l)
if [ -z "$cores" ] && [ "$all_cores" -ge 8 ]; then
  # Four of them, away from the first (where the system's interrupts and housekeeping
  # mostly land).
  cores=$(allowed_cores | tail -4 | paste -sd, -)
fi
if [ -n "$cores" ]; then
  # Pinned here, before anything starts: every process of the run inherits it.
  taskset -pc "$cores" $$ >/dev/null || { echo "bench: cannot run on cores $cores" >&2; exit 2; }
fi
echo "bench: cores used: $(taskset -pc $$ | sed 's/.*: *//') ($(allowed_cores | wc -l) of the $all_cores this run may use)"

duration="${1:-3}"
rounds="${2:-3}"
events="${3:-300}"
side_runs="${4:-8}"
paired_runs="${5:-16}"
bulk_bytes=$((256 * 1024 * 1024))
daemon_port=8791
nginx_port=18792
tuned_port=18793

# ---- tools ----
. bench/tools.sh

# ---- programs ----
echo "bench: building the release daemon and the benchmark's upstream and client"
./scripts/build release -j2 --target teskaron relay_upstream relay_client >/dev/null
client_bin=./build/release/bench/relay_client

require_free_ports "$daemon_port" "$nginx_port" "$tuned_port"

work=$(mktemp -d)
upstream_pid=""
daemon_pid=""
nginx_pid=""
stop_pid() {
  [ -n "$1" ] && kill "$1" 2>/dev/null && wait "$1" 2>/dev/null || true
}
cleanup() {
  stop_pid "$daemon_pid"
  stop_pid "$nginx_pid"
  stop_pid "$upstream_pid"
  rm -rf "$work"
}
trap cleanup EXIT

wait_listening() {  # url
  for _ in $(seq 50); do
    curl -s -o /dev/null "$1" && return 0
    sleep 0.1
  done
  return 1
}

# ---- the upstream ----
start_relay_upstream --bulk-bytes "$bulk_bytes" --events "$events" --event-interval-ms 10
upstream_connections() {
  curl -sf "http://127.0.0.1:$upstream_port/stats" | sed -n 's/.*"mcp_connections": *\([0-9]*\).*/\1/p'
}

# ---- the daemon: a paired device relaying to the upstream ----
write_paired_config
baseline_bin="${TESKARON_BASELINE_BIN:-}"
declare -A bin_of=([daemon]=./build/release/teskaron [baseline]="$baseline_bin")
running_way=""
# Runs `way`'s binary (daemon or baseline) on the daemon port, stopping the other one.
use_daemon() {  # way
  [ "$running_way" = "$1" ] && return 0
  stop_pid "$daemon_pid"
  HOME="$work/home" XDG_CONFIG_HOME="$work/config" \
    TESKARON_MCP_REMOTE="http://127.0.0.1:$upstream_port/mcp" \
    "${bin_of[$1]}" --headless 2>>"$work/daemon.log" &
  daemon_pid=$!
  running_way=$1
  wait_listening "http://127.0.0.1:$daemon_port/health" || {
    echo "bench: $1 did not start:" >&2
    cat "$work/daemon.log" >&2
    exit 1
  }
}
use_daemon daemon
sleep 1
daemon_idle_kb=$(rss_kb "$daemon_pid")  # before any burst (memory after a burst, below)

# ---- nginx: both proxy variants in one process ----
mkdir -p "$work/nginx-tmp"
{ nginx_conf_head; nginx_tuned_relay_conf "$upstream_port" "$tuned_port"; cat <<CONF
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      proxy_pass http://127.0.0.1:$upstream_port;
      proxy_buffering off;
    }
  }
}
CONF
} >"$work/nginx.conf"
"$nginx_bin" -c "$work/nginx.conf" -p "$work" 2>>"$work/nginx-error.log" &
nginx_pid=$!

ways=(direct nginx nginx-tuned daemon)
[ -n "$baseline_bin" ] && ways+=(baseline)
declare -A port_of=([direct]="$upstream_port" [nginx]="$nginx_port" [nginx-tuned]="$tuned_port"
                    [daemon]="$daemon_port" [baseline]="$daemon_port")

# Every way must answer a small POST before anything is measured.
for way in "${ways[@]}"; do
  case $way in daemon|baseline) use_daemon "$way" ;; esac
  url="http://127.0.0.1:${port_of[$way]}/mcp"
  wait_listening "$url" || true
  answer=$(curl -s -X POST -H 'Content-Type: application/json' -d '{"jsonrpc":"2.0","id":1}' "$url" || true)
  if [[ "$answer" != *'"jsonrpc":"2.0"'* ]]; then
    echo "bench: $way does not relay /mcp (answer: $answer)" >&2
    cat "$work/daemon.log" "$work/nginx-error.log" >&2 || true
    exit 1
  fi
done

write_post_script

echo "bench: upstream on port $upstream_port; ${bulk_bytes}-byte body, wrk ${duration}s with 32 connections," \
  "$events events every 10 ms; $rounds rounds; cores $(taskset -pc $$ | sed 's/.*: *//')"

# ---- measurements ----
median() { printf '%s\n' $@ | sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
bulk_transfers=5
measure_bulk() {  # port -> GB/s (median of bulk_transfers, after one not counted)
  local i figure figures=""
  for i in $(seq 0 "$bulk_transfers"); do
    figure=$("$client_bin" bulk "$1" "$bulk_bytes" | awk '{ printf "%.3f\n", $1 / $2 / 1e9 }')
    [ -n "$figure" ] || return 0
    ((i == 0)) || figures+="$figure "
  done
  median $figures
}
measure_posts() {  # port -> "requests/s requests"
  wrk -t2 -c32 -d"${duration}s" -s "$work/post.lua" "http://127.0.0.1:$1/mcp" | awk '
    $1 == "Requests/sec:" { rps = $2 }
    $2 == "requests" && $3 == "in" { requests = $1 }
    /Non-2xx|Socket errors/ { bad = $0 }
    END { if (bad) print "bench: wrk: " bad > "/dev/stderr"; printf "%.0f %d\n", rps, requests }'
}
measure_events() {  # port -> "median_us p99_us"
  "$client_bin" events "$1" "$events" | awk '{ print $2, $3 }'
}

declare -A bulk bulk_cpu posts post_cpu ev_med ev_p99 conns
for way in "${ways[@]}"; do
  for kind in bulk posts events; do conns[$way,$kind]=0; done
done
result=""
# The proxy's CPU time in the last run: per request of a small-POST run (us), per
# transfer of a bulk run (ms, the warm-up transfer included).
proxy_cpu=""
clock_ticks=$(getconf CLK_TCK)
# The process that relays for a way (every thread of it counts): the daemon, or nginx's
# one worker, which serves both nginx variants; none for direct.
proxy_pid() {  # way
  case $1 in
    daemon|baseline) echo "$daemon_pid" ;;
    nginx|nginx-tuned) pgrep -P "$nginx_pid" | head -1 ;;
  esac
}
# Runs measure_<kind> against a way; adds the upstream connections it opened to conns.
run_counted() {  # way kind
  local way=$1 kind=$2 before after pid="" ticks=0 requests
  case $way in daemon|baseline) use_daemon "$way" ;; esac
  before=$(upstream_connections)
  if [ "$kind" != events ]; then
    pid=$(proxy_pid "$way")
    [ -n "$pid" ] && ticks=$(cpu_ticks "$pid")
  fi
  result=$("measure_$kind" "${port_of[$way]}")
  after=$(upstream_connections)
  [ -n "$result" ] || { echo "bench: no $kind figure for $way" >&2; exit 1; }
  proxy_cpu=""
  if [ "$kind" = posts ]; then
    read -r result requests <<<"$result"
    [ -n "$pid" ] && ((requests > 0)) && proxy_cpu=$(awk -v t=$(($(cpu_ticks "$pid") - ticks)) \
      -v hz="$clock_ticks" -v n="$requests" 'BEGIN { printf "%.2f", t * 1e6 / hz / n }')
  elif [ "$kind" = bulk ] && [ -n "$pid" ]; then
    proxy_cpu=$(awk -v t=$(($(cpu_ticks "$pid") - ticks)) -v hz="$clock_ticks" -v n=$((bulk_transfers + 1)) \
      'BEGIN { printf "%.0f", t * 1e3 / hz / n }')
  fi
  conns[$way,$kind]=$((conns[$way,$kind] + after - before))
}

for round in $(seq "$rounds"); do
  # Rotate the order each round so that no way always runs first or last.
  order=()
  for i in "${!ways[@]}"; do order+=("${ways[$(((i + round - 1) % ${#ways[@]}))]}"); done
  for way in "${order[@]}"; do
    run_counted "$way" bulk
    bulk[$way]+="$result "
    bulk_cpu[$way]+="$proxy_cpu "
    printf 'round %d %-11s throughput %7s GB/s  %5s ms of the proxy'"'"'s CPU per transfer\n' "$round" "$way" \
      "$result" "${proxy_cpu:--}"
  done
  for way in "${order[@]}"; do
    run_counted "$way" posts
    posts[$way]+="$result "
    post_cpu[$way]+="$proxy_cpu "
    printf 'round %d %-11s small POSTs %7s req/s  %6s us of the proxy'"'"'s CPU per request\n' "$round" "$way" \
      "$result" "${proxy_cpu:--}"
  done
  for way in "${order[@]}"; do
    run_counted "$way" events
    read -r m p <<<"$result"
    ev_med[$way]+="$m "
    ev_p99[$way]+="$p "
    printf 'round %d %-11s events     median %7s us  p99 %7s us\n' "$round" "$way" "$m" "$p"
  done
done

declare -A m_bulk m_posts m_med m_p99
for way in "${ways[@]}"; do
  m_bulk[$way]=$(median ${bulk[$way]})
  m_posts[$way]=$(median ${posts[$way]})
  m_med[$way]=$(median ${ev_med[$way]})
  m_p99[$way]=$(median ${ev_p99[$way]})
done

# ---- side by side: the daemon and nginx-tuned next to each other, and nginx-tuned next to
# itself, in the same moments ----
side_posts=""   # per run: daemon/middle again/middle
side_events=""  # per run: daemon-middle again-middle (median, then p99; us)
declare -A way_of_slot=([daemon]=daemon [middle]=nginx-tuned [again]=nginx-tuned)
for run in $(seq "$side_runs"); do
  if ((run % 2)); then order=(daemon middle again); else order=(again middle daemon); fi
  declare -A q=() em=() ep=()
  for slot in "${order[@]}"; do
    run_counted "${way_of_slot[$slot]}" posts
    q[$slot]=$result
  done
  for slot in "${order[@]}"; do
    run_counted "${way_of_slot[$slot]}" events
    read -r m p <<<"$result"
    em[$slot]=$m
    ep[$slot]=$p
  done
  printf 'side by side %d: small POSTs daemon %s, nginx-tuned %s and %s req/s; events daemon %s/%s, nginx-tuned %s/%s and %s/%s us (median/p99)\n' \
    "$run" "${q[daemon]}" "${q[middle]}" "${q[again]}" "${em[daemon]}" "${ep[daemon]}" \
    "${em[middle]}" "${ep[middle]}" "${em[again]}" "${ep[again]}"
  side_posts+="$(awk -v d="${q[daemon]}" -v m="${q[middle]}" -v a="${q[again]}" 'BEGIN { printf "%.4f %.4f", d / m, a / m }')"$'\n'
  side_events+="$(awk -v dm="${em[daemon]}" -v mm="${em[middle]}" -v am="${em[again]}" \
    -v dp="${ep[daemon]}" -v mp="${ep[middle]}" -v ap="${ep[again]}" \
    'BEGIN { printf "%.1f %.1f %.1f %.1f", dm - mm, am - mm, dp - mp, ap - mp }')"$'\n'
done

# ---- paired: event streams through the daemon and nginx-tuned read at the same time, their
# events taking turns half an interval apart, so that both meet the same moments of the
# machine; and nginx-tuned paired with itself, which shows what pairing alone gives ----
paired_rows=""  # per run: daemon-other median, p99; the same slot of the control, median, p99
use_daemon daemon
for run in $(seq "$paired_runs"); do
  # The daemon's stream opens first in odd runs and second in even ones; the control's
  # figures are taken from the same slot.
  if ((run % 2)); then slot=1 names=(daemon nginx-tuned); else slot=2 names=(nginx-tuned daemon); fi
  ports=("${port_of[${names[0]}]}" "${port_of[${names[1]}]}")
  read -r _ m1 p1 m2 p2 <<<"$("$client_bin" paired "${ports[0]}" "${ports[1]}" "$events" 5)"
  read -r _ c1 q1 c2 q2 <<<"$("$client_bin" paired "$tuned_port" "$tuned_port" "$events" 5)"
  printf 'paired %d: events %s %s/%s and %s %s/%s us; nginx-tuned with itself %s/%s and %s/%s us (median/p99)\n' \
    "$run" "${names[0]}" "$m1" "$p1" "${names[1]}" "$m2" "$p2" "$c1" "$q1" "$c2" "$q2"
  # The daemon's slot minus the other, for the pair and for the control.
  row=$(awk -v s="$slot" -v m1="$m1" -v m2="$m2" -v p1="$p1" -v p2="$p2" -v c1="$c1" -v c2="$c2" -v q1="$q1" \
    -v q2="$q2" 'BEGIN { k = (s == 1) ? 1 : -1;
      printf "%.1f %.1f %.1f %.1f", k * (m1 - m2), k * (p1 - p2), k * (c1 - c2), k * (q1 - q2) }')
  paired_rows+="$row"$'\n'
done

# ---- report ----
echo
echo "medians of $rounds rounds"
ratio_table() {  # title unit values...(direct nginx tuned daemon)
  awk -v title="$1" -v unit="$2" -v d="$3" -v n="$4" -v t="$5" -v r="$6" 'BEGIN {
    split("direct nginx nginx-tuned daemon", name, " "); v[1] = d; v[2] = n; v[3] = t; v[4] = r;
    printf "%s\n  %-11s %12s %10s %10s %12s\n", title, "way", unit, "x direct", "x nginx", "x nginx-tuned";
    for (i = 1; i <= 4; i++)
      printf "  %-11s %12s %9.2fx %9.2fx %11.2fx\n", name[i], v[i], v[i] / d, v[i] / n, v[i] / t }'
}
# The medians of the rounds' CPU figures (name: an array of them) of the ways that have one,
# and the daemon's against nginx-tuned's and the baseline's.
cpu_line() {  # name unit
  local -n of=$1
  local way figures=""
  for way in "${ways[@]}"; do
    [ -n "${of[$way]// /}" ] && figures+="${figures:+, }$way $(median ${of[$way]})"
  done
  figures+=" (daemon / nginx-tuned $(awk -v d="$(median ${of[daemon]})" -v t="$(median ${of[nginx-tuned]})" \
    'BEGIN { printf "%.2fx", d / t }')"
  [ -n "${of[baseline]:-}" ] && figures+=", / baseline $(awk -v d="$(median ${of[daemon]})" \
    -v b="$(median ${of[baseline]})" 'BEGIN { printf "%.2fx", d / b }')"
  echo "  the proxy's CPU time per $2 (every thread; median of the rounds): $figures)"
}
ratio_table "(a) throughput of a 256 MiB response" "GB/s" \
  "${m_bulk[direct]}" "${m_bulk[nginx]}" "${m_bulk[nginx-tuned]}" "${m_bulk[daemon]}"
cpu_line bulk_cpu "transfer, ms"
ratio_table "(b) small JSON POSTs, 32 connections" "req/s" \
  "${m_posts[direct]}" "${m_posts[nginx]}" "${m_posts[nginx-tuned]}" "${m_posts[daemon]}"
cpu_line post_cpu "request, us"
echo "  daemon / nginx-tuned in each round:" \
  "$(paste -d' ' <(printf '%s\n' ${posts[daemon]}) <(printf '%s\n' ${posts[nginx-tuned]}) |
     awk '{ printf "%.2f ", $1 / $2 }')"
awk -v dm="${m_med[direct]}" -v dp="${m_p99[direct]}" \
    -v nm="${m_med[nginx]}" -v np="${m_p99[nginx]}" \
    -v tm="${m_med[nginx-tuned]}" -v tp="${m_p99[nginx-tuned]}" \
    -v rm="${m_med[daemon]}" -v rp="${m_p99[daemon]}" 'BEGIN {
  split("direct nginx nginx-tuned daemon", name, " ");
  med[1] = dm; med[2] = nm; med[3] = tm; med[4] = rm; p99[1] = dp; p99[2] = np; p99[3] = tp; p99[4] = rp;
  print "(c) server-sent events, arrival minus send (us); added = minus direct";
  printf "  %-11s %9s %9s %12s %12s\n", "way", "median", "p99", "added med", "added p99";
  for (i = 1; i <= 4; i++)
    printf "  %-11s %9.1f %9.1f %12.1f %12.1f\n", name[i], med[i], p99[i], med[i] - dm, p99[i] - dp;
  am = rm - dm; ap = rp - dp;
  printf "  daemon added median vs nginx: %.1f us vs %.1f us; vs nginx-tuned: %.1f us\n", am, nm - dm, tm - dm;
  printf "  daemon added p99 vs nginx: %.1f us vs %.1f us; vs nginx-tuned: %.1f us\n", ap, np - dp, tp - dp }'

echo "upstream connections opened during the benchmark ($rounds rounds; counted by the upstream):"
printf '  %-11s %8s %8s %8s %8s\n' way bulk posts events total
for way in "${ways[@]}"; do
  printf '  %-11s %8s %8s %8s %8s\n' "$way" "${conns[$way,bulk]}" "${conns[$way,posts]}" \
    "${conns[$way,events]}" $((conns[$way,bulk] + conns[$way,posts] + conns[$way,events]))
done

# The side-by-side figures: column `col` of `rows`, as "median, range, runs at least as good",
# and the sign test's two-sided p: how likely runs that are better and worse (ties left out)
# split at least this unevenly if neither way were ahead. Small (say below 0.05): the
# difference is the proxies', not the machine's.
side_summary() {  # rows col better(ge|le) threshold format
  printf '%s' "$1" | awk -v c="$2" 'NF { print $c }' | sort -g |
    awk -v better="$3" -v t="$4" -v f="$5" '{
        v[++n] = $1; won += (better == "ge" ? $1 >= t : $1 <= t)
        if ($1 != t) { if ((better == "ge") == ($1 > t)) up++; else down++ } }
      END {
        med = (n % 2) ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2;
        m = up + down; k = (up < down) ? up : down; c = 1; tail = 0;
        for (i = 0; i <= k; i++) { tail += c; c = c * (m - i) / (i + 1) }
        p = (m > 0) ? 2 * tail / 2 ^ m : 1; if (p > 1) p = 1;
        printf "median " f ", range " f " to " f ", at least as good in %d of %d (better %d, worse %d; sign test p = %.2g)",
          med, v[1], v[n], won, n, up + 0, down + 0, p }'
}
if [ "$side_runs" -gt 0 ]; then
  echo "(d) side by side, $side_runs runs of three adjacent measurements around nginx-tuned:"
  echo "  small POSTs, daemon / nginx-tuned:              $(side_summary "$side_posts" 1 ge 1 '%.2fx')"
  echo "  small POSTs, nginx-tuned again / nginx-tuned:   $(side_summary "$side_posts" 2 ge 1 '%.2fx')"
  echo "  event median, daemon - nginx-tuned (us):        $(side_summary "$side_events" 1 le 0 '%.1f')"
  echo "  event median, nginx-tuned again - nginx-tuned:  $(side_summary "$side_events" 2 le 0 '%.1f')"
  echo "  event p99, daemon - nginx-tuned (us):           $(side_summary "$side_events" 3 le 0 '%.1f')"
  echo "  event p99, nginx-tuned again - nginx-tuned:     $(side_summary "$side_events" 4 le 0 '%.1f')"
fi

if [ "$paired_runs" -gt 0 ]; then
  echo "(e) paired, $paired_runs runs of two event streams read at the same time, events 5 ms apart:"
  echo "  event median, daemon - nginx-tuned (us):        $(side_summary "$paired_rows" 1 le 0 '%.1f')"
  echo "  event median, nginx-tuned - itself (us):        $(side_summary "$paired_rows" 3 le 0 '%.1f')"
  echo "  event p99, daemon - nginx-tuned (us):           $(side_summary "$paired_rows" 2 le 0 '%.1f')"
  echo "  event p99, nginx-tuned - itself (us):           $(side_summary "$paired_rows" 4 le 0 '%.1f')"
fi

if [ -n "$baseline_bin" ]; then
  awk -v db="${m_bulk[direct]}" -v rb="${m_bulk[daemon]}" -v bb="${m_bulk[baseline]}" \
      -v rq="${m_posts[daemon]}" -v bq="${m_posts[baseline]}" -v dm="${m_med[direct]}" -v dp="${m_p99[direct]}" \
      -v rm="${m_med[daemon]}" -v rp="${m_p99[daemon]}" -v bm="${m_med[baseline]}" -v bp="${m_p99[baseline]}" 'BEGIN {
    print "baseline (earlier build) against this daemon:";
    printf "  throughput  %8s GB/s vs %8s GB/s (%.2fx)\n", bb, rb, rb / bb;
    printf "  small POSTs %8s req/s vs %8s req/s (%.2fx)\n", bq, rq, rq / bq;
    printf "  added event latency median %.1f us vs %.1f us; p99 %.1f us vs %.1f us\n", bm - dm, rm - dm, bp - dp, rp - dp }'
fi

use_daemon daemon
echo "daemon resident memory after the run: $(awk '/^VmRSS/ { print $2, $3 }' "/proc/$daemon_pid/status")"

# ---- what connections cost: threads and resident memory while they are held ----
proc_figures() {  # -> "threads rss_kib"
  awk '/^Threads/ { t = $2 } /^VmRSS/ { r = $2 } END { print t, r }' "/proc/$daemon_pid/status"
}
hold_figures() {  # idle streams -> "served open refused threads rss_kib"
  local fifo="$work/hold.in" out="$work/hold.out" ready="" pid
  rm -f "$fifo" "$out"
  mkfifo "$fifo"
  "$client_bin" hold "$daemon_port" "$1" "$2" <"$fifo" >"$out" &
  pid=$!
  exec {hold_in}>"$fifo"
  for _ in $(seq 600); do
    ready=$(awk '$1 == "ready" { print $2, $3, $4 }' "$out" 2>/dev/null)
    [ -n "$ready" ] && break
    sleep 0.1
  done
  sleep 0.5
  local figures
  figures=$(proc_figures)
  exec {hold_in}>&-
  wait "$pid" 2>/dev/null || true
  sleep 0.5
  echo "${ready:-0 0 0} $figures"
}
# The daemon last: the memory after a burst (at the end) is read from this same process.
hold_ways=(daemon)
[ -n "$baseline_bin" ] && hold_ways=(baseline daemon)
echo "held connections (threads from /proc/<pid>/status, resident memory VmRSS):"
printf '  %-9s %-26s %8s %8s %8s %8s %10s\n' way held served streams refused threads "rss KiB"
declare -A held_threads
for way in "${hold_ways[@]}"; do
  use_daemon "$way"
  read -r t r <<<"$(proc_figures)"
  printf '  %-9s %-26s %8s %8s %8s %8s %10s\n' "$way" "none (after the run)" - - - "$t" "$r"
  read -r sv so rf t r <<<"$(hold_figures 1000 0)"
  printf '  %-9s %-26s %8s %8s %8s %8s %10s\n' "$way" "1000 idle keep-alive" "$sv" "$so" "$rf" "$t" "$r"
  held_threads[$way,idle]=$t
  read -r sv so rf t r <<<"$(hold_figures 0 200)"
  printf '  %-9s %-26s %8s %8s %8s %8s %10s\n' "$way" "200 open event streams" "$sv" "$so" "$rf" "$t" "$r"
  held_threads[$way,streams]=$t
done
use_daemon daemon

echo "goals:"
awk -v db="${m_bulk[direct]}" -v rb="${m_bulk[daemon]}" -v dq="${m_posts[direct]}" -v rq="${m_posts[daemon]}" \
    -v dm="${m_med[direct]}" -v dp="${m_p99[direct]}" -v rm="${m_med[daemon]}" -v rp="${m_p99[daemon]}" 'BEGIN {
  verdict = "met"; bad = "NOT met";
  x = rb / db; printf "  throughput %.2fx direct (goal >= 0.45x): %s\n", x, (x >= 0.45 ? verdict : bad);
  x = rq / dq; printf "  small requests %.2fx direct (goal >= 0.5x): %s\n", x, (x >= 0.5 ? verdict : bad);
  x = rm - dm; printf "  added event latency median %.1f us (goal <= 150 us): %s\n", x, (x <= 150 ? verdict : bad);
  x = rp - dp; printf "  added event latency p99 %.1f us (goal < 1000 us): %s\n", x, (x < 1000 ? verdict : bad) }'
awk -v tq="${m_posts[nginx-tuned]}" -v rq="${m_posts[daemon]}" -v dm="${m_med[direct]}" -v dp="${m_p99[direct]}" \
    -v tm="${m_med[nginx-tuned]}" -v tp="${m_p99[nginx-tuned]}" -v rm="${m_med[daemon]}" -v rp="${m_p99[daemon]}" \
    -v rb="${m_bulk[daemon]}" -v bb="${m_bulk[baseline]:-}" -v ti="${held_threads[daemon,idle]}" \
    -v ts="${held_threads[daemon,streams]}" 'BEGIN {
  verdict = "met"; bad = "NOT met";
  x = rq / tq; printf "  small requests %.2fx nginx-tuned (goal >= 1.0x): %s\n", x, (x >= 1 ? verdict : bad);
  # Run one after the other, these differ by more than the proxies do: figures only (the
  # event goals against nginx-tuned are the paired ones below).
  printf "  (figure) added event latency median %.1f us vs nginx-tuned %.1f us, unpaired\n", rm - dm, tm - dm;
  printf "  (figure) added event latency p99 %.1f us vs nginx-tuned %.1f us, unpaired\n", rp - dp, tp - dp;
  if (bb != "") printf "  throughput %.3f GB/s vs the baseline %.3f GB/s (goal not below): %s\n", rb, bb, (rb >= bb ? verdict : bad);
  printf "  threads with 1000 idle connections %d, with 200 streams %d (goal: no thread each, < 20): %s\n", ti, ts, (ti < 20 && ts < 20 ? verdict : bad) }'

if [ "$paired_runs" -gt 0 ]; then
  # The daemon's paired difference (median of the runs) against the noise floor: how far
  # nginx-tuned strays from itself in the same runs (the median of the sizes of its
  # differences). Being ahead by any amount meets the goal.
  paired_median=$(median $(printf '%s' "$paired_rows" | awk 'NF { print $1 }'))
  paired_p99=$(median $(printf '%s' "$paired_rows" | awk 'NF { print $2 }'))
  floor_median=$(median $(printf '%s' "$paired_rows" | awk 'NF { print ($3 < 0 ? -$3 : $3) }'))
  floor_p99=$(median $(printf '%s' "$paired_rows" | awk 'NF { print ($4 < 0 ? -$4 : $4) }'))
  awk -v m="$paired_median" -v p="$paired_p99" -v fm="$floor_median" -v fp="$floor_p99" -v n="$paired_runs" 'BEGIN {
    printf "  paired: event latency median, daemon - nginx-tuned %.1f us (median of %d runs; goal <= nginx-tuned'"'"'s spread from itself, %.1f us): %s\n", m, n, fm, (m <= fm ? "met" : "NOT met");
    printf "  paired: event latency p99, daemon - nginx-tuned %.1f us (median of %d runs; goal <= nginx-tuned'"'"'s spread from itself, %.1f us): %s\n", p, n, fp, (p <= fp ? "met" : "NOT met") }'
fi

# ---- memory after a burst: the daemon's resident memory idle before the benchmark, right
# after it and 10 s later ----
memory_after_burst daemon "$daemon_pid" "$daemon_idle_kb"
