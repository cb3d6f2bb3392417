#include "enable/enable.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <functional>

#include "base/random.h"
#include "base/text.h"
#include "enable/client_files.h"
#include "base/files.h"
#include "base/text.h"

namespace app_lib::enable {

base::OrderedJson to_json(const EnableFolderResult& result) {
  base::OrderedJson out = base::OrderedJson::object();
  out["files"] = result.files;
  out["connection_key"] = result.connection_key;
  return out;
}

namespace {

bool stat_is(const std::string& path, mode_t kind) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFMT) == kind;
}

using KeyReader = std::optional<std::string> (*)(const std::string&);
using EntryWriter = base::Status (*)(const std::string&, std::string_view, std::string_view,
                                     const std::optional<std::string>&);

}  // namespace

base::Result<EnableFolderResult> enable_folder_at(const std::string& folder,
                                                  const std::vector<std::string>& clients,
                                                  const std::optional<std::string>& workspace_id,
                                                  const std::string& home) {
  // The system calls would stop reading the path at a NUL and act on another folder.
  if (folder.find('\0') != std::string::npos) return base::fail(std::string(kFolderPathHasNul));
  if (!stat_is(folder, S_IFDIR)) return base::fail(std::string(kFolderNotFound));

  auto requested = [&](std::string_view name) {
    return std::find(clients.begin(), clients.end(), name) != clients.end();
  };

  std::optional<std::string> shared_key;
  EnableFolderResult result;
  auto run_step = [&](const std::string& path, KeyReader read_key,
                      EntryWriter write_entry) -> base::Status {
    std::string key;
    if (auto existing = read_key(path)) {
      key = std::move(*existing);
    } else if (shared_key) {
      key = *shared_key;
    } else {
      key = new_connection_key();
    }
    shared_key = key;
    if (auto written = write_entry(path, kLocalMcpUrl, key, workspace_id); !written) {
      return written;
    }
    result.files.push_back(path);
    return {};
  };

  if (requested(kClaude)) {
    auto done = run_step(base::join_path(folder, ".mcp.json"), read_mcp_json_key, write_mcp_json);
    if (!done) return base::fail(done.error());
  }
  if (requested(kCodex)) {
    auto done =
        run_step(base::join_path(folder, ".codex/config.toml"), read_codex_toml_key, write_codex_toml);
    if (!done) return base::fail(done.error());
  }
  if (requested(kHermes)) {
    const std::string path = base::join_path(home, ".hermes/config.yaml");
    if (stat_is(path, S_IFREG)) {
      auto done = run_step(path, read_hermes_key, write_hermes_config);
      if (!done) return base::fail(done.error());
    }
  }

  if (!shared_key) return base::fail(std::string(kNoClients));
  result.connection_key = std::move(*shared_key);
  return result;
}

base::Result<EnableFolderResult> enable_folder_at(const std::string& folder,
                                                  const std::vector<std::string>& clients,
                                                  const std::optional<std::string>& workspace_id) {
  return enable_folder_at(folder, clients, workspace_id, home_dir());
}

std::string new_connection_key() {
  return "tsc_" + base::base64url_encode(base::random_bytes(9));
}

std::string home_dir() {
  const char* value = std::getenv("HOME");
  if (value == nullptr || !base::is_valid_utf8(value)) return "/";
  return value;
}

}  // namespace app_lib::enable
