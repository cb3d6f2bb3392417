# Sourced by the benchmarks that run the window: a temporary home folder in $work (with
# the XDG folders below it) and a private X server (Xvfb) as $DISPLAY, both gone when
# the script exits, with every process the benchmark adds to `pids` (stopped in reverse).
work=$(mktemp -d)
xvfb_pid=""
pids=()
cleanup() {
  # The last started first, each gone before the next: a process ends before the bus or
  # server it uses.
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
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
