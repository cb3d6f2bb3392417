#!/usr/bin/env bash
# The systemd user service as cmake --install puts it in place: the unit passes
# systemd-analyze verify (its manual page included), and the exact command it starts, with
# the unit's environment, runs headless, refuses a second instance without failing (so
# Restart=on-failure does not loop) and ends on SIGTERM within 2 seconds with status 0.
#
# The command is run by hand with the environment a user manager gives its services: a
# private `systemd --user` exits at once on a machine not booted with systemd, as the
# build machines are.
# Usage: service_test.sh <build folder>
set -euo pipefail
build="$1"
scratch="$(mktemp -d)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

prefix="$scratch/prefix"
cmake --install "$build" --prefix "$prefix" >/dev/null
unit="$prefix/lib/systemd/user/teskaron.service"
[ -f "$unit" ] || fail "no user unit at $unit"

# What the unit promises.
exec_start="$(sed -n 's/^ExecStart=//p' "$unit")"
[ "$exec_start" = "$prefix/bin/teskaron --headless" ] || fail "ExecStart=$exec_start"
for line in Restart=on-failure KillSignal=SIGTERM NoNewPrivileges=yes PrivateTmp=no WantedBy=default.target; do
  grep -qx "$line" "$unit" || fail "the unit lacks $line"
done
grep -qE '^RestartSec=[1-9]' "$unit" || fail "the unit restarts without a pause"
grep -qE '^TimeoutStopSec=' "$unit" || fail "the unit sets no stop time-out"
# The agents write in the user's folders and spawn their tools.
for key in ProtectHome ProtectSystem PrivateUsers RestrictNamespaces MemoryDenyWriteExecute ReadOnlyPaths; do
  if grep -q "^$key=" "$unit"; then fail "$key would keep agent jobs from working"; fi
done

mkdir -m 700 "$scratch/run"
mkdir -p "$scratch/home"

# systemd-analyze prints a warning and still succeeds for an unknown key or a bad value,
# so any output is a failure. Documentation=man:teskaron(1) is looked up with man.
verify="$(HOME="$scratch/home" XDG_RUNTIME_DIR="$scratch/run" MANPATH="$prefix/share/man" \
  systemd-analyze --user verify "$unit" 2>&1)" || fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"

[ -d /run/systemd/system ] || echo "note: not booted with systemd: the unit's command is run by hand"

# The manager's environment for a user service, then the unit's own Environment= lines.
environment=(HOME="$scratch/home" USER="$(id -un)" LOGNAME="$(id -un)" SHELL=/bin/sh
  XDG_RUNTIME_DIR="$scratch/run" PATH=/usr/local/bin:/usr/bin:/bin)
while IFS= read -r assignment; do environment+=("$assignment"); done < <(sed -n 's/^Environment=//p' "$unit")
read -r -a command <<<"$exec_start"

log="$scratch/service.log"
env -i "${environment[@]}" "${command[@]}" >/dev/null 2>"$log" &
service=$!
pids+=("$service")

wait_for_record() {
  local text="$1" i
  for i in $(seq 600); do
    grep -qF "$text" "$log" && return 0
    kill -0 "$service" 2>/dev/null || fail "the service ended early: $(cat "$log")"
    sleep 0.1
  done
  fail "no record \"$text\" in 60 s: $(cat "$log")"
}
# TESKARON_LOG comes from the unit: without it there would be no record to see.
wait_for_record "teskaron daemon started (headless)"

# A second start (systemctl start while the program already runs for this user) hands
# over and ends with 0, which Restart=on-failure leaves alone.
second_out="$(env -i "${environment[@]}" "${command[@]}" 2>&1)" || fail "a second start failed: $second_out"
[[ "$second_out" == *"already runs for this user"* ]] || fail "a second start did not say why it ended: $second_out"
wait_for_record "teskaron runner: second launch"

start_ns=$(date +%s%N)
kill -TERM "$service"
status=0
wait "$service" || status=$?
elapsed_ms=$(( ($(date +%s%N) - start_ns) / 1000000 ))
pids=()
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM: $(cat "$log")"
[ "$elapsed_ms" -le 2000 ] || fail "took $elapsed_ms ms to stop after SIGTERM"
grep -qF "teskaron daemon stopping" "$log" || fail "no stop record: $(cat "$log")"
echo "ok: the unit verifies; its command stopped $elapsed_ms ms after SIGTERM"
