// The `teskaron` MCP server entry in the agent clients' own configuration files: the
// Claude Code project file ".mcp.json", the Codex project file ".codex/config.toml" and
// the Hermes file "~/.hermes/config.yaml". For each: read back the connection key already
// written there, and write the entry while keeping the rest of the file.
//
// Writers replace the file atomically and never rewrite a file they could not understand:
// such a file fails with a Korean message naming it and stays as it was.
// May be called from any thread; concurrent writers of one file race (last one wins).
// Each client's editor is its own file (claude_code_file.cpp, codex_file.cpp,
// hermes_file.cpp); the quoting of TOML and YAML values is in quoting.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace app_lib::enable {

inline constexpr std::string_view kConnectionHeader = "X-Teskaron-Connection";
inline constexpr std::string_view kWorkspaceHeader = "X-Teskaron-Workspace";

inline constexpr std::string_view kCodexStartMarker = "# >>> Teskaron MCP (managed by Teskaron)";
inline constexpr std::string_view kCodexEndMarker = "# <<< Teskaron MCP";

// ---- Claude Code: .mcp.json

// "mcpServers"."teskaron"."headers"."X-Teskaron-Connection" when it is a string (an empty
// one included); nothing when the file is missing, unreadable, not JSON or lacks it.
std::optional<std::string> read_mcp_json_key(const std::string& path);

// Sets "mcpServers"."teskaron" to the entry, keeping every other member, and writes the
// document with sorted keys and two-space indentation plus a final line feed. A missing
// file (or one holding only white space) starts as an empty object.
base::Status write_mcp_json(const std::string& path, std::string_view url, std::string_view key,
                            const std::optional<std::string>& workspace_id);

// ---- Codex: .codex/config.toml

// The value after "X-Teskaron-Connection" inside the managed block, or nothing.
std::optional<std::string> read_codex_toml_key(const std::string& path);

// Creates the file's folder, removes an earlier managed block and appends the new one at
// the end of the file, one empty line after the other content.
base::Status write_codex_toml(const std::string& path, std::string_view url, std::string_view key,
                              const std::optional<std::string>& workspace_id);

// The managed block's lines, each ending with a line feed.
std::string codex_block(std::string_view url, std::string_view key,
                        const std::optional<std::string>& workspace_id);

// ---- Hermes: ~/.hermes/config.yaml

// The value of the first "X-Teskaron-Connection:" line, unquoted; nothing when absent or
// empty.
std::optional<std::string> read_hermes_key(const std::string& path);

// Rewrites the file's top-level "mcp_servers:" section so that its last member is the
// two-space "teskaron:" group; adds the section at the end when there is none. The file
// must exist.
base::Status write_hermes_config(const std::string& path, std::string_view url,
                                 std::string_view key,
                                 const std::optional<std::string>& workspace_id);

}  // namespace app_lib::enable
