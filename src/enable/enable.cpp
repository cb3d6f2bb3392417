#include "enable/enable.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>

#include "base/files.h"
#include "base/random.h"
#include "base/text.h"
#include "enable/client_files.h"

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

// The folder with every symbolic link on its way resolved, or nothing when it is not there.
std::optional<std::string> resolved_folder(const std::string& folder) {
  char resolved[PATH_MAX];
  if (::realpath(folder.c_str(), resolved) == nullptr) return std::nullopt;
  return std::string(resolved);
}

// The first symbolic link among `root`/`relative` and the folders on its way below
// `root`, as a path relative to `root`; nothing when there is none. What cannot be
// looked at is no link: the write that follows reports it.
std::optional<std::string> first_link_below(const std::string& root, std::string_view relative) {
  std::string prefix;
  for (std::size_t from = 0; from <= relative.size();) {
    const auto slash = relative.find('/', from);
    const std::size_t end = slash == std::string_view::npos ? relative.size() : slash;
    prefix = std::string(relative.substr(0, end));
    struct stat st {};
    if (::lstat(base::join_path(root, prefix).c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return prefix;
    from = end + 1;
  }
  return std::nullopt;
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
  // The folder is resolved once: every file below is reached from this one path, so a
  // link to the folder that changes meanwhile cannot move the writes elsewhere.
  const auto root = resolved_folder(folder);
  if (!root || !stat_is(*root, S_IFDIR)) return base::fail(std::string(kFolderNotFound));

  auto requested = [&](std::string_view name) {
    return std::find(clients.begin(), clients.end(), name) != clients.end();
  };

  // The folder's own files, as the answer names them and as they are reached.
  struct FolderFile {
    std::string_view relative;
    KeyReader read_key;
    EntryWriter write_entry;
  };
  std::vector<FolderFile> folder_files;
  if (requested(kClaude)) folder_files.push_back({".mcp.json", read_mcp_json_key, write_mcp_json});
  if (requested(kCodex)) folder_files.push_back({".codex/config.toml", read_codex_toml_key, write_codex_toml});

  // A folder from elsewhere (a cloned repository) can carry its files as symbolic links
  // to the user's own files: nothing is written through one, at the file or at a folder
  // on its way, and every target is looked at before anything is written.
  for (const FolderFile& f : folder_files) {
    if (auto link = first_link_below(*root, f.relative)) {
      return base::fail(symbolic_link_refused(base::join_path(folder, *link)));
    }
  }

  std::optional<std::string> shared_key;
  EnableFolderResult result;
  auto run_step = [&](const std::string& path, const std::string& shown, KeyReader read_key,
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
    result.files.push_back(shown);
    return {};
  };

  for (const FolderFile& f : folder_files) {
    auto done = run_step(base::join_path(*root, f.relative), base::join_path(folder, f.relative), f.read_key,
                         f.write_entry);
    if (!done) return base::fail(done.error());
  }
  // The Hermes file is the user's own, in the home folder: a link there (a dotfile
  // manager's) is followed.
  if (requested(kHermes)) {
    const std::string path = base::join_path(home, ".hermes/config.yaml");
    if (stat_is(path, S_IFREG)) {
      auto done = run_step(path, path, read_hermes_key, write_hermes_config);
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

std::string symbolic_link_refused(const std::string& path) {
  return path + " 이(가) 심볼릭 링크여서 폴더를 활성화하지 않았습니다. 폴더 안의 링크를 따라 파일을 쓰지 "
                "않으므로 아무 파일도 쓰지 않았습니다. 링크를 지우거나 실제 파일로 바꾼 뒤 다시 시도하세요.";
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
