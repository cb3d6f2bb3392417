#!/usr/bin/env bash
# Desktop window start-up and idle cost, under a private X server (Xvfb), for this build
# and, when given, a previous build measured in the same run.
#
# 1. Start to the page's first paint: the program (fresh HOME each time, so every start
#    creates its configuration and loads the embedded pages) against a bare WebKitGTK
#    window of the same size loading the same page from web/ (bench/bare_webkit_window.c),
#    alternating, N cold starts each. Both print "page painted at <ms>" two animation
#    frames after the load; the time counts from just before the process is started.
#    Prints the medians and the ratio program/bare (goal <= 1.3). The bare window runs the
#    engine with its defaults; the program switches its DMA-BUF renderer off (README), which
#    makes its first paint the faster of the two under Xvfb.
# 2. Per build, one after the other (never side by side: PSS shares a library's pages
#    among every process that maps it, so a second program running would halve them):
#    a. started in the background (--background, paired), S seconds hidden: CPU time of
#       the program over the last S-40 seconds as a share of the wall time (goal < 0.1 %;
#       the whole process, every thread, from /proc/<pid>/stat), and the summed PSS of the
#       program and all its child processes (/proc/<pid>/smaps_rollup);
#    b. shown by a second launch: the time from the launch to the page's first paint
#       (goal <= 1.5x a cold start's), and the summed PSS with the window shown (the
#       window's own process, teskaron-window, is one of the children, and its records,
#       "page painted at" among them, go to the program's standard error);
#    c. closed (as a window manager's close button does) and left S seconds: CPU and
#       summed PSS as in a, the PSS also 45 s after the close. The goal is at most a
#       third of shown, for a and for c at 45 s;
#    d. restored by a second launch: the time to the page's first paint (goal <= 1.5x a
#       cold start's).
#    Both on a desktop with a tray host (a stand-in on a private session bus: the close
#    hides the window) and on one without (a bus with none: the close minimises it).
#    The cloud's built-in address does not resolve here, so the runner keeps retrying
#    (the case of a machine that cannot reach the gateway).
# Figures depend on what else maps the same libraries at the time (other programs using
# WebKitGTK lower every PSS): run it on an otherwise quiet machine.
#
# A longer idle time gives a finer CPU figure (the process total counts in 10 ms ticks).
# Usage: bench/window_bench.sh [starts (default 10)] [idle seconds (default 60)]
#                              [previous build folder]
# The previous build folder holds an older release build's `teskaron` (with its
# teskaron-gtk.so, and teskaron-window, beside it when that build has them). The program's loopback port 8791
# should be free (it still starts when it is not).
set -euo pipefail
cd "$(dirname "$0")/.."
starts="${1:-10}"
idle="${2:-60}"
previous_dir="${3:-}"
[ "$idle" -ge 50 ] || { echo "bench: at least 50 idle seconds (the page goes after 30)" >&2; exit 2; }

echo "bench: building the release program and the bare window"
./scripts/build release --target teskaron teskaron_gtk_module teskaron_window_host bare_webkit_window close_main_window \
  tray_host >/dev/null
program="$PWD/build/release/teskaron"
bare="$PWD/build/release/bench/bare_webkit_window"
closer="$PWD/build/release/bench/close_main_window"
tray_host="$PWD/build/release/bench/tray_host"
page="$PWD/web/index.html"
previous=""
if [ -n "$previous_dir" ]; then
  previous="$(cd "$previous_dir" && pwd)/teskaron"
  [ -x "$previous" ] || { echo "bench: no program in $previous_dir" >&2; exit 2; }
fi

source bench/private_display.sh
# A private session bus with a stand-in tray host on it, so that closing the window hides
# it, and another without one (the stock desktop's case: closing minimises the window).
bus_pid=$(dbus-daemon --session --fork --print-pid --address="unix:path=$work/bus" --nopidfile --nosyslog)
pids+=("$bus_pid")
plain_bus_pid=$(dbus-daemon --session --fork --print-pid --address="unix:path=$work/plain-bus" --nopidfile --nosyslog)
pids+=("$plain_bus_pid")
tray_bus="unix:path=$work/bus"
plain_bus="unix:path=$work/plain-bus"
export DBUS_SESSION_BUS_ADDRESS="$tray_bus"
exec 4< <("$tray_host")
pids+=("$!")
read -r ready <&4
[ "$ready" = ready ] || { echo "bench: the stand-in tray host did not start" >&2; exit 1; }

now_ms() { date +%s%3N; }

# Starts "$@" with a fresh HOME and XDG folders; prints the milliseconds from the start
# to the page's first paint, then stops it.
time_to_paint() {
  local run="$work/run.$RANDOM$RANDOM"
  mkdir -p "$run"/{home,config,runtime,data,cache}
  chmod 700 "$run/runtime"
  local log="$run/log"
  local start
  start=$(now_ms)
  HOME="$run/home" XDG_CONFIG_HOME="$run/config" XDG_RUNTIME_DIR="$run/runtime" XDG_DATA_HOME="$run/data" \
    XDG_CACHE_HOME="$run/cache" TESKARON_LOG=info "$@" 2>"$log" >/dev/null &
  local pid=$!
  pids+=("$pid")
  local painted=""
  for _ in $(seq 1 600); do
    painted=$(grep -oE 'page painted at [0-9]+' "$log" | grep -oE '[0-9]+$' || true)
    [ -n "$painted" ] && break
    sleep 0.05
  done
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  [ -n "$painted" ] || { echo "bench: no first paint from $1" >&2; cat "$log" >&2; exit 1; }
  echo $((painted - start))
}

median() { sort -n | awk '{a[NR]=$1} END {print (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2)}'; }

# One warm-up of each, so all find the libraries in the page cache.
time_to_paint "$program" >/dev/null
[ -n "$previous" ] && time_to_paint "$previous" >/dev/null
time_to_paint "$bare" "$page" >/dev/null
program_ms=()
previous_ms=()
bare_ms=()
for i in $(seq 1 "$starts"); do
  program_ms+=("$(time_to_paint "$program")")
  [ -n "$previous" ] && previous_ms+=("$(time_to_paint "$previous")")
  bare_ms+=("$(time_to_paint "$bare" "$page")")
done
p_med=$(printf '%s\n' "${program_ms[@]}" | median)
b_med=$(printf '%s\n' "${bare_ms[@]}" | median)
echo "first paint, $starts cold starts each (ms):"
echo "  teskaron:           ${program_ms[*]}  median $p_med"
if [ -n "$previous" ]; then
  o_med=$(printf '%s\n' "${previous_ms[@]}" | median)
  echo "  previous build:     ${previous_ms[*]}  median $o_med"
fi
echo "  bare WebKitGTK:     ${bare_ms[*]}  median $b_med"
awk -v p="$p_med" -v b="$b_med" 'BEGIN {printf "  ratio teskaron/bare: %.2f (goal <= 1.3)\n", p / b}'
[ -n "$previous" ] && awk -v p="$o_med" -v b="$b_med" 'BEGIN {printf "  ratio previous/bare: %.2f\n", p / b}'

# ---- hidden, shown, hidden again ----
# Memory of the program and every process under it (web content, network, ...): the sum
# of their proportional set sizes, in KiB. Processes that end while they are read count 0.
tree() { echo "$1"; for c in $(pgrep -P "$1" || true); do tree "$c"; done; }
pss_kib() {
  local sum=0 v
  for p in $(tree "$1"); do
    v=$(awk '/^Pss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || true)
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}
# The same with resident set sizes: unlike PSS it does not depend on what other programs
# map, but counts every shared page in full for each process.
rss_kib() {
  local sum=0 v
  for p in $(tree "$1"); do
    v=$(awk '/^Rss:/ {print $2}' "/proc/$p/smaps_rollup" 2>/dev/null || true)
    sum=$((sum + ${v:-0}))
  done
  echo "$sum"
}
processes() { for p in $(tree "$1"); do cat "/proc/$p/comm" 2>/dev/null; done | sort | uniq -c | awk '{print $2 " x" $1}' | paste -sd, -; }
ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
wait_until() { local ms=$(($1 - $(now_ms))); [ "$ms" -gt 0 ] && sleep "$(awk -v m="$ms" 'BEGIN {print m / 1000}')" || true; }
mib() { awk -v k="$1" 'BEGIN {printf "%.0f", k / 1024}'; }
cpu_share() { awk -v c="$1" -v t="$2" -v hz="$ticks" 'BEGIN {printf "%.3f", c * 100000 / hz / t}'; }

# Leaves the program `pid` hidden until `idle` seconds after `since` (ms) and sets
# hidden_cpu (percent of the wall time from 40 s on: the window's process ends at 30 s,
# earlier builds let go of the page then and trimmed the allocator 5 s later, one-off
# costs that are not idling) and hidden_pss (KiB) and hidden_procs.
# Each thread's CPU time in ns (from its schedstat), one "tid name ns" line each.
thread_times() {
  local t
  for t in /proc/"$1"/task/*; do
    local name
    name=$({ tr ' ' _ <"$t/comm"; } 2>/dev/null)  # a thread may end meanwhile
    [ "${t##*/}" = "$1" ] && name="main_thread"
    echo "${t##*/} $name $(cut -d' ' -f1 "$t/schedstat" 2>/dev/null)"
  done | sort
}
measure_hidden() {
  local pid=$1 since=$2 c0 c1 t0 t1 threads0
  wait_until $((since + 40000))
  c0=$(cpu_ticks "$pid"); t0=$(now_ms); threads0=$(thread_times "$pid")
  wait_until $((since + 45000))
  hidden_pss45=$(pss_kib "$pid")
  wait_until $((since + idle * 1000))
  c1=$(cpu_ticks "$pid"); t1=$(now_ms)
  # Where it went, to the nanosecond, for the threads that ran the whole time (threads that
  # came and went in between count only in the total above).
  hidden_threads=$(join <(echo "$threads0") <(thread_times "$pid") |
    awk '$5 > $3 {printf "%s %.1f ms\n", $2, ($5 - $3) / 1e6}' | sort -k2 -rn | head -4 | paste -sd, - | sed 's/,/, /g')
  hidden_cpu=$(cpu_share $((c1 - c0)) $((t1 - t0)))
  hidden_cpu_window=$(((t1 - t0) / 1000))
  hidden_pss=$(pss_kib "$pid")
  hidden_rss=$(rss_kib "$pid")
  hidden_procs=$(processes "$pid")
}

# One build: started hidden, shown, hidden again. Sets r_* for the summary.
# The time from a second launch of `bin` to a new first paint in the program's log `log`
# (empty when there is none within 30 s).
paint_after_launch() {
  local log=$1 painted_before started
  shift
  painted_before=$(grep -c 'page painted at' "$log" || true)
  started=$(now_ms)
  "$@" 2>/dev/null >/dev/null || true
  for _ in $(seq 1 600); do
    if [ "$(grep -c 'page painted at' "$log" || true)" -gt "$painted_before" ]; then
      echo $(($(grep -oE 'page painted at [0-9]+' "$log" | tail -1 | grep -oE '[0-9]+$') - started))
      return
    fi
    sleep 0.05
  done
}

measure_build() {
  local name=$1 bin=$2 cold=$3 bus=$4 desktop=$5 run="$work/idle.${1// /_}.${5// /_}"
  mkdir -p "$run"/{home,config/app.teskaron.desktop,runtime,data,cache}
  chmod 700 "$run/runtime"
  echo '{"install_id":"bench","default_workspace_id":"w","tokens":{"w":"tsk_bench"}}' \
    >"$run/config/app.teskaron.desktop/daemon.json"
  local idle_env=(env HOME="$run/home" XDG_CONFIG_HOME="$run/config" XDG_RUNTIME_DIR="$run/runtime"
    XDG_DATA_HOME="$run/data" XDG_CACHE_HOME="$run/cache" TESKARON_LOG=info DBUS_SESSION_BUS_ADDRESS="$bus")
  echo "$name, $desktop:"
  local launched pid
  launched=$(now_ms)
  "${idle_env[@]}" "$bin" --background 2>"$run/log" >/dev/null &
  pid=$!
  pids+=("$pid")
  measure_hidden "$pid" "$launched"
  r_start_cpu=$hidden_cpu r_start_pss=$hidden_pss
  echo "  started in the background, ${idle} s hidden:"
  echo "    CPU over the last $hidden_cpu_window s: $hidden_cpu % of the wall time (goal < 0.1 %)"
  echo "    busiest threads over that time: ${hidden_threads:-none}"
  echo "    program and its child processes, summed PSS: $(mib "$hidden_pss") MiB, RSS $(mib "$hidden_rss") MiB ($hidden_procs)"

  # A second launch hands over to the running program, which shows its window.
  echo "  shown by a second launch:"
  r_show_ms=$(paint_after_launch "$run/log" "${idle_env[@]}" "$bin")
  if [ -n "$r_show_ms" ]; then
    echo "    show to first paint: $r_show_ms ms (this build's cold start to first paint: $cold ms; goal <= 1.5x)"
  else
    echo "    show to first paint: no new paint (the page was kept, or it did not load)"
  fi
  sleep 5
  r_shown_pss=$(pss_kib "$pid")
  echo "    program and its child processes, summed PSS: $(mib "$r_shown_pss") MiB, RSS $(mib "$(rss_kib "$pid")") MiB ($(processes "$pid"))"

  local hidden_at
  # shellcheck disable=SC2046  # one pid a word
  "$closer" $(tree "$pid") || echo "    (no window to close)"
  hidden_at=$(now_ms)
  measure_hidden "$pid" "$hidden_at"
  r_again_cpu=$hidden_cpu r_again_pss=$hidden_pss45
  echo "  closed after being shown ($([ "$bus" = "$tray_bus" ] && echo hidden || echo minimised)), ${idle} s:"
  echo "    CPU over the last $hidden_cpu_window s: $hidden_cpu % of the wall time (goal < 0.1 %)"
  echo "    busiest threads over that time: ${hidden_threads:-none}"
  echo "    program and its child processes, summed PSS 45 s after the close: $(mib "$hidden_pss45") MiB (goal <= a third of shown)"
  echo "    the same at $idle s: $(mib "$hidden_pss") MiB, RSS $(mib "$hidden_rss") MiB ($hidden_procs)"

  # Back by a second launch, as the desktop's launcher or the tray's item would.
  echo "  restored by a second launch:"
  r_restore_ms=$(paint_after_launch "$run/log" "${idle_env[@]}" "$bin")
  if [ -n "$r_restore_ms" ]; then
    echo "    restore to first paint: $r_restore_ms ms (cold start: $cold ms; goal <= 1.5x)"
  else
    echo "    restore to first paint: no new paint (the page was kept, or it did not load)"
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
}

summary=()
summarize() {
  local name=$1 desktop=$2 cold=$3
  summary+=("$(awk -v n="$name" -v d="$desktop" -v sp="$r_start_pss" -v ap="$r_again_pss" -v sh="$r_shown_pss" \
    -v sc="$r_start_cpu" -v ac="$r_again_cpu" -v show="${r_show_ms:-0}" -v restore="${r_restore_ms:-0}" \
    -v cold="$cold" 'BEGIN {
      printf "  %-9s %-8s %6.0f %6.0f %6.0f   %5.2f %5.2f   %6.3f %6.3f   %5.2f %5.2f\n", n, d, sp / 1024, sh / 1024,
        ap / 1024, sp / sh, ap / sh, sc, ac, (show > 0 ? show / cold : 0), (restore > 0 ? restore / cold : 0) }')")
}

for desktop in "tray" "no tray"; do
  bus=$tray_bus
  [ "$desktop" = "tray" ] || bus=$plain_bus
  measure_build "this build" "$program" "$p_med" "$bus" "$desktop"
  summarize "this" "$desktop" "$p_med"
  if [ -n "$previous" ]; then
    measure_build "previous build" "$previous" "$o_med" "$bus" "$desktop"
    summarize "previous" "$desktop" "$o_med"
  fi
done
echo "summary (MiB summed PSS; 'again' 45 s after the close; ratios to shown, goal <= 0.33; CPU %, goal < 0.1;"
echo "show and restore to first paint / cold start, goal <= 1.5; 'no tray': the close minimises):"
echo "  build     desktop  hidden  shown  again   h/s   a/s    CPU hid  again   show  restore"
printf '%s\n' "${summary[@]}"
