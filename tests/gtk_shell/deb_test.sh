#!/usr/bin/env bash
# The Debian package and cmake --install: both put the program, the desktop entry (the
# teskaron:// handler) and the hicolor icons where a desktop finds them.
# Usage: deb_test.sh <build folder>
set -euo pipefail
build="$1"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

# PNG width and height from the header.
png_size() { od -An -tu1 -j16 -N8 "$1" | awk '{printf "%dx%d", $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}'; }

check_tree() {
  local root="$1" prefix="$2"
  [ -x "$root$prefix/bin/teskaron" ] || fail "no program at $prefix/bin/teskaron"
  local entry="$root$prefix/share/applications/app.teskaron.desktop"
  [ -f "$entry" ] || fail "no desktop entry at $entry"
  grep -qx 'MimeType=x-scheme-handler/teskaron;' "$entry" || fail "the entry does not handle teskaron:// links"
  grep -qE '^Exec=.*teskaron %u$' "$entry" || fail "the entry does not pass the link (%u)"
  grep -qx 'Icon=teskaron' "$entry" || fail "the entry names no icon"
  grep -qx 'Name=Teskaron' "$entry" || fail "the entry has no name"
  if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$entry"; fi
  for size in 32 128 256; do
    local icon="$root$prefix/share/icons/hicolor/${size}x${size}/apps/teskaron.png"
    [ -f "$icon" ] || fail "no ${size}px icon at $icon"
    [ "$(png_size "$icon")" = "${size}x${size}" ] || fail "$icon is $(png_size "$icon"), not ${size}x${size}"
  done
}

# cmake --install into a prefix.
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
check_tree "$scratch/prefix" ""

# The package, unpacked into a scratch root.
(cd "$scratch" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$scratch/out" >/dev/null)
deb="$(ls "$scratch"/out/teskaron_*.deb)"
[ -f "$deb" ] || fail "no package built"
dpkg-deb -x "$deb" "$scratch/root"
check_tree "$scratch/root" "/usr"
depends="$(dpkg-deb -f "$deb" Depends)"
for dep in fonts-noto-cjk libwebkit2gtk-4.1-0 libgtk-3-0 libayatana-appindicator3-1; do
  [[ "$depends" == *"$dep"* ]] || fail "the package does not depend on $dep: $depends"
done
[ "$(dpkg-deb -f "$deb" Package)" = teskaron ] || fail "package name"
version="$(sed -n 's/^project(teskaron VERSION \([0-9.]*\).*/\1/p' "$(dirname "$0")/../../CMakeLists.txt")"
[ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || fail "package version $(dpkg-deb -f "$deb" Version), not $version"
echo "ok: $(basename "$deb"): $depends"
