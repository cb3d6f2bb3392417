// The stored configuration, `daemon.json`: the record, its file format and its writer.
// Functions here touch no shared state and may be called from any thread; in the
// running program `persist` is only called by the holder of the configuration lock.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace app_lib::daemon {

struct StoredConfig {
  std::optional<std::string> device_name;
  std::optional<std::string> install_id;
  std::optional<std::string> default_workspace_id;
  std::map<std::string, std::string> tokens;                 // workspace id -> "tsk_" token
  std::map<std::string, std::string> folder_tokens;          // connection key -> token
  std::map<std::string, std::string> workspace_names;        // workspace id -> display name
  std::vector<std::string> pending_folder_keys;              // first-arrival order, no duplicates
  std::map<std::string, std::string> pending_agent_choices;  // key -> compact JSON text

  bool operator==(const StoredConfig&) const = default;
};

inline constexpr std::string_view kConfigFileName = "daemon.json";

// Decodes the file's text. Missing members take their defaults; unknown members are
// ignored; invalid JSON, a wrong type or a member occurring twice is an error.
base::Result<StoredConfig> decode_config(std::string_view text);

// The file's text: two-space indentation, members in the record's order, no final
// line break.
std::string encode_config(const StoredConfig& config);

// Writes the record to `path`, replacing the file atomically: a temporary file created
// with mode 0600 in the same folder is written, flushed to disk and renamed over the
// path. Creates missing parent folders. Returns the system's error text on failure.
base::Status persist(const std::filesystem::path& path, const StoredConfig& config);

// "inst-" followed by 32 lower-case hexadecimal digits from 16 random bytes.
std::string new_install_id();

}  // namespace app_lib::daemon
