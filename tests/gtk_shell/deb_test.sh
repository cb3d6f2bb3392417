#!/usr/bin/env bash
# The Debian package and cmake --install: both put the program, the desktop entry (the
# teskaron:// handler), the hicolor icons, the AppStream data, the manual page and the
# systemd user service where a desktop and the system find them. The package is installed
# for real with dpkg into a throwaway root, its program started from there, its
# dependencies compared with the libraries the program and its desktop shell module load,
# and removed again. The installed program finds the module where the package put it.
# Usage: deb_test.sh <build folder> <the module's folder relative to the program's>
set -euo pipefail
build="$1"
module_dir="$2"
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

version="$(sed -n 's/^project(teskaron VERSION \([0-9.]*\).*/\1/p' "$source_dir/CMakeLists.txt")"
[ -n "$version" ] || fail "no project version"

# PNG width and height from the header.
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{printf "%dx%d", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}'; }

# check_tree <root> <prefix> <the program's path when installed>
check_tree() {
  local root="$1" prefix="$2" program="$3"
  [ -x "$root$prefix/bin/teskaron" ] || fail "no program at $prefix/bin/teskaron"
  local module
  module="$(realpath -m "$root$prefix/bin/$module_dir/teskaron-gtk.so")"
  [ -f "$module" ] || fail "no desktop shell module at $module"
  # The window's own process, which the module starts from beside itself.
  [ -x "$(dirname "$module")/teskaron-window" ] || fail "no window host beside $module"
  # The helper that starts the agents so that they end with the program.
  [ -x "$(dirname "$module")/teskaron-exec-with-parent" ] || fail "no teskaron-exec-with-parent beside $module"
  if readelf -d "$root$prefix/bin/teskaron" | grep -E 'NEEDED.*lib(gtk|gdk|webkit|ayatana)'; then
    fail "the installed program names a GUI library"
  fi
  # The program sends with its own HTTP client: nothing installed names libcurl.
  for installed in "$root$prefix/bin/teskaron" "$module" "$(dirname "$module")/teskaron-window"; do
    if readelf -d "$installed" | grep -E 'NEEDED.*libcurl'; then
      fail "$installed names libcurl"
    fi
  done
  local entry="$root$prefix/share/applications/app.teskaron.desktop"
  [ -f "$entry" ] || fail "no desktop entry at $entry"
  grep -qx 'MimeType=x-scheme-handler/teskaron;' "$entry" || fail "the entry does not handle teskaron:// links"
  grep -qE '^Exec=.*teskaron %u$' "$entry" || fail "the entry does not pass the link (%u)"
  grep -qx 'Icon=teskaron' "$entry" || fail "the entry names no icon"
  grep -qx 'Name=Teskaron' "$entry" || fail "the entry has no name"
  desktop-file-validate "$entry" || fail "desktop-file-validate $entry"
  for size in 32 128 256; do
    local icon="$root$prefix/share/icons/hicolor/${size}x${size}/apps/teskaron.png"
    [ -f "$icon" ] || fail "no ${size}px icon at $icon"
    [ "$(png_size "$icon")" = "${size}x${size}" ] || fail "$icon is $(png_size "$icon"), not ${size}x${size}"
  done

  local metainfo="$root$prefix/share/metainfo/app.teskaron.desktop.metainfo.xml"
  [ -f "$metainfo" ] || fail "no AppStream data at $metainfo"
  local validation
  validation="$(appstreamcli validate --no-net "$metainfo" 2>&1)" || fail "appstreamcli validate: $validation"
  # The newest release on top is the version being packaged.
  local newest
  newest="$(grep -m1 -o '<release version="[^"]*"' "$metainfo" | cut -d'"' -f2)"
  [ "$newest" = "$version" ] || fail "the newest release in the AppStream data is $newest, not $version"
  grep -qF '<launchable type="desktop-id">app.teskaron.desktop</launchable>' "$metainfo" || fail "no launchable"

  local page="$root$prefix/share/man/man1/teskaron.1.gz"
  [ -f "$page" ] || fail "no manual page at $page"
  gzip -t "$page" || fail "$page is not gzip"
  local warnings
  warnings="$(MANWIDTH=80 man --warnings -l "$page" 2>&1 >/dev/null)"
  [ -z "$warnings" ] || fail "man --warnings: $warnings"
  local text
  text="$(MANWIDTH=80 man -l "$page" 2>/dev/null)"
  for heading in NAME SYNOPSIS DESCRIPTION OPTIONS ENVIRONMENT FILES "EXIT STATUS" "LOOPBACK API"; do
    grep -qx "$heading" <<<"$text" || fail "the manual page has no $heading section"
  done
  for word in --headless --background TESKARON_LOG daemon.json activity.jsonl app.teskaron.desktop.sock \
    "systemctl --user enable --now teskaron" "127.0.0.1:8791"; do
    grep -qF -- "$word" <<<"$text" || fail "the manual page does not mention $word"
  done

  local unit="$root$prefix/lib/systemd/user/teskaron.service"
  [ -f "$unit" ] || fail "no user unit at $unit"
  grep -qx "ExecStart=$program --headless" "$unit" || fail "the unit does not start $program: $(grep ExecStart "$unit")"
}

# cmake --install into a prefix.
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
check_tree "$scratch/prefix" "" "$scratch/prefix/bin/teskaron"

# The package.
(cd "$scratch" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >/dev/null)
deb="$(ls "$scratch"/out/teskaron_*.deb)"
[ -f "$deb" ] || fail "no package built"
[ "$(dpkg-deb -f "$deb" Package)" = teskaron ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version), not $version"
depends="$(dpkg-deb -f "$deb" Depends)"
for dep in fonts-noto-cjk xdg-utils libwebkit2gtk-4.1-0 libgtk-3-0 libayatana-appindicator3-1; do
  [[ "$depends" == *"$dep"* ]] || fail "the package does not depend on $dep: $depends"
done
[[ "$depends" != *libcurl* ]] || fail "the package depends on libcurl: $depends"

# Installed with dpkg into a root of its own, with a package database of its own (the
# dependencies are those of this machine, checked below against the program's libraries).
root="$scratch/root"
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
touch "$root/var/lib/dpkg/status" "$root/var/lib/dpkg/available"
dpkg --root="$root" --log=/dev/null --force-depends --force-not-root -i "$deb" >"$scratch/dpkg.out" 2>&1 ||
  fail "dpkg --root -i $deb: $(cat "$scratch/dpkg.out")"
[ "$(dpkg --root="$root" -s teskaron | sed -n 's/^Status: //p')" = "install ok installed" ] ||
  fail "dpkg does not list teskaron as installed"
check_tree "$root" "/usr" /usr/bin/teskaron

# The program starts from its installed path.
installed_version="$("$root/usr/bin/teskaron" --version)" || fail "$root/usr/bin/teskaron --version"
[ "$installed_version" = "teskaron $version" ] || fail "--version printed: $installed_version"

# Where the system looks: the manual page through man's search, the unit in the user
# manager's unit path, the entry and the data in the XDG data folder /usr/share.
[ "$(man -M "$root/usr/share/man" -w teskaron)" = "$root/usr/share/man/man1/teskaron.1.gz" ] ||
  fail "man -w does not find the page below $root/usr/share/man"
# (A listing is read whole before it is searched: with pipefail, `producer | grep -q` fails
# whenever grep has its match and exits while the producer still writes.)
manpath="$(manpath -g 2>/dev/null | tr ':' '\n')"
grep -qx /usr/share/man <<<"$manpath" || fail "/usr/share/man is not on the system's manual path"
mkdir -m 700 "$scratch/run"
unit_paths="$(XDG_RUNTIME_DIR="$scratch/run" systemd-analyze --user unit-paths)"
grep -qx /usr/lib/systemd/user <<<"$unit_paths" || fail "/usr/lib/systemd/user is not on the user manager's unit path"
owned="$(dpkg --root="$root" -L teskaron)"
grep -qx /usr/lib/systemd/user/teskaron.service <<<"$owned" || fail "the package does not own its unit"
grep -qx /usr/share/metainfo/app.teskaron.desktop.metainfo.xml <<<"$owned" ||
  fail "the package does not own its AppStream data"

# The installed program opens its desktop shell module from where the package put it: with
# a display nothing serves, the module is loaded and GTK reports the display; the program
# then runs headless until stopped.
home="$scratch/home"
mkdir -p "$home"
HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$scratch/run" TESKARON_LOG=info \
  DISPLAY=:59999 WAYLAND_DISPLAY= "$root/usr/bin/teskaron" >/dev/null 2>"$scratch/program.log" &
program_pid=$!
for _ in $(seq 100); do
  grep -q 'teskaron daemon started' "$scratch/program.log" && break
  sleep 0.1
done
kill "$program_pid" 2>/dev/null || true
wait "$program_pid" 2>/dev/null || true
grep -q 'teskaron daemon started' "$scratch/program.log" || fail "the installed program did not start: $(cat "$scratch/program.log")"
grep -q 'GTK could not open the display' "$scratch/program.log" ||
  fail "the installed program did not load its desktop shell module: $(cat "$scratch/program.log")"

# Every library the program and its module name (NEEDED) comes from a package the package
# depends on, and their whole library trees resolve.
declared=()
IFS=',' read -r -a clauses <<<"$depends"
for clause in "${clauses[@]}"; do
  IFS='|' read -r -a alternatives <<<"$clause"
  for alternative in "${alternatives[@]}"; do
    name="$(sed -E 's/^[[:space:]]*([^[:space:](]+).*/\1/' <<<"$alternative")"
    declared+=("${name%%:*}")
  done
done
owner_of() {
  local path="$1" candidate owner
  for candidate in "$path" "/usr$path" "${path#/usr}" "$(readlink -f "$path")"; do
    owner="$(dpkg -S "$candidate" 2>/dev/null | sed -n '1s/:.*//p')" && [ -n "$owner" ] && { echo "$owner"; return; }
  done
}
for program in "$root/usr/bin/teskaron" "$(realpath -m "$root/usr/bin/$module_dir/teskaron-gtk.so")" \
  "$(realpath -m "$root/usr/bin/$module_dir/teskaron-window")"; do
  ldd_out="$(ldd "$program")"
  if grep -q 'not found' <<<"$ldd_out"; then fail "unresolved libraries: $(grep 'not found' <<<"$ldd_out")"; fi
  needed="$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p')"
  [ -n "$needed" ] || fail "readelf found no NEEDED entries in $program"
  for lib in $needed; do
    # "libx.so.1 => /path (address)", or "/path/ld-linux-x86-64.so.2 (address)" for the
    # dynamic loader, which a module names for its thread-local storage.
    path="$(awk -v lib="$lib" '$1 == lib && $2 == "=>" {print $3; exit}
      $2 != "=>" && substr($1, length($1) - length(lib)) == "/" lib {print $1; exit}' <<<"$ldd_out")"
    [ -n "$path" ] || fail "ldd does not resolve $lib"
    owner="$(owner_of "$path")"
    [ -n "$owner" ] || fail "no package of this machine owns $path ($lib)"
    # The package's own name, or a virtual one it provides (libspdlog1.10 provides
    # libspdlog1.10-fmt9, the name dpkg-shlibdeps writes).
    names="$owner $(dpkg-query -W -f='${Provides}' "$owner" | sed -E 's/\([^)]*\)//g; s/,/ /g')"
    satisfied=no
    for name in $names; do
      for dep in "${declared[@]}"; do
        [ "$name" != "$dep" ] || satisfied=yes
      done
    done
    [ "$satisfied" = yes ] || fail "$lib comes from $owner ($names), which the package does not depend on: $depends"
  done
done

# Removed again: nothing of it stays.
dpkg --root="$root" --log=/dev/null --force-not-root -r teskaron >/dev/null || fail "dpkg --root -r teskaron"
for path in usr/bin/teskaron "$(realpath -m "/usr/bin/$module_dir/teskaron-gtk.so" | cut -c2-)" \
  "$(realpath -m "/usr/bin/$module_dir/teskaron-window" | cut -c2-)" usr/lib/systemd/user/teskaron.service usr/share/man/man1/teskaron.1.gz \
  usr/share/metainfo/app.teskaron.desktop.metainfo.xml usr/share/applications/app.teskaron.desktop; do
  [ ! -e "$root/$path" ] || fail "/$path stayed after removal"
done
echo "ok: $(basename "$deb") installed into a throwaway root and removed: $depends"
