// The Codex project file ".codex/config.toml": a managed block between two markers.
#include <cerrno>

#include "base/files.h"
#include "base/text.h"
#include "enable/client_file_rules.h"
#include "enable/client_files.h"
#include "enable/quoting.h"

namespace app_lib::enable {

namespace {

// The first line at or after `from` that is `marker` (white space after it aside). A
// marker's text inside a value does not count: values are written on one line with their
// line breaks escaped, so no value can start a line.
std::size_t find_marker_line(std::string_view text, std::string_view marker, std::size_t from = 0) {
  for (auto at = text.find(marker, from); at != std::string_view::npos; at = text.find(marker, at + 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;
    const auto after = at + marker.size();
    const auto line_end = text.find('\n', after);
    const std::string_view rest = text.substr(after, line_end == std::string_view::npos ? std::string_view::npos : line_end - after);
    if (base::trim(rest).empty()) return at;
  }
  return std::string_view::npos;
}

std::string without_leading_line_feeds(std::string_view text) {
  const auto first = text.find_first_not_of('\n');
  return first == std::string_view::npos ? std::string() : std::string(text.substr(first));
}

}  // namespace

std::optional<std::string> read_codex_toml_key(const std::string& path) {
  const auto file = base::read_file_bytes(path);
  if (!file.ok() || !base::is_valid_utf8(*file)) return std::nullopt;
  const std::string_view text = *file;
  const auto start = find_marker_line(text, kCodexStartMarker);
  if (start == std::string_view::npos) return std::nullopt;
  const auto end = find_marker_line(text, kCodexEndMarker, start);
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view block = text.substr(start, end - start);
  const auto name = block.find(kConnectionHeader);
  if (name == std::string_view::npos) return std::nullopt;
  const auto equals = block.find('=', name);
  if (equals == std::string_view::npos) return std::nullopt;
  const auto quote = block.find('"', equals);
  if (quote == std::string_view::npos) return std::nullopt;
  return decode_toml_basic(block.substr(quote + 1));
}

std::string codex_block(std::string_view url, std::string_view key,
                        const std::optional<std::string>& workspace_id) {
  std::string block;
  block.append(kCodexStartMarker).append("\n");
  block += "[mcp_servers.teskaron]\n";
  block += "url = " + toml_basic_string(url) + "\n";
  block += "enabled = true\n";
  block += "[mcp_servers.teskaron.http_headers]\n";
  block += toml_basic_string(kConnectionHeader) + " = " + toml_basic_string(key) + "\n";
  if (workspace_id) {
    block += toml_basic_string(kWorkspaceHeader) + " = " + toml_basic_string(*workspace_id) + "\n";
  }
  block.append(kCodexEndMarker).append("\n");
  return block;
}

base::Status write_codex_toml(const std::string& path, std::string_view url, std::string_view key,
                              const std::optional<std::string>& workspace_id) {
  const auto slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto made = base::create_dir_all(path.substr(0, slash)); !made) return made;
  }

  auto file = base::read_file_bytes(path);
  if (!file.ok()) {
    if (file.sys_errno() != ENOENT) {
      return base::fail(unchanged_because(path, "을 읽을 수 없어") + ": " +
                        file.error());
    }
    file = std::string();
  } else if (!base::is_valid_utf8(*file)) {
    return base::fail(unchanged_because(path, "이 올바른 UTF-8 텍스트가 아니어서"));
  }
  const std::string_view text = *file;

  // The end marker is looked for after the start marker, as when reading the key: an end
  // marker standing alone before the block must not make the block look incomplete, or
  // every enablement would append one more copy of it.
  std::string base_text;
  // Both markers count only as lines of their own: a key that holds a marker's text (it
  // may come from a folder's own .mcp.json) must not cut the block short.
  const auto start = find_marker_line(text, kCodexStartMarker);
  const auto end =
      start == std::string_view::npos ? std::string_view::npos : find_marker_line(text, kCodexEndMarker, start);
  if (end != std::string_view::npos) {
    std::string joined(text.substr(0, start));
    const auto marker_line_end = text.find('\n', end);
    if (marker_line_end != std::string_view::npos) joined += without_leading_line_feeds(text.substr(marker_line_end));
    base_text = std::string(base::trim_end(joined));
  } else {
    base_text = std::string(base::trim_end(text));
  }

  const std::string block = codex_block(url, key, workspace_id);
  const std::string content = base_text.empty() ? block : base_text + "\n\n" + block;
  // A project file: a link there is replaced, never written through (enable_folder_at
  // refuses such a folder before it gets here).
  return base::write_file_atomically(path, content, base::AtomicWrite{.mode = std::nullopt, .follow_links = false});
}

}  // namespace app_lib::enable
