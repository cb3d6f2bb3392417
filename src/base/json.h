// JSON on nlohmann/json.
//
// `Json` objects keep their members sorted by key (ascending byte order), which is the
// order the system writes on the wire and in files. `OrderedJson` keeps insertion order,
// for records returned to the web interface in their declared member order.
// All functions may be called from any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/result.h"

namespace app_lib::base {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// Compact text: no spaces or line breaks. Non-ASCII text is written as is; invalid
// UTF-8 inside strings is replaced with U+FFFD rather than failing.
std::string to_compact(const Json& value);
std::string to_compact(const OrderedJson& value);

// Two-space indentation, one member per line, `{}`/`[]` for empty containers, no final
// line break.
std::string to_pretty(const Json& value);
std::string to_pretty(const OrderedJson& value);

// Strict decoding: the whole text must be one JSON value, and no object may contain the
// same member twice. The error is the decoder's message, without the library's internal
// "[json.exception...]" tag.
Result<Json> parse_json(std::string_view text);

}  // namespace app_lib::base
