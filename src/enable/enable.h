// Enabling a folder: writes the `teskaron` MCP entry, pointing at the daemon's loopback
// relay with a per-folder connection key, into the configuration file of each requested
// agent client. Also the connection-key generator and the home-folder lookup that the
// folder and agent-client code share.
// May be called from any thread; holds no state and takes no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/service_settings.h"

namespace app_lib::enable {

// The loopback port of the daemon, and the MCP address written into every entry.
using base::kDaemonPort;
using base::kLocalMcpUrl;

// Client names as they appear in client lists.
inline constexpr std::string_view kClaude = "claude";
inline constexpr std::string_view kCodex = "codex";
inline constexpr std::string_view kHermes = "hermes";

inline constexpr std::string_view kFolderNotFound = "폴더를 찾을 수 없습니다";
inline constexpr std::string_view kFolderPathHasNul = "폴더 경로에 NUL 문자가 들어 있어 사용할 수 없습니다";
inline constexpr std::string_view kNoClients =
    "활성화할 클라이언트가 없습니다 (Claude Code / Codex / Hermes 미감지)";

// The refusal of a folder that holds one of the files to write (or a folder on its way)
// as a symbolic link at `path`.
std::string symbolic_link_refused(const std::string& path);

struct EnableFolderResult {
  std::vector<std::string> files;  // full paths, in the order written
  std::string connection_key;      // the key in effect after the last client step
};

// {"files": [...], "connection_key": "..."} in that member order.
base::OrderedJson to_json(const EnableFolderResult& result);

// Writes the entry for each of "claude" (folder/.mcp.json), "codex"
// (folder/.codex/config.toml) and "hermes" (home/.hermes/config.yaml, only when that file
// exists) named in `clients`, always in that order; other names are ignored. Each client
// keeps the key already in its file, else takes the key of the client before it, else a
// new one. Stops at the first failing write (earlier files stay written).
// The folder is resolved once. A symbolic link at one of its files to write, or at a
// folder below it on the way to one, fails the whole call with symbolic_link_refused
// before anything is written; the Hermes file in the home folder is followed when it is
// a link. `files` names the folder's files under `folder` as given.
base::Result<EnableFolderResult> enable_folder_at(const std::string& folder,
                                                  const std::vector<std::string>& clients,
                                                  const std::optional<std::string>& workspace_id,
                                                  const std::string& home);

// The same with home_dir() as the home folder.
base::Result<EnableFolderResult> enable_folder_at(const std::string& folder,
                                                  const std::vector<std::string>& clients,
                                                  const std::optional<std::string>& workspace_id);

// "tsc_" and the unpadded URL-safe base64 of 9 fresh random bytes (16 characters).
std::string new_connection_key();

// $HOME, or "/" when it is unset or not valid UTF-8. Never fails. Reads the environment,
// so it is not safe against a concurrent setenv.
std::string home_dir();

}  // namespace app_lib::enable
