/*
 * Turns the stored configuration into JSON text and back, and puts that text on disk. Reading is
 * lenient about members that are absent, while writing puts out every member, with null for an
 * unset string. persist encodes the whole record each time and replaces the file, so a caller must
 * pass the complete record and not just what changed.
 */
#include "daemon/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "base/errors.h"
#include "base/files.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"

namespace app_lib::daemon {

namespace {

using base::Json;
using base::OrderedJson;

}  // namespace

base::Result<StoredConfig> decode_config(std::string_view text) {
  auto parsed = base::parse_json_object(text);
  if (!parsed) return parsed.failure();
  // Every member is optional; the strings may be null, the maps and the list may not.
  StoredConfig c;
  base::FieldReader fields(*parsed);
  fields.optional("device_name", c.device_name)
      .optional("install_id", c.install_id)
      .optional("default_workspace_id", c.default_workspace_id)
      .optional("tokens", c.tokens)
      .optional("folder_tokens", c.folder_tokens)
      .optional("workspace_names", c.workspace_names)
      .optional("pending_agent_choices", c.pending_agent_choices)
      .optional("pending_folder_keys", c.pending_folder_keys);
  // One test after the chain covers all members. A partly decoded record must not get out:
  // persisting it later would drop the tokens that failed to decode.
  if (!fields) return base::fail(fields.error());
  return c;
}

std::string encode_config(const StoredConfig& c) {
  // null keeps an unset string apart from an empty one when the file is read back.
  auto opt = [](const std::optional<std::string>& s) {
    return s ? OrderedJson(*s) : OrderedJson(nullptr);
  };
  auto map = [](const std::map<std::string, std::string>& m) {
    OrderedJson out = OrderedJson::object();
    // The map iterates in key order, so equal maps give the same text.
    for (const auto& [k, v] : m) out[k] = v;
    return out;
  };
  OrderedJson doc = OrderedJson::object();
  doc["device_name"] = opt(c.device_name);
  doc["install_id"] = opt(c.install_id);
  doc["default_workspace_id"] = opt(c.default_workspace_id);
  doc["tokens"] = map(c.tokens);
  doc["folder_tokens"] = map(c.folder_tokens);
  doc["workspace_names"] = map(c.workspace_names);
  // Set before the loop so that an empty list is written as [], since null is refused on reading.
  doc["pending_folder_keys"] = OrderedJson::array();
  for (const auto& k : c.pending_folder_keys) doc["pending_folder_keys"].push_back(k);
  doc["pending_agent_choices"] = map(c.pending_agent_choices);
  return base::to_pretty(doc);
}

base::Status persist(const std::filesystem::path& path, const StoredConfig& config) {
  namespace fs = std::filesystem;
  const fs::path folder = path.parent_path();
  // A bare file name has an empty parent path, and then there is no folder to create.
  if (!folder.empty()) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return base::fail(base::error_code_text(ec));
  }
  // The credentials are never readable by others, not even before the rename.
  return base::write_file_atomically(path, encode_config(config),
                                     base::AtomicWrite{.mode = 0600, .follow_links = false});
}

std::string new_install_id() {
  return "inst-" + base::hex_lower(base::random_bytes(16));
}

}  // namespace app_lib::daemon
