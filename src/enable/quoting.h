// Quoting of values in the agent clients' TOML and YAML files, and the decoding of what
// those quotes hold when reading an entry back. May be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace app_lib::enable {

// A TOML basic string: the value between double quotes, with backslash, double quote and
// control characters escaped. A value that needs no escaping is just quoted.
std::string toml_basic_string(std::string_view value);

// A YAML double-quoted scalar: backslash, double quote, control characters and the
// characters YAML treats as line breaks escaped. A value that needs no escaping is just
// quoted.
std::string yaml_double_quoted(std::string_view value);

// Decodes a TOML basic string whose opening quote stood just before `text`: up to the
// first unescaped double quote, or to the end of `text` when none follows. An escape that
// is not valid TOML is kept as written.
std::string decode_toml_basic(std::string_view text);

// Decodes a YAML double-quoted scalar that makes up the whole of `text` (surrounding white
// space aside). Nullopt when `text` is not exactly one such scalar.
std::optional<std::string> decode_yaml_double_quoted(std::string_view text);

}  // namespace app_lib::enable
