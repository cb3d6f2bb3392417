// The Claude Code project file ".mcp.json".
#include <cerrno>

#include "base/files.h"
#include "base/json.h"
#include "enable/client_file_rules.h"
#include "enable/client_files.h"

namespace app_lib::enable {

using base::Json;

std::optional<std::string> read_mcp_json_key(const std::string& path) {
  const auto file = base::read_file_bytes(path);
  if (!file.ok()) return std::nullopt;
  auto parsed = base::parse_json(*file);
  if (!parsed) return std::nullopt;
  const Json* node = &*parsed;
  for (const char* member : {"mcpServers", "teskaron", "headers", "X-Teskaron-Connection"}) {
    if (!node->is_object()) return std::nullopt;
    const auto it = node->find(member);
    if (it == node->end()) return std::nullopt;
    node = &*it;
  }
  if (!node->is_string()) return std::nullopt;
  return node->get<std::string>();
}

base::Status write_mcp_json(const std::string& path, std::string_view url, std::string_view key,
                            const std::optional<std::string>& workspace_id) {
  Json doc = Json::object();
  const auto file = base::read_file_bytes(path);
  if (file.ok()) {
    // A file that holds nothing but white space has nothing to keep.
    if (!base::trim(*file).empty()) {
      auto parsed = base::parse_json(*file);
      if (!parsed) {
        return base::fail(unchanged_because(path, "이 올바른 JSON 형식이 아니어서") + ": " +
                          parsed.error());
      }
      if (!parsed->is_object()) {
        return base::fail(unchanged_because(path, "의 최상위 값이 JSON 객체가 아니어서"));
      }
      doc = std::move(*parsed);
    }
  } else if (file.sys_errno() != ENOENT) {
    return base::fail(unchanged_because(path, "을 읽을 수 없어") + ": " +
                      file.error());
  }

  auto servers = doc.find("mcpServers");
  if (servers == doc.end()) {
    servers = doc.emplace("mcpServers", Json::object()).first;
  } else if (!servers->is_object()) {
    return base::fail(unchanged_because(path, "의 \"mcpServers\" 값이 JSON 객체가 아니어서"));
  }

  Json headers = Json::object();
  headers[std::string(kConnectionHeader)] = std::string(key);
  if (workspace_id) headers[std::string(kWorkspaceHeader)] = *workspace_id;
  Json entry = Json::object();
  entry["headers"] = std::move(headers);
  entry["type"] = "http";
  entry["url"] = std::string(url);
  (*servers)["teskaron"] = std::move(entry);

  // A project file: a link there is replaced, never written through (enable_folder_at
  // refuses such a folder before it gets here).
  return base::write_file_atomically(path, base::to_pretty(doc) + "\n", base::AtomicWrite{.mode = std::nullopt, .follow_links = false});
}

}  // namespace app_lib::enable
