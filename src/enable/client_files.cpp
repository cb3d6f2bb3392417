#include "enable/client_files.h"

#include <cerrno>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "base/files.h"

namespace app_lib::enable {

namespace {

using base::Json;

std::string unchanged_because(const std::string& path, std::string_view reason) {
  return path + " 파일" + std::string(reason) + " 수정하지 않았습니다";
}

const char kHex[] = "0123456789ABCDEF";

void append_hex_byte(std::string& out, unsigned char c) {
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Reads `digits` hexadecimal digits at `text[i]`; nullopt when they are not all there.
std::optional<char32_t> hex_code(std::string_view text, std::size_t i, std::size_t digits) {
  if (i + digits > text.size()) return std::nullopt;
  char32_t cp = 0;
  for (std::size_t k = 0; k < digits; ++k) {
    const int v = base::hex_digit_value(text[i + k]);
    if (v < 0) return std::nullopt;
    cp = cp * 16 + static_cast<char32_t>(v);
  }
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return cp;
}

bool is_blank(std::string_view line) {
  return base::trim(line).empty();
}

std::string without_leading_line_feeds(std::string_view text) {
  const auto first = text.find_first_not_of('\n');
  return first == std::string_view::npos ? std::string() : std::string(text.substr(first));
}

}  // namespace

// ---- Quoting

std::string toml_basic_string(std::string_view value) {
  std::string out = "\"";
  for (const char ch : value) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\u00";
          append_hex_byte(out, c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string yaml_double_quoted(std::string_view value) {
  std::string out = "\"";
  for (std::size_t i = 0; i < value.size(); ++i) {
    const auto c = static_cast<unsigned char>(value[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case 0x00:
        out += "\\0";
        continue;
      case 0x07:
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case 0x0B:
        out += "\\v";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case 0x1B:
        out += "\\e";
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      append_hex_byte(out, c);
      continue;
    }
    // C1 controls (U+0080..U+009F, NEL among them) and the Unicode line and paragraph
    // separators: YAML readers treat some as line breaks and reject the others unquoted.
    if (c == 0xC2 && i + 1 < value.size()) {
      const auto next = static_cast<unsigned char>(value[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        if (next == 0x85) {
          out += "\\N";
        } else {
          out += "\\x";
          append_hex_byte(out, next);
        }
        ++i;
        continue;
      }
    }
    if (c == 0xE2 && i + 2 < value.size() && static_cast<unsigned char>(value[i + 1]) == 0x80) {
      const auto last = static_cast<unsigned char>(value[i + 2]);
      if (last == 0xA8 || last == 0xA9) {
        out += last == 0xA8 ? "\\L" : "\\P";
        i += 2;
        continue;
      }
    }
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
  return out;
}

namespace {

// Decodes a TOML basic string whose opening quote stood just before `text`: up to the
// first unescaped double quote, or to the end of `text` when none follows. An escape that
// is not valid TOML is kept as written.
std::string decode_toml_basic(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') break;
    if (c != '\\' || i + 1 >= text.size()) {
      out.push_back(c);
      continue;
    }
    const char e = text[i + 1];
    switch (e) {
      case 'b':
        out.push_back('\b');
        ++i;
        continue;
      case 't':
        out.push_back('\t');
        ++i;
        continue;
      case 'n':
        out.push_back('\n');
        ++i;
        continue;
      case 'f':
        out.push_back('\f');
        ++i;
        continue;
      case 'r':
        out.push_back('\r');
        ++i;
        continue;
      case '"':
        out.push_back('"');
        ++i;
        continue;
      case '\\':
        out.push_back('\\');
        ++i;
        continue;
      case 'u':
      case 'U': {
        const std::size_t digits = e == 'u' ? 4 : 8;
        if (auto cp = hex_code(text, i + 2, digits)) {
          append_utf8(out, *cp);
          i += 1 + digits;
          continue;
        }
        break;
      }
      default:
        break;
    }
    out.push_back(c);
  }
  return out;
}

// Decodes a YAML double-quoted scalar that makes up the whole of `text` (surrounding white
// space aside). Nullopt when `text` is not exactly one such scalar.
std::optional<std::string> decode_yaml_double_quoted(std::string_view text) {
  text = base::trim(text);
  if (text.size() < 2 || text.front() != '"') return std::nullopt;
  std::string out;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      if (!base::trim(text.substr(i + 1)).empty()) return std::nullopt;
      return out;
    }
    if (c != '\\') {
      out.push_back(c);
      continue;
    }
    if (++i >= text.size()) return std::nullopt;
    switch (text[i]) {
      case '0':
        out.push_back('\0');
        break;
      case 'a':
        out.push_back('\a');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 't':
      case '\t':
        out.push_back('\t');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'v':
        out.push_back('\v');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 'e':
        out.push_back('\x1B');
        break;
      case ' ':
        out.push_back(' ');
        break;
      case '"':
        out.push_back('"');
        break;
      case '/':
        out.push_back('/');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case 'N':
        append_utf8(out, 0x85);
        break;
      case '_':
        append_utf8(out, 0xA0);
        break;
      case 'L':
        append_utf8(out, 0x2028);
        break;
      case 'P':
        append_utf8(out, 0x2029);
        break;
      case 'x':
      case 'u':
      case 'U': {
        const std::size_t digits = text[i] == 'x' ? 2 : text[i] == 'u' ? 4 : 8;
        auto cp = hex_code(text, i + 1, digits);
        if (!cp) return std::nullopt;
        append_utf8(out, *cp);
        i += digits;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return std::nullopt;  // no closing quote
}

}  // namespace

// ---- Claude Code

std::optional<std::string> read_mcp_json_key(const std::string& path) {
  const base::FileRead file = base::read_file_bytes(path);
  if (!file.ok()) return std::nullopt;
  auto parsed = base::parse_json(file.bytes);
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
  const base::FileRead file = base::read_file_bytes(path);
  if (file.ok()) {
    // A file that holds nothing but white space has nothing to keep.
    if (!base::trim(file.bytes).empty()) {
      auto parsed = base::parse_json(file.bytes);
      if (!parsed) {
        return base::fail(unchanged_because(path, "이 올바른 JSON 형식이 아니어서") + ": " +
                          parsed.error());
      }
      if (!parsed->is_object()) {
        return base::fail(unchanged_because(path, "의 최상위 값이 JSON 객체가 아니어서"));
      }
      doc = std::move(*parsed);
    }
  } else if (file.error != ENOENT) {
    return base::fail(unchanged_because(path, "을 읽을 수 없어") + ": " +
                      base::errno_text(file.error));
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

  return base::write_file_atomically(path, base::to_pretty(doc) + "\n");
}

// ---- Codex

std::optional<std::string> read_codex_toml_key(const std::string& path) {
  const base::FileRead file = base::read_file_bytes(path);
  if (!file.ok() || !base::is_valid_utf8(file.bytes)) return std::nullopt;
  const std::string_view text = file.bytes;
  const auto start = text.find(kCodexStartMarker);
  if (start == std::string_view::npos) return std::nullopt;
  const auto end = text.find(kCodexEndMarker, start);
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

  base::FileRead file = base::read_file_bytes(path);
  if (!file.ok()) {
    if (file.error != ENOENT) {
      return base::fail(unchanged_because(path, "을 읽을 수 없어") + ": " +
                        base::errno_text(file.error));
    }
    file.bytes.clear();
  } else if (!base::is_valid_utf8(file.bytes)) {
    return base::fail(unchanged_because(path, "이 올바른 UTF-8 텍스트가 아니어서"));
  }
  const std::string_view text = file.bytes;

  // The end marker is looked for after the start marker, as when reading the key: an end
  // marker standing alone before the block must not make the block look incomplete, or
  // every enablement would append one more copy of it.
  std::string base_text;
  const auto start = text.find(kCodexStartMarker);
  const auto end =
      start == std::string_view::npos ? std::string_view::npos : text.find(kCodexEndMarker, start);
  if (end != std::string_view::npos) {
    std::string joined(text.substr(0, start));
    joined += without_leading_line_feeds(text.substr(end + kCodexEndMarker.size()));
    base_text = std::string(base::trim_end(joined));
  } else {
    base_text = std::string(base::trim_end(text));
  }

  const std::string block = codex_block(url, key, workspace_id);
  const std::string content = base_text.empty() ? block : base_text + "\n\n" + block;
  return base::write_file_atomically(path, content);
}

// ---- Hermes

std::optional<std::string> read_hermes_key(const std::string& path) {
  const base::FileRead file = base::read_file_bytes(path);
  if (!file.ok() || !base::is_valid_utf8(file.bytes)) return std::nullopt;
  const std::string_view text = file.bytes;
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
  const base::FileRead file = base::read_file_bytes(path);
  if (!file.ok()) return base::fail(base::errno_text(file.error));
  if (!base::is_valid_utf8(file.bytes)) return base::fail("stream did not contain valid UTF-8");

  std::vector<std::string> lines;
  {
    const std::string_view text = base::trim_end(file.bytes);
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
