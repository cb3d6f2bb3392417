// The writers of the agent client files: whatever connection key and workspace id they
// are given (a key is copied from a folder's own files, so it can be anything), what they
// write reads back, with the same JSON, TOML and YAML libraries the tests use, as exactly
// the values given, under the one `teskaron` entry, with the rest of the file kept; and
// the program's own readers give the key back.
//
// Input: one byte of choices (bit 0: a workspace id is given; bits 1-2: which earlier
// content the files hold), then the key, a 0xFF byte (never part of UTF-8) and the
// workspace id.
#include <toml++/toml.h>
#include <unistd.h>
#include <yaml.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "enable/client_files.h"

namespace {

namespace fs = std::filesystem;
using app_lib::base::Json;

constexpr std::string_view kUrl = "http://127.0.0.1:8791/mcp";

[[noreturn]] void wrong(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "client_files_fuzz: %s %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

// A fresh folder for one input, removed with it (libFuzzer ends the process without the
// handlers of exit); in memory where there is such a file system, since each write is
// flushed to disk.
struct Folder {
  Folder() {
    std::error_code ec;
    const fs::path base = fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "client-files-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) wrong("mkdtemp");
    path = pattern;
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  fs::path path;
};

void put(const fs::path& path, const std::optional<std::string>& content) {
  std::error_code ec;
  fs::remove(path, ec);
  if (!content) return;
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << *content;
}

std::string get(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The earlier content of each file, by the choice in the input. nullopt: no file.
struct Earlier {
  std::optional<std::string> json, toml, yaml;
  // A member the earlier content holds that must survive, as (name, value); empty: none.
  std::string json_member, toml_key, yaml_key;
};

const std::array<Earlier, 4> kEarlier{{
    {std::nullopt, std::nullopt, "", "", "", ""},
    {"{}", "model = \"o3\"\n", "model: x\n", "", "model", "model"},
    {R"({"mcpServers":{"other":{"command":"x"}},"z":1})", "[profiles.a]\nx = 1\n",
     "mcp_servers:\n  other:\n    url: \"u\"\nlast: 1\n", "z", "profiles", "last"},
    {R"({"mcpServers":{"teskaron":{"headers":{"X-Teskaron-Connection":"old","X-Teskaron-Workspace":"w"},"url":"u"}}})",
     "a = 1\n\n# >>> Teskaron MCP (managed by Teskaron)\n[mcp_servers.teskaron]\nurl = \"u\"\n"
     "[mcp_servers.teskaron.http_headers]\n\"X-Teskaron-Connection\" = \"old\"\n# <<< Teskaron MCP\n\n[b]\nc = 2\n",
     "mcp_servers:\n  teskaron:\n    url: \"u\"\n    headers:\n      X-Teskaron-Connection: \"old\"\n\nother: 1\n",
     "", "b", "other"},
}};

// ---- YAML, read with libyaml into nested mappings of scalars

struct YamlNode {
  bool scalar = false;
  std::string text;
  std::vector<std::string> keys;  // a mapping's, in order, each with its value below
  std::vector<YamlNode> values;
  const YamlNode* find(std::string_view key) const;
};

const YamlNode* YamlNode::find(std::string_view key) const {
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return &values[i];
  return nullptr;
}

std::optional<YamlNode> load_yaml(const std::string& text) {
  yaml_parser_t parser;
  yaml_document_t document;
  if (!yaml_parser_initialize(&parser)) return std::nullopt;
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()), text.size());
  const bool loaded = yaml_parser_load(&parser, &document) != 0;
  yaml_parser_delete(&parser);
  if (!loaded) return std::nullopt;
  std::function<YamlNode(yaml_node_t*)> convert = [&](yaml_node_t* node) {
    YamlNode out;
    if (node == nullptr) return out;
    if (node->type == YAML_SCALAR_NODE) {
      out.scalar = true;
      out.text.assign(reinterpret_cast<const char*>(node->data.scalar.value), node->data.scalar.length);
    } else if (node->type == YAML_MAPPING_NODE) {
      for (auto* pair = node->data.mapping.pairs.start; pair < node->data.mapping.pairs.top; ++pair) {
        YamlNode key = convert(yaml_document_get_node(&document, pair->key));
        out.keys.push_back(key.text);
        out.values.push_back(convert(yaml_document_get_node(&document, pair->value)));
      }
    }
    return out;
  };
  yaml_node_t* root = yaml_document_get_root_node(&document);
  std::optional<YamlNode> result;
  if (root != nullptr) result = convert(root);
  yaml_document_delete(&document);
  return result;
}

void check_json(const fs::path& path, const Earlier& earlier, const std::string& key,
                const std::optional<std::string>& workspace) {
  const std::string text = get(path);
  const Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) wrong(".mcp.json does not parse", text);
  const Json& entry = doc["mcpServers"]["teskaron"];
  if (entry["url"] != kUrl || entry["type"] != "http") wrong(".mcp.json url or type", text);
  const Json& headers = entry["headers"];
  if (headers.value("X-Teskaron-Connection", Json()) != key) wrong(".mcp.json key", text);
  if (workspace ? headers.value("X-Teskaron-Workspace", Json()) != *workspace : headers.contains("X-Teskaron-Workspace"))
    wrong(".mcp.json workspace", text);
  if (!earlier.json_member.empty() && !doc.contains(earlier.json_member)) wrong(".mcp.json lost a member", text);
  if (earlier.json && earlier.json->find("other") != std::string::npos && !doc["mcpServers"].contains("other"))
    wrong(".mcp.json lost another server", text);
  if (app_lib::enable::read_mcp_json_key(path.string()) != key) wrong(".mcp.json key read back", text);
}

void check_toml(const fs::path& path, const Earlier& earlier, const std::string& key,
                const std::optional<std::string>& workspace) {
  const std::string text = get(path);
  toml::table table;
  try {
    table = toml::parse(text);
  } catch (const toml::parse_error& e) {
    wrong("config.toml does not parse", std::string(e.description()) + "\n" + text);
  }
  const auto entry = table["mcp_servers"]["teskaron"];
  if (entry["url"].value<std::string>() != kUrl || entry["enabled"].value<bool>() != true)
    wrong("config.toml url or enabled", text);
  const auto headers = entry["http_headers"];
  if (headers["X-Teskaron-Connection"].value<std::string>() != key) wrong("config.toml key", text);
  if (headers["X-Teskaron-Workspace"].value<std::string>() != workspace) wrong("config.toml workspace", text);
  if (!earlier.toml_key.empty() && !table.contains(earlier.toml_key)) wrong("config.toml lost a setting", text);
  if (app_lib::enable::read_codex_toml_key(path.string()) != key) wrong("config.toml key read back", text);
}

void check_yaml(const fs::path& path, const Earlier& earlier, const std::string& key,
                const std::optional<std::string>& workspace) {
  const std::string text = get(path);
  const auto root = load_yaml(text);
  if (!root) wrong("config.yaml does not parse", text);
  const YamlNode* servers = root->find("mcp_servers");
  const YamlNode* entry = servers ? servers->find("teskaron") : nullptr;
  if (entry == nullptr) wrong("config.yaml has no entry", text);
  const YamlNode* url = entry->find("url");
  if (url == nullptr || url->text != kUrl) wrong("config.yaml url", text);
  const YamlNode* headers = entry->find("headers");
  if (headers == nullptr) wrong("config.yaml headers", text);
  const YamlNode* got_key = headers->find("X-Teskaron-Connection");
  if (got_key == nullptr || !got_key->scalar || got_key->text != key) wrong("config.yaml key", text);
  const YamlNode* got_workspace = headers->find("X-Teskaron-Workspace");
  if (workspace ? (got_workspace == nullptr || got_workspace->text != *workspace) : got_workspace != nullptr)
    wrong("config.yaml workspace", text);
  if (!earlier.yaml_key.empty() && root->find(earlier.yaml_key) == nullptr) wrong("config.yaml lost a setting", text);
  // The Hermes reader takes an empty key for none.
  const auto read_back = app_lib::enable::read_hermes_key(path.string());
  if (key.empty() ? read_back.has_value() : read_back != key) wrong("config.yaml key read back", text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t choices = data[0];
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto split = rest.find('\xff');
  const std::string key(rest.substr(0, split));
  std::optional<std::string> workspace;
  if (choices & 1) workspace = std::string(split == std::string_view::npos ? std::string_view() : rest.substr(split + 1));
  // Keys and workspace ids reach the writers from JSON and from files read as UTF-8 text:
  // they are always valid UTF-8.
  if (!app_lib::base::is_valid_utf8(key) || (workspace && !app_lib::base::is_valid_utf8(*workspace))) return 0;
  const Earlier& earlier = kEarlier[(choices >> 1) & 3];

  const Folder folder;
  const fs::path json = folder.path / ".mcp.json";
  const fs::path toml = folder.path / ".codex" / "config.toml";
  const fs::path yaml = folder.path / "config.yaml";
  put(json, earlier.json);
  put(toml, earlier.toml);
  put(yaml, earlier.yaml);

  // Written twice: an entry written over one of its own reads the same.
  for (int round = 0; round < 2; ++round) {
    if (auto st = app_lib::enable::write_mcp_json(json.string(), kUrl, key, workspace); !st) wrong(".mcp.json write", st.error());
    if (auto st = app_lib::enable::write_codex_toml(toml.string(), kUrl, key, workspace); !st) wrong("config.toml write", st.error());
    if (auto st = app_lib::enable::write_hermes_config(yaml.string(), kUrl, key, workspace); !st) wrong("config.yaml write", st.error());
    check_json(json, earlier, key, workspace);
    check_toml(toml, earlier, key, workspace);
    check_yaml(yaml, earlier, key, workspace);
  }
  return 0;
}
