#!/usr/bin/env bash
# Opening the detail of a job whose record holds 50 000 entries, under a private X server
# (Xvfb), in the real settings page (bench/detail_bench.cpp): from the click on its row to
# the last entries in the list and to the next frame, median over the openings (goal: the
# last entries within 300 ms).
#
# Usage: bench/detail_bench.sh [entries (50000)] [openings (10)]
# BENCH_PRESET=debug uses the debug build instead of building the release one.
set -euo pipefail
cd "$(dirname "$0")/.."
entries="${1:-50000}"
openings="${2:-10}"
preset="${BENCH_PRESET:-release}"

echo "bench: building detail_bench ($preset)"
./scripts/build "$preset" --target detail_bench >/dev/null
bench_bin="$PWD/build/$preset/bench/detail_bench"

work=$(mktemp -d)
xvfb_pid=""
cleanup() {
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
mkdir -p "$work"/{home,config,runtime,data,cache}
chmod 700 "$work/runtime"

HOME="$work/home" XDG_CONFIG_HOME="$work/config" XDG_RUNTIME_DIR="$work/runtime" XDG_DATA_HOME="$work/data" \
  XDG_CACHE_HOME="$work/cache" "$bench_bin" "$entries" "$openings"
