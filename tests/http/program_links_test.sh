#!/usr/bin/env bash
# The program as built sends its requests with its own client: it neither names libcurl
# nor pulls it in through another library, and calls none of its functions.
# Usage: program_links_test.sh <program>
set -euo pipefail
program="$1"
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -x "$program" ] || fail "no program at $program"

needed() { readelf -d "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

program_needed="$(needed "$program")"
[ -n "$program_needed" ] || fail "readelf found no NEEDED entries in $program"
if grep -E '^libcurl' <<<"$program_needed"; then fail "the program names libcurl (above)"; fi
program_tree="$(ldd "$program")"
if grep -E 'libcurl' <<<"$program_tree"; then fail "the program loads libcurl through another library (above)"; fi
if nm -D --undefined-only "$program" | grep -E ' curl_'; then fail "the program calls libcurl directly (above)"; fi

echo "ok: $(wc -l <<<"$program_tree") libraries for the program, libcurl not among them"
