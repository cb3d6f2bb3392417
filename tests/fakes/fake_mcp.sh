# The "mcp" subcommands of the stand-in claude and codex tools (get, add, remove, login,
# list), sourced by both with $tool set to "claude" or "codex". Ends the process.
#
# State lives in the working folder, which the program sets to the home folder:
#   fake-mcp/<tool>.url     URL of the registered "teskaron" server; none: not registered
#   fake-mcp/<tool>.status  sign-in state: claude's Status text ("✓ Connected" after a
#                           login, "⚠ Needs authentication" after an add), codex's
#                           auth_status ("o_auth" after a login, "not_logged_in")
#   fake-mcp/<tool>.log     one line per invocation: "<args>|cwd=<dir>|stdin=<target>"
#   fake-mcp/<tool>.<step>  when present, how that step misbehaves; its first line is
#                           one of
#       stderr <text>   prints "partial" on standard output, the text (with spaces and
#                       blank lines around it) on standard error, exits 1
#       stdout <text>   prints the text (with spaces around it) on standard output only,
#                       exits 1
#       silent          exits 1 without output
#       invalid-utf8    prints the bytes FF FE around "bad" on standard error, exits 1
#       big             prints 1 MiB on standard error and 1 MiB of spaces followed by
#                       the step's normal output on standard output, then acts normally
#       exit1           acts normally (output included) but exits 1
#       signs-in        acts normally, then counts as signed in (codex's add does so with
#                       a server that offers a sign-in)
#       linger          starts a "sleep" that keeps the output pipes open, writes its
#                       process id to fake-mcp/<tool>.<step>.pid, then acts normally
#       hang            writes the process id of a child "sleep" to
#                       fake-mcp/<tool>.<step>.pid and waits for it
#       output          prints the rest of the file verbatim on standard output, exits 0
dir=fake-mcp
mkdir -p "$dir"
step=$2
printf '%s|cwd=%s|stdin=%s\n' "$*" "$(pwd -P)" "$(readlink /proc/$$/fd/0)" >> "$dir/$tool.log"

normal_step() {
  url=
  [ -f "$dir/$tool.url" ] && url=$(cat "$dir/$tool.url")
  status=
  [ -f "$dir/$tool.status" ] && status=$(cat "$dir/$tool.status")
  case "$tool $*" in
    "claude mcp get teskaron")
      if [ -z "$url" ]; then echo "No MCP server found with name: teskaron" >&2; return 1; fi
      printf 'teskaron:\n  Scope: User config (available in all your projects)\n'
      printf '  Status: %s\n  Type: http\n  URL: %s\n\n' "${status:-⚠ Needs authentication}" "$url"
      printf 'To remove this server, run: claude mcp remove "teskaron" -s user\n' ;;
    "codex mcp get teskaron --json")
      if [ -z "$url" ]; then echo "Error: No MCP server named 'teskaron' found." >&2; return 1; fi
      printf '{"name":"teskaron","enabled":true,"transport":{"type":"streamable_http","url":"%s"}}\n' "$url" ;;
    "codex mcp list --json")
      if [ -z "$url" ]; then echo '[]'; return 0; fi
      printf '[{"name":"other","transport":{"type":"stdio","command":"x"},"auth_status":"unsupported"},'
      printf '{"name":"teskaron","enabled":true,"transport":{"type":"streamable_http","url":"%s"},"auth_status":"%s"}]\n' \
        "$url" "${status:-not_logged_in}" ;;
    "claude mcp add --transport http --scope user teskaron "*|"codex mcp add teskaron --url "*)
      if [ -n "$url" ]; then echo "MCP server teskaron already exists in user config" >&2; return 1; fi
      eval "new=\${$#}"
      printf '%s' "$new" > "$dir/$tool.url"
      rm -f "$dir/$tool.status"
      echo "Added HTTP MCP server teskaron with URL: $new to user config" ;;
    "claude mcp remove teskaron --scope user"|"codex mcp remove teskaron")
      if [ -z "$url" ]; then echo "No MCP server named teskaron found" >&2; return 1; fi
      rm -f "$dir/$tool.url" "$dir/$tool.status"
      echo "Removed MCP server teskaron" ;;
    "claude mcp login teskaron"|"codex mcp login teskaron")
      if [ -z "$url" ]; then echo "No MCP server named teskaron found" >&2; return 1; fi
      # Like the real tool, claude signs in only on a terminal.
      if [ "$tool" = claude ] && { [ ! -t 0 ] || [ ! -t 1 ]; }; then
        echo "Couldn't complete authentication for \"teskaron\": this isn't an interactive terminal." >&2
        return 1
      fi
      printf '\033[1mStarting authentication for "teskaron"\033[0m\r\n'
      if [ "$tool" = claude ]; then printf '✓ Connected' > "$dir/$tool.status"
      else printf 'o_auth' > "$dir/$tool.status"; fi
      echo "Successfully logged in to MCP server 'teskaron'." ;;
    *)
      echo "fake $tool: unexpected arguments: $*" >&2
      return 64 ;;
  esac
}

if [ -f "$dir/$tool.$step" ]; then
  read -r mode text < "$dir/$tool.$step"
  case "$mode" in
    stderr) echo partial; printf '\n  %s  \n\n' "$text" >&2; exit 1 ;;
    stdout) printf '  %s  \n' "$text"; exit 1 ;;
    silent) exit 1 ;;
    invalid-utf8) printf '\377 bad \376\n' >&2; exit 1 ;;
    big)
      head -c 1048576 /dev/zero | tr '\0' 'e' >&2
      head -c 1048576 /dev/zero | tr '\0' ' '
      normal_step "$@"; exit $? ;;
    exit1) normal_step "$@"; exit 1 ;;
    signs-in)
      normal_step "$@" || exit $?
      if [ "$tool" = claude ]; then printf '✓ Connected' > "$dir/$tool.status"
      else printf 'o_auth' > "$dir/$tool.status"; fi
      exit 0 ;;
    linger)
      sleep 600 &
      echo $! > "$dir/$tool.$step.pid"
      normal_step "$@"; exit $? ;;
    hang)
      sleep 600 &
      echo $! > "$dir/$tool.$step.pid"
      wait
      exit 0 ;;
    output) tail -n +2 "$dir/$tool.$step"; exit 0 ;;
  esac
fi
normal_step "$@"
exit $?
