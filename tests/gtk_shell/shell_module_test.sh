#!/usr/bin/env bash
# The program and the desktop shell's module, as built: the program loads no GUI library
# (neither names one nor pulls one in through another library), the module carries none
# of the core (no second log sink, no second copy of the shell interface's helpers) and
# every core function it calls is one the program exports, so opening it cannot fail for
# want of a symbol. The web engine is the window host's alone: neither the module nor
# anything it pulls in names it, and the window host does.
# Usage: shell_module_test.sh <program> <module> <window host>
set -euo pipefail
program="$1"
module="$2"
host="$3"
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -x "$program" ] || fail "no program at $program"
[ -f "$module" ] || fail "no module at $module"
[ -x "$host" ] || fail "no window host at $host"

gui='lib(gtk|gdk|webkit|javascriptcore|ayatana|appindicator|dbusmenu|soup|glib|gobject|gio|gmodule|cairo|pango|harfbuzz|X11|xcb|wayland|epoxy)[-_.0-9]'

needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

program_needed="$(needed "$program")"
[ -n "$program_needed" ] || fail "readelf found no NEEDED entries in $program"
if grep -E "^$gui" <<<"$program_needed"; then fail "the program names a GUI library (above)"; fi
program_tree="$(ldd "$program")"
if grep -E "$gui" <<<"$program_tree"; then fail "the program loads a GUI library through another (above)"; fi

# The check above would pass for a module that lost its toolkit as well: it has one.
module_needed="$(needed "$module")"
for lib in libgtk-3.so libayatana-appindicator3.so; do
  grep -q "^$lib" <<<"$module_needed" || fail "the module does not name $lib: $module_needed"
done
# The engine's libraries stay in the program's process for good once loaded: only the
# window host, which ends when the window has been hidden for a while, may load them.
engine='lib(webkit2gtk|javascriptcoregtk|WPE|soup-3|flite|gstreamer)[-_.0-9]'
if grep -E "^$engine" <<<"$module_needed"; then fail "the module names a web engine library (above)"; fi
if ldd "$module" | grep -E "$engine"; then fail "the module loads a web engine library through another (above)"; fi
host_needed="$(needed "$host")"
for lib in libgtk-3.so libwebkit2gtk-4.1.so libjavascriptcoregtk-4.1.so; do
  grep -q "^$lib" <<<"$host_needed" || fail "the window host does not name $lib: $host_needed"
done
if grep -qE '^libayatana' <<<"$host_needed"; then fail "the window host links the tray library"; fi

# Symbols by their mangled names: _ZN7app_lib... is the core's namespace, and
# _ZN7app_lib9gtk_shell... the shell's own.
program_defines="$(nm -D --defined-only "$program" | awk '{print $3}' | sort -u)"
module_strong="$(nm -D --defined-only "$module" | awk '$2 ~ /^[TDBR]$/ {print $3}')"
copies="$(grep '^_ZN7app_lib' <<<"$module_strong" | grep -v '^_ZN7app_lib9gtk_shell' || true)"
[ -z "$copies" ] || fail "the module defines core functions or data of its own: $(c++filt <<<"$copies" | head -20)"
spd="$(grep -iE 'spdlog|fmt' <<<"$module_strong" || true)"
[ -z "$spd" ] || fail "the module carries the logging library: $(head -5 <<<"$spd")"
if grep -qE '^lib(spdlog|fmt)' <<<"$(needed "$module")"; then fail "the module links the logging library itself"; fi

module_uses="$(nm -D --undefined-only "$module" | awk '{print $2}' | grep '^_ZN7app_lib' | sort -u || true)"
# The log sink is the first thing a second copy would get wrong.
grep -q '^_ZN7app_lib4base8log_info' <<<"$module_uses" || fail "the module does not take log_info from the program"
missing="$(comm -23 <(printf '%s\n' "$module_uses") <(printf '%s\n' "$program_defines"))"
[ -z "$missing" ] || fail "the module needs core functions the program does not export: $(c++filt <<<"$missing" | head -20)"

echo "ok: $(wc -l <<<"$program_tree") libraries for the program, none of them GUI; the module takes $(wc -l <<<"$module_uses") core functions from it"
