#!/usr/bin/env bash
# The program and the HTTP client library's module, as built: the program neither names
# libcurl nor pulls it in through another library (a headless start maps it only with the
# first transfer), and the module links it and exports its entry point alone.
# Usage: client_module_test.sh <program> <module>
set -euo pipefail
program="$1"
module="$2"
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -x "$program" ] || fail "no program at $program"
[ -f "$module" ] || fail "no module at $module"

needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

program_needed="$(needed "$program")"
[ -n "$program_needed" ] || fail "readelf found no NEEDED entries in $program"
if grep -E '^libcurl' <<<"$program_needed"; then fail "the program names libcurl (above)"; fi
program_tree="$(ldd "$program")"
if grep -E 'libcurl' <<<"$program_tree"; then fail "the program loads libcurl through another library (above)"; fi
if nm -D --undefined-only "$program" | grep -E ' curl_'; then fail "the program calls libcurl directly (above)"; fi

module_needed="$(needed "$module")"
grep -q '^libcurl\.so' <<<"$module_needed" || fail "the module does not name libcurl: $module_needed"
# Its entry point, and neither libcurl's functions nor any of the core's (a sanitizer's
# own symbols aside).
exported="$(nm -D --defined-only "$module" | awk '$2 ~ /^[TDBRVW]$/ {print $3}')"
grep -qx teskaron_curl_module <<<"$exported" || fail "the module does not export teskaron_curl_module: $exported"
if grep -E '^(curl_|_ZN7app_lib)' <<<"$exported"; then fail "the module exports more than its entry point (above)"; fi

echo "ok: $(wc -l <<<"$program_tree") libraries for the program, libcurl not among them; the module names $(needed "$module" | wc -l)"
