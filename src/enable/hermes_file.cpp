// The Hermes file "~/.hermes/config.yaml": the "teskaron" member of its "mcp_servers:"
// section.
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "enable/client_file_rules.h"
#include "enable/client_files.h"
#include "enable/quoting.h"

namespace app_lib::enable {

std::optional<std::string> read_hermes_key(const std::string& path) {
  const auto file = base::read_file_bytes(path);
  if (!file.ok() || !base::is_valid_utf8(*file)) return std::nullopt;
  const std::string_view text = *file;
  const std::string needle = std::string(kConnectionHeader) + ":";
  const auto at = text.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view line = text.substr(at);
  line = line.substr(0, line.find('\n'));
  const std::string_view after_colon = line.substr(line.find(':') + 1);

  // A value written as a double-quoted scalar is read back whole, escapes decoded, so that
  // a value written by write_hermes_config returns unchanged.
  std::string value;
  if (auto quoted = decode_yaml_double_quoted(after_colon)) {
    value = std::move(*quoted);
  } else {
    std::string_view piece = base::trim(after_colon.substr(0, after_colon.find(':')));
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    value = std::string(piece);
  }
  if (value.empty()) return std::nullopt;
  return value;
}

base::Status write_hermes_config(const std::string& path, std::string_view url,
                                 std::string_view key,
                                 const std::optional<std::string>& workspace_id) {
  const auto file = base::read_file_bytes(path);
  if (!file.ok()) return file.failure();
  if (!base::is_valid_utf8(*file)) return base::fail("stream did not contain valid UTF-8");

  std::vector<std::string> lines;
  {
    const std::string_view text = base::trim_end(*file);
    std::size_t from = 0;
    for (;;) {
      const auto lf = text.find('\n', from);
      if (lf == std::string_view::npos) {
        lines.emplace_back(text.substr(from));
        break;
      }
      lines.emplace_back(text.substr(from, lf - from));
      from = lf + 1;
    }
  }

  std::vector<std::string> entry = {
      "  teskaron:",
      "    url: " + yaml_double_quoted(url),
      "    enabled: true",
      "    headers:",
      "      " + std::string(kConnectionHeader) + ": " + yaml_double_quoted(key),
  };
  if (workspace_id) {
    entry.push_back("      " + std::string(kWorkspaceHeader) + ": " +
                    yaml_double_quoted(*workspace_id));
  }

  constexpr std::string_view kHeader = "mcp_servers:";
  std::size_t header = lines.size();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (std::string_view(lines[i]).starts_with(kHeader)) {
      header = i;
      break;
    }
  }

  std::vector<std::string> out;
  if (header < lines.size()) {
    // The entry lines go below the header, so the header itself must open a block
    // mapping. An inline empty value is the same empty mapping written out; any other
    // inline value is a form these line edits cannot extend without breaking the file.
    const std::string_view rest =
        base::trim(std::string_view(lines[header]).substr(kHeader.size()));
    if (!rest.empty() && rest.front() != '#') {
      if (rest == "{}" || rest == "~" || rest == "null" || rest == "Null" || rest == "NULL") {
        lines[header] = std::string(kHeader);
      } else {
        return base::fail(unchanged_because(path, "의 mcp_servers: 줄에 값이 함께 있어"));
      }
    }

    std::size_t end = lines.size();
    for (std::size_t i = header + 1; i < lines.size(); ++i) {
      if (!is_blank(lines[i]) && lines[i].front() != ' ') {
        end = i;
        break;
      }
    }
    out.assign(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(header) + 1);
    bool dropping = false;
    for (std::size_t i = header + 1; i < end; ++i) {
      const std::string& line = lines[i];
      if (base::trim_end(line) == "  teskaron:") {
        dropping = true;
      } else if (dropping && (is_blank(line) || std::string_view(line).starts_with("    "))) {
        // part of the earlier entry
      } else {
        dropping = false;
        out.push_back(line);
      }
    }
    out.insert(out.end(), entry.begin(), entry.end());
    out.insert(out.end(), lines.begin() + static_cast<std::ptrdiff_t>(end), lines.end());
  } else {
    out = std::move(lines);
    if (!is_blank(out.back())) out.emplace_back();
    out.emplace_back(kHeader);
    out.insert(out.end(), entry.begin(), entry.end());
  }

  std::string content;
  for (const auto& line : out) content.append(line).push_back('\n');
  return base::write_file_atomically(path, content);
}

}  // namespace app_lib::enable
