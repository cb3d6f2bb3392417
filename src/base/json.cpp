/*
 * Turns text into JSON values and back, and pulls typed members out of decoded values. Parsing
 * runs the library's parser with a callback that remembers the member names of open objects, so a
 * repeat can be refused or dropped while the text is still being read. FieldReader's public
 * overloads funnel into two private templates, which pick a converter by output type and keep the
 * first failure as text in the reader. The path lookups share one walk and report nothing instead
 * of an error.
 */
#include "base/json.h"

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

namespace app_lib::base {

namespace {
// Without this handler dump() throws on a string that holds invalid UTF-8, and the writers below
// would pass that on to their callers.
constexpr auto kReplace = nlohmann::json::error_handler_t::replace;

// Derives from std::runtime_error and not from the library's exception, so parse_json can tell its
// own refusal from a syntax error and pass the text on with no tag to strip.
struct DuplicateMember : std::runtime_error {
  using std::runtime_error::runtime_error;
};
}  // namespace

std::string to_compact(const Json& value) { return value.dump(-1, ' ', false, kReplace); }
std::string to_compact(const OrderedJson& value) { return value.dump(-1, ' ', false, kReplace); }
std::string to_pretty(const Json& value) { return value.dump(2, ' ', false, kReplace); }
std::string to_pretty(const OrderedJson& value) { return value.dump(2, ' ', false, kReplace); }

Result<Json> parse_json(std::string_view text, const ParseOptions& options) {
  // One set of member names per open object, and how deep the parse is (objects and
  // arrays alike), so that the outermost object's members are known.
  std::vector<std::set<std::string>> open_objects;
  int depth = 0;
  bool outer_is_object = false;
  auto callback = [&](int /*depth*/, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start:
        if (depth == 0) outer_is_object = true;
        ++depth;
        open_objects.emplace_back();
        break;
      case Json::parse_event_t::array_start:
        ++depth;
        break;
      case Json::parse_event_t::object_end:
        --depth;
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::array_end:
        --depth;
        break;
      case Json::parse_event_t::key: {
        const auto& name = parsed.get_ref<const std::string&>();
        // insert().second is true for a name new to the innermost object, which is kept. Only a
        // repeat goes on to the rules below: in {"a":1,"b":{"a":2}} the two names sit in different
        // sets, so neither counts as one.
        if (open_objects.empty() || open_objects.back().insert(name).second) break;
        // A name listed here is refused even under keep_first or keep_last, but only as a member
        // of the outermost object, where depth is 1. In {"id":1,"x":{"id":2,"id":3}} the inner
        // pair is at depth 2 and falls to the general setting.
        const auto& once = options.once_in_outer_object;
        if (options.duplicates == DuplicateMembers::reject ||
            (depth == 1 && outer_is_object && std::find(once.begin(), once.end(), name) != once.end())) {
          throw DuplicateMember("duplicate field `" + name + "`");
        }
        // Not keeping the key drops the value that follows it.
        return options.duplicates != DuplicateMembers::keep_first;
      }
      default:
        break;
    }
    return true;
  };
  try {
    return Json::parse(text.begin(), text.end(), callback);
  } catch (const DuplicateMember& e) {
    return fail(e.what());
  } catch (const Json::exception& e) {
    // The library's message without its internal "[json.exception...] " tag.
    std::string message = e.what();
    // "[json.exception.parse_error.101] parse error at ..." becomes "parse error at ..."; the 2
    // skips the bracket and the space. Without a closing "] " the message stays whole.
    if (message.starts_with("[json.exception.")) {
      if (const auto end = message.find("] "); end != std::string::npos) message.erase(0, end + 2);
    }
    return fail(std::move(message));
  }
}

// ---- FieldReader ------------------------------------------------------------------------

namespace {

// How each output type is read from a member's value. `element_ok` is cleared when the
// value has the container type but an element of the wrong type.
template <class T>
struct Field;

// The primary template has no definition, so reading into a type without a specialization fails to
// compile. Each read() assigns `out` only once the value has passed its checks, so a mismatch
// leaves the caller's value alone.
template <>
struct Field<std::string> {
  static constexpr FieldType type = FieldType::string;
  static bool read(const Json& v, std::string& out, bool&) {
    if (!v.is_string()) return false;
    out = v.get<std::string>();
    return true;
  }
};

template <>
struct Field<std::int64_t> {
  static constexpr FieldType type = FieldType::integer;
  static bool read(const Json& v, std::int64_t& out, bool&) {
    if (!v.is_number_integer()) return false;
    out = v.get<std::int64_t>();
    return true;
  }
};

template <>
struct Field<bool> {
  static constexpr FieldType type = FieldType::boolean;
  static bool read(const Json& v, bool& out, bool&) {
    if (!v.is_boolean()) return false;
    out = v.get<bool>();
    return true;
  }
};

template <>
struct Field<Json::object_t> {
  static constexpr FieldType type = FieldType::object;
  static bool read(const Json& v, Json::object_t& out, bool&) {
    if (!v.is_object()) return false;
    out = v.get_ref<const Json::object_t&>();
    return true;
  }
};

template <>
struct Field<Json::array_t> {
  static constexpr FieldType type = FieldType::array;
  static bool read(const Json& v, Json::array_t& out, bool&) {
    if (!v.is_array()) return false;
    out = v.get_ref<const Json::array_t&>();
    return true;
  }
};

template <>
struct Field<std::vector<std::string>> {
  static constexpr FieldType type = FieldType::string_list;
  static bool read(const Json& v, std::vector<std::string>& out, bool& element_ok) {
    if (!v.is_array()) return false;
    // Filled aside and moved at the end: ["a", 1] stops at the 1 with `out` unchanged. An empty
    // array yields an empty list.
    std::vector<std::string> list;
    list.reserve(v.size());
    for (const auto& e : v) {
      if (!e.is_string()) return element_ok = false;
      list.push_back(e.get<std::string>());
    }
    out = std::move(list);
    return true;
  }
};

template <>
struct Field<std::map<std::string, std::string>> {
  static constexpr FieldType type = FieldType::string_map;
  static bool read(const Json& v, std::map<std::string, std::string>& out, bool& element_ok) {
    if (!v.is_object()) return false;
    std::map<std::string, std::string> map;
    for (const auto& [k, e] : v.items()) {
      if (!e.is_string()) return element_ok = false;
      map.emplace(k, e.get<std::string>());
    }
    out = std::move(map);
    return true;
  }
};

std::string_view type_text(FieldType type) {
  switch (type) {
    case FieldType::string: return "a string";
    case FieldType::integer: return "an integer";
    case FieldType::boolean: return "a boolean";
    case FieldType::object: return "an object";
    case FieldType::array: return "a list";
    case FieldType::string_list: return "a list of strings";
    case FieldType::string_map: return "a map of strings";
  }
  return "a value";
}

}  // namespace

// Ignores null_allowed, so a member that may be null gets the same text as one that may not.
std::string field_text(const FieldProblem& p) {
  const std::string name(p.name);
  switch (p.kind) {
    case FieldProblem::Kind::missing:
      return "missing field `" + name + "`";
    case FieldProblem::Kind::wrong_type:
      return "invalid type for `" + name + "`: expected " + std::string(type_text(p.expected));
    case FieldProblem::Kind::wrong_element:
      return "invalid type in `" + name + "`: expected a string";
  }
  return "invalid field `" + name + "`";
}

FieldReader::FieldReader(const Json& object, FieldWording wording) : object_(object), wording_(wording) {}

template <class T>
FieldReader& FieldReader::read(std::string_view name, Presence presence, T& out) {
  // Once an error is held, later reads leave their outputs untouched, so rely on the outputs only
  // after checking ok().
  if (error_) return *this;
  const auto it = object_.find(name);
  if (it == object_.end()) {
    if (presence == Presence::required) {
      error_ = wording_(FieldProblem{FieldProblem::Kind::missing, name, Field<T>::type});
    }
    return *this;
  }
  bool element_ok = true;
  if (!Field<T>::read(*it, out, element_ok)) {
    // The flag is still true when the value itself had the wrong type, and false only when the
    // container matched and one of its elements did not.
    const auto kind = element_ok ? FieldProblem::Kind::wrong_type : FieldProblem::Kind::wrong_element;
    error_ = wording_(FieldProblem{kind, name, Field<T>::type});
  }
  return *this;
}

template <class T>
FieldReader& FieldReader::read_nullable(std::string_view name, std::optional<T>& out) {
  if (error_) return *this;
  const auto it = object_.find(name);
  if (it == object_.end() || it->is_null()) return *this;
  T value{};
  bool element_ok = true;
  if (!Field<T>::read(*it, value, element_ok)) {
    // The types read this way have no element checks, so wrong_type is the only kind possible;
    // null_allowed tells the wording that null would have passed.
    error_ = wording_(FieldProblem{FieldProblem::Kind::wrong_type, name, Field<T>::type, true});
    return *this;
  }
  out = std::move(value);
  return *this;
}

// The templates are private and defined here, so each supported type needs its plain overloads
// spelled out; one use of the macro defines the required/optional pair declared in the header.
#define TESKARON_FIELD_READS(T)                                                                        \
  FieldReader& FieldReader::required(std::string_view name, T& out) {                                \
    return read(name, Presence::required, out);                                                      \
  }                                                                                                  \
  FieldReader& FieldReader::optional(std::string_view name, T& out) {                                \
    return read(name, Presence::optional, out);                                                      \
  }
TESKARON_FIELD_READS(std::string)
TESKARON_FIELD_READS(std::int64_t)
TESKARON_FIELD_READS(bool)
TESKARON_FIELD_READS(Json::object_t)
TESKARON_FIELD_READS(Json::array_t)
TESKARON_FIELD_READS(std::vector<std::string>)
using StringMap = std::map<std::string, std::string>;
// The alias is needed because the comma in std::map<std::string, std::string> would split the
// macro argument in two.
TESKARON_FIELD_READS(StringMap)
#undef TESKARON_FIELD_READS

FieldReader& FieldReader::optional(std::string_view name, std::optional<std::string>& out) {
  return read_nullable(name, out);
}
FieldReader& FieldReader::optional(std::string_view name, std::optional<std::int64_t>& out) {
  return read_nullable(name, out);
}
FieldReader& FieldReader::optional(std::string_view name, std::optional<bool>& out) {
  return read_nullable(name, out);
}
FieldReader& FieldReader::optional(std::string_view name, std::optional<Json::object_t>& out) {
  return read_nullable(name, out);
}

Result<Json> parse_json_object(std::string_view text, const ParseOptions& options) {
  auto parsed = parse_json(text, options);
  if (parsed && !parsed->is_object()) return fail(std::string(kNotAnObject));
  return parsed;
}

// The result points into `value` and is usable only while that lives unchanged. With the path a,
// b, {"a":{"b":null}} yields a pointer to the null, while {"a":3} yields nullptr because 3 has no
// members.
const Json* json_at(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* current = &value;
  for (const std::string_view name : path) {
    if (!current->is_object()) return nullptr;
    const auto found = current->find(name);
    if (found == current->end()) return nullptr;
    current = &*found;
  }
  return current;
}

std::optional<std::string> string_at(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* found = json_at(value, path);
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::optional<std::int64_t> integer_at(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* found = json_at(value, path);
  if (found == nullptr || !found->is_number_integer()) return std::nullopt;
  // The parser stores non-negative integers as unsigned, so this catches what signed 64 bits
  // cannot hold: 9223372036854775807 passes, 9223372036854775808 gives nothing. Negative values
  // are stored signed and skip the test.
  if (found->is_number_unsigned() &&
      found->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return std::nullopt;
  return found->get<std::int64_t>();
}

std::optional<bool> boolean_at(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* found = json_at(value, path);
  if (found == nullptr || !found->is_boolean()) return std::nullopt;
  return found->get<bool>();
}

const std::string& FieldReader::error() const {
  // Gives the returned reference something lasting to name while there is no error.
  static const std::string kNone;
  return error_ ? *error_ : kNone;
}

Status FieldReader::status() const {
  if (error_) return fail(*error_);
  return {};
}

}  // namespace app_lib::base
