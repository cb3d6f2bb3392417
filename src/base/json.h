// JSON on nlohmann/json.
//
// `Json` objects keep their members sorted by key (ascending byte order), which is the
// order the system writes on the wire and in files. `OrderedJson` keeps insertion order,
// for records returned to the web interface in their declared member order.
// All functions may be called from any thread; a `FieldReader` belongs to one thread.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// What decoding does with a member name given twice in one object.
enum class DuplicateMembers {
  reject,      // the text does not decode ("duplicate field `name`")
  keep_first,  // the first value stays, later ones are read and dropped
  keep_last,   // each later value replaces the earlier one
};

struct ParseOptions {
  DuplicateMembers duplicates = DuplicateMembers::reject;
  // Names that may occur only once in the outermost object even where duplicates are
  // kept (the members a message must carry exactly once).
  std::vector<std::string_view> once_in_outer_object = {};
};

// Strict decoding: the whole text must be one JSON value; by default no object may
// contain the same member twice. The error is the decoder's message, without the
// library's internal "[json.exception...]" tag.
Result<Json> parse_json(std::string_view text, const ParseOptions& options = {});

// The types a FieldReader reads. A string list is an array of strings, a string map an
// object whose values are strings.
enum class FieldType { string, integer, boolean, object, array, string_list, string_map };

// Why a member could not be read; a FieldWording turns it into the error text.
struct FieldProblem {
  enum class Kind {
    missing,        // a required member is absent
    wrong_type,     // the member has another type (null counts as a type here)
    wrong_element,  // an element of a string list or a value of a string map is no string
  };
  Kind kind;
  std::string_view name;
  FieldType expected;
  bool null_allowed = false;  // the member is optional and null counts as absent
};
using FieldWording = std::string (*)(const FieldProblem& problem);

// The texts of the decoders of files and requests:
//   missing field `name`
//   invalid type for `name`: expected a string (an integer, a boolean, an object, a list,
//                                                 a list of strings, a map of strings)
//   invalid type in `name`: expected a string
std::string field_text(const FieldProblem& problem);

// The text when the decoded value is not an object: "invalid type: expected a JSON object".
inline constexpr std::string_view kNotAnObject = "invalid type: expected a JSON object";

// parse_json for a text that must hold one object, as every decoder of requests and files
// reads: fails with the decoder's message, or with kNotAnObject for any other value.
Result<Json> parse_json_object(std::string_view text, const ParseOptions& options = {});

// Lenient reading of messages whose shape is not guaranteed (agent output, a peer's
// messages, answers read back): each follows `path` one object member at a time from
// `value` and gives nothing when a step is not an object or lacks the member, or the value
// at the end has another type. An empty path names `value` itself.
const Json* json_at(const Json& value, std::initializer_list<std::string_view> path);
std::optional<std::string> string_at(const Json& value, std::initializer_list<std::string_view> path);
// A JSON integer (not a number with a fraction or exponent) that fits.
std::optional<std::int64_t> integer_at(const Json& value, std::initializer_list<std::string_view> path);
std::optional<bool> boolean_at(const Json& value, std::initializer_list<std::string_view> path);

// Reads the members of one JSON object by name and type. The first failure is kept and
// every later read does nothing, so a decoder reads its members in order and checks
// `ok()` once. Members not read are ignored.
//
//   required(name, out)  absent: "missing"; any other type, null included: "wrong type"
//   optional(name, out)  absent: `out` keeps its value; null or another type: "wrong type"
//   optional(name, std::optional<T>& out)  absent or null: `out` keeps its value; another
//                                          type: "wrong type"
//
// An integer is a JSON integer (not a number with a fraction or exponent).
class FieldReader {
 public:
  // `object` must be an object and outlive the reader.
  explicit FieldReader(const Json& object, FieldWording wording = field_text);

  FieldReader& required(std::string_view name, std::string& out);
  FieldReader& required(std::string_view name, std::int64_t& out);
  FieldReader& required(std::string_view name, bool& out);
  FieldReader& required(std::string_view name, Json::object_t& out);
  FieldReader& required(std::string_view name, Json::array_t& out);
  FieldReader& required(std::string_view name, std::vector<std::string>& out);
  FieldReader& required(std::string_view name, std::map<std::string, std::string>& out);

  FieldReader& optional(std::string_view name, std::string& out);
  FieldReader& optional(std::string_view name, std::int64_t& out);
  FieldReader& optional(std::string_view name, bool& out);
  FieldReader& optional(std::string_view name, Json::object_t& out);
  FieldReader& optional(std::string_view name, Json::array_t& out);
  FieldReader& optional(std::string_view name, std::vector<std::string>& out);
  FieldReader& optional(std::string_view name, std::map<std::string, std::string>& out);

  FieldReader& optional(std::string_view name, std::optional<std::string>& out);
  FieldReader& optional(std::string_view name, std::optional<std::int64_t>& out);
  FieldReader& optional(std::string_view name, std::optional<bool>& out);
  FieldReader& optional(std::string_view name, std::optional<Json::object_t>& out);

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }
  // The first failure's text; empty while ok.
  const std::string& error() const;
  Status status() const;

 private:
  enum class Presence { required, optional };
  template <class T>
  FieldReader& read(std::string_view name, Presence presence, T& out);
  template <class T>
  FieldReader& read_nullable(std::string_view name, std::optional<T>& out);

  const Json& object_;
  FieldWording wording_;
  std::optional<std::string> error_;
};

}  // namespace app_lib::base
