#!/usr/bin/env bash
# Desktop window start-up and idle cost, under a private X server (Xvfb).
#
# 1. Start to the page's first paint: the program (fresh HOME each time, so every start
#    creates its configuration and loads the embedded pages) against a bare WebKitGTK
#    window of the same size loading the same page from web/ (bench/bare_webkit_window.c),
#    alternating, N cold starts each. Both print "page painted at <ms>" two animation
#    frames after the load; the time counts from just before the process is started.
#    Prints the medians and the ratio program/bare (goal <= 1.3).
# 2. Idle with the window hidden (--background, paired) for S seconds: CPU time of the
#    main process as a share of the wall time (goal < 0.1 %), its resident memory, and the
#    summed PSS of the program and all its child processes (the hidden window lets go of
#    its page after 30 s, so the web content process should be gone).
# 3. Shown again by a second launch: the time from the launch to the new page's first
#    paint (goal <= 1.5x a cold start's), and the summed PSS with the window shown
#    (goal: hidden <= a third of it).
#
# Usage: bench/window_bench.sh [starts (default 10)] [idle seconds (default 60)]
# The program's loopback port 8791 should be free (it still starts when it is not).
set -euo pipefail
cd "$(dirname "$0")/.."
starts="${1:-10}"
idle="${2:-60}"

echo "bench: building the release program and the bare window"
./scripts/build release --target teskaron bare_webkit_window >/dev/null
program="$PWD/build/release/teskaron"
bare="$PWD/build/release/bench/bare_webkit_window"
page="$PWD/web/index.html"

work=$(mktemp -d)
xvfb_pid=""
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The X server picks a free display and tells us its number.
exec 3< <(Xvfb -displayfd 1 -screen 0 1920x1200x24 -nolisten tcp -noreset 2>/dev/null & echo "pid $!")
read -r _ xvfb_pid <&3
read -r display_number <&3
export DISPLAY=":$display_number"
export NO_AT_BRIDGE=1 GTK_A11Y=none GDK_BACKEND=x11 MESA_SHADER_CACHE_DISABLE=true
unset WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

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

# One warm-up of each, so both find the libraries in the page cache.
time_to_paint "$program" >/dev/null
time_to_paint "$bare" "$page" >/dev/null
program_ms=()
bare_ms=()
for i in $(seq 1 "$starts"); do
  program_ms+=("$(time_to_paint "$program")")
  bare_ms+=("$(time_to_paint "$bare" "$page")")
done
p_med=$(printf '%s\n' "${program_ms[@]}" | median)
b_med=$(printf '%s\n' "${bare_ms[@]}" | median)
echo "first paint, $starts cold starts each (ms):"
echo "  teskaron:           ${program_ms[*]}  median $p_med"
echo "  bare WebKitGTK:     ${bare_ms[*]}  median $b_med"
awk -v p="$p_med" -v b="$b_med" 'BEGIN {printf "  ratio teskaron/bare: %.2f (goal <= 1.3)\n", p / b}'

# ---- idle, window hidden ----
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
run="$work/idle"
mkdir -p "$run"/{home,config/app.teskaron.desktop,runtime,data,cache}
chmod 700 "$run/runtime"
echo '{"install_id":"bench","default_workspace_id":"w","tokens":{"w":"tsk_bench"}}' \
  >"$run/config/app.teskaron.desktop/daemon.json"
idle_env=(env HOME="$run/home" XDG_CONFIG_HOME="$run/config" XDG_RUNTIME_DIR="$run/runtime"
  XDG_DATA_HOME="$run/data" XDG_CACHE_HOME="$run/cache" TESKARON_LOG=info)
launched=$(now_ms)
"${idle_env[@]}" "$program" --background 2>"$run/log" >/dev/null &
pid=$!
pids+=("$pid")
# A page that is never shown is not painted, so there is no paint to wait for here.
# The CPU is counted once the page has been let go of (30 s after the start), so the one-off
# cost of that does not count as idling; at least 10 s of it.
wait_until() { local ms=$(($1 - $(now_ms))); [ "$ms" -gt 0 ] && sleep "$(awk -v m="$ms" 'BEGIN {print m / 1000}')" || true; }
wait_until $((launched + 35000))
web=$(pgrep -P "$pid" -f WebKitWebProcess | head -1 || true)
ticks=$(getconf CLK_TCK)
cpu() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo ""; }
rss() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }
c0=$(cpu "$pid"); w0=$([ -n "$web" ] && cpu "$web" || echo ""); t0=$(now_ms)
end=$((launched + idle * 1000))
[ "$end" -lt $((t0 + 10000)) ] && end=$((t0 + 10000))
wait_until "$end"
c1=$(cpu "$pid"); w1=$([ -n "$web" ] && cpu "$web" || echo ""); t1=$(now_ms)
hidden_pss=$(pss_kib "$pid")
echo "idle with the window hidden, $(((t1 - launched) / 1000)) s after the start:"
awk -v c=$((c1 - c0)) -v t=$((t1 - t0)) -v hz="$ticks" \
  'BEGIN {printf "  main process CPU over the last %.0f s: %.0f ms = %.3f %% of the wall time (goal < 0.1 %%)\n", t / 1000, c * 1000 / hz, c * 100000 / hz / t}'
echo "  main process resident memory: $(( $(rss "$pid") / 1024 )) MiB"
if [ -n "$web" ] && [ -n "$w0" ] && [ -n "$w1" ]; then
  awk -v c=$((w1 - w0)) -v t=$((t1 - t0)) -v hz="$ticks" \
    'BEGIN {printf "  web content process CPU: %.3f %% of the wall time\n", c * 100000 / hz / t}'
  echo "  web content process resident memory: $(( $(rss "$web") / 1024 )) MiB"
else
  echo "  web content process: none running (the hidden window let go of its page)"
fi
echo "  program and its child processes, summed PSS: $((hidden_pss / 1024)) MiB" \
  "($(for p in $(tree "$pid"); do cat "/proc/$p/comm" 2>/dev/null; done | sort | uniq -c | awk '{print $2 " x" $1}' | paste -sd, -))"

# ---- shown again ----
# A second launch hands over to the running program, which shows its window; the page is
# built anew when it had been let go of.
painted_before=$(grep -c 'page painted at' "$run/log" || true)
shown_at=$(now_ms)
"${idle_env[@]}" "$program" 2>/dev/null >/dev/null || true
repaint=""
for _ in $(seq 1 600); do
  if [ "$(grep -c 'page painted at' "$run/log" || true)" -gt "$painted_before" ]; then
    repaint=$(grep -oE 'page painted at [0-9]+' "$run/log" | tail -1 | grep -oE '[0-9]+$')
    break
  fi
  sleep 0.05
done
echo "window shown again:"
if [ -n "$repaint" ]; then
  echo "  show to first paint: $((repaint - shown_at)) ms (a cold start's first paint: $p_med ms; goal <= 1.5x)"
  awk -v s=$((repaint - shown_at)) -v c="$p_med" 'BEGIN {printf "  ratio show/cold start: %.2f\n", s / c}'
else
  echo "  show to first paint: no new paint (the page was kept, or it did not load)"
fi
sleep 5
shown_pss=$(pss_kib "$pid")
echo "  program and its child processes, summed PSS: $((shown_pss / 1024)) MiB"
awk -v h="$hidden_pss" -v s="$shown_pss" \
  'BEGIN {printf "  hidden/shown: %.2f (goal <= 0.33)\n", h / s}'
