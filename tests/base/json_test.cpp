/*
 * Checks the JSON helpers by feeding them literal text and comparing the exact result: the
 * writers, the strict parser, the path getters and FieldReader. Parsed values are often turned
 * back into text with to_compact, so a fault in the writers can also show up in the parser tests.
 * decode() joins parse_json and a FieldReader chain the way a real decoder would, and its table
 * pins both error wordings and the order in which members are read. Where absence matters, targets
 * start with recognisable values, so an unwanted write is visible.
 */
#include "base/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace app_lib::base {
namespace {

// Keys compare as raw bytes, not alphabetically: "B" (0x42) comes before "a" (0x61), and "é" goes
// last because its UTF-8 form starts with 0xC3. Nested objects are sorted too, so "Z" precedes
// "z". The pretty form indents by two spaces, keeps an empty object on one line and adds no final
// newline.
TEST(JsonWriters, SortKeysByByteOrderCompactAndPretty) {
  const Json v = Json::parse(R"({"b":1,"a":{"z":[],"Z":{}},"é":"x","B":null})");
  EXPECT_EQ(to_compact(v), R"({"B":null,"a":{"Z":{},"z":[]},"b":1,"é":"x"})");
  EXPECT_EQ(to_pretty(Json::parse(R"({"b":[1],"a":{}})")), "{\n  \"a\": {},\n  \"b\": [\n    1\n  ]\n}");
}

TEST(JsonWriters, OrderedKeepsDeclaredOrder) {
  // The keys go in against byte order, so a writer that sorted them would put "alpha" first and
  // fail the comparison.
  OrderedJson v;
  v["zeta"] = 1;
  v["alpha"] = 2;
  EXPECT_EQ(to_compact(v), R"({"zeta":1,"alpha":2})");
}

TEST(JsonWriters, InvalidUtf8IsReplacedNotThrown) {
  // 0xFF cannot occur in UTF-8. It must come out as U+FFFD, the bytes EF BF BD, while the valid
  // "a" before it survives.
  const Json v = std::string("a\xff");
  EXPECT_EQ(to_compact(v), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonWriters, ControlCharactersEscaped) {
  EXPECT_EQ(to_compact(Json(std::string("\"\\\n\x01"))), R"("\"\\\n\u0001")");
}

// The text doubles as the failure message, so a failing row identifies itself.
struct ParseCase {
  const char* text;
  bool ok;
};

TEST(ParseJson, RejectsDuplicatesAtAnyDepthAndTrailingGarbage) {
  const ParseCase cases[] = {
      {R"({"a":1})", true},
      {R"({"a":1,"a":2})", false},
      {R"({"x":{"a":1,"a":1}})", false},
      {R"([{"a":1},{"a":2}])", true},  // same name in sibling objects is fine
      {R"({"a":{"a":1}})", true},      // same name at different depths is fine
      {R"({"a":1} x)", false},
      {"", false},
      {"[1,]", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_json(c.text).ok(), c.ok) << c.text;
  }
  // The table checks success or failure alone. This checks that the message tells a repeated name
  // apart from a syntax error.
  auto dup = parse_json(R"({"k":1,"k":2})");
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().find("duplicate"), std::string::npos);
}

// Moved here with the getter from the agent sessions' event rules.
TEST(JsonAt, FollowsObjectMembers) {
  const Json v = Json::parse(R"({"a":{"b":{"c":"deep","n":1},"s":"top"},"arr":["x"]})");
  EXPECT_EQ(string_at(v, {"a", "s"}), "top");
  EXPECT_EQ(string_at(v, {"a", "b", "c"}), "deep");
  // The member exists but holds a number: the getter answers nullopt instead of converting it to
  // "1".
  EXPECT_EQ(string_at(v, {"a", "b", "n"}), std::nullopt);
  EXPECT_EQ(string_at(v, {"a", "b"}), std::nullopt);
  EXPECT_EQ(string_at(v, {"a", "missing"}), std::nullopt);
  // Stepping into a string ends the walk with nullopt, not an exception.
  EXPECT_EQ(string_at(v, {"a", "s", "x"}), std::nullopt);
  // "0" is not taken as an array index; path steps name object members.
  EXPECT_EQ(string_at(v, {"arr", "0"}), std::nullopt);
  EXPECT_EQ(string_at(Json("str"), {"a", "b"}), std::nullopt);
  // The empty path names the value itself.
  EXPECT_EQ(string_at(Json("str"), {}), "str");
  // These compare addresses: json_at points into the document itself and makes no copy, so the
  // pointer must not outlive v.
  EXPECT_EQ(json_at(v, {}), &v);
  EXPECT_EQ(json_at(v, {"a", "b"}), &v["a"]["b"]);
  EXPECT_EQ(json_at(v, {"arr", "x"}), nullptr);
}

TEST(JsonAt, IntegersAndBooleansOfTheirOwnTypeOnly) {
  // "u" is 2^63-1, the largest int64, and "big" is one more, which must be refused rather than
  // wrapped to a negative number. "e" equals 1000 but is written in floating-point form, so it
  // does not count as an integer.
  const Json v = Json::parse(
      R"({"i":-7,"u":9223372036854775807,"big":9223372036854775808,"f":1.5,"e":1e3,"s":"1","t":true,"n":null})");
  EXPECT_EQ(integer_at(v, {"i"}), -7);
  EXPECT_EQ(integer_at(v, {"u"}), std::numeric_limits<std::int64_t>::max());
  for (const char* name : {"big", "f", "e", "s", "t", "n", "missing"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(integer_at(v, {name}), std::nullopt);
  }
  EXPECT_EQ(boolean_at(v, {"t"}), true);
  EXPECT_EQ(boolean_at(v, {"i"}), std::nullopt);
  EXPECT_EQ(boolean_at(v, {"n"}), std::nullopt);
}

}  // namespace
}  // namespace app_lib::base

namespace app_lib::base {
namespace {

// One row: the policy for repeated names, plus the names that may not repeat in the outermost
// object whatever that policy says.
struct DuplicateCase {
  const char* name;
  const char* text;
  DuplicateMembers duplicates;
  std::vector<std::string_view> once;
  const char* decoded;  // compact form, or nullptr: an error naming the duplicate
};

TEST(ParseJson, DuplicateMembersAsAsked) {
  using enum DuplicateMembers;
  // The once list overrides the policy: with keep_last, a repeated "cwd" fails even though both
  // values are "a", while "x":1,"x":2 becomes 2. It does not reach nested objects, nor objects
  // inside an outer array. Dropping a repeated member drops its whole subtree, as the row with the
  // nested array under the second "a" shows.
  const DuplicateCase cases[] = {
      {"reject", R"({"a":1,"a":2})", reject, {}, nullptr},
      {"keep first", R"({"a":1,"b":0,"a":2})", keep_first, {}, R"({"a":1,"b":0})"},
      {"keep last", R"({"a":1,"b":0,"a":2})", keep_last, {}, R"({"a":2,"b":0})"},
      {"keep first drops a nested value", R"({"a":{"x":1},"a":{"y":[1,{"z":2}]}})", keep_first, {}, R"({"a":{"x":1}})"},
      {"keep last, nested", R"({"o":{"a":1,"a":[2]}})", keep_last, {}, R"({"o":{"a":[2]}})"},
      {"keep first in an array", R"([{"a":1,"a":2},{"a":3}])", keep_first, {}, R"([{"a":1},{"a":3}])"},
      {"once in the outer object", R"({"cwd":"a","x":1,"x":2,"cwd":"a"})", keep_last, {"cwd"}, nullptr},
      {"once: other names may repeat", R"({"cwd":"a","x":1,"x":2})", keep_last, {"cwd"}, R"({"cwd":"a","x":2})"},
      {"once: only the outer object", R"({"cwd":"a","n":{"cwd":1,"cwd":2}})", keep_last, {"cwd"},
       R"({"cwd":"a","n":{"cwd":2}})"},
      {"once: an object inside an outer array", R"([{"cwd":1,"cwd":2}])", keep_first, {"cwd"}, R"([{"cwd":1}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto parsed = parse_json(c.text, ParseOptions{.duplicates = c.duplicates, .once_in_outer_object = c.once});
    if (c.decoded == nullptr) {
      // ASSERT leaves the whole test, so error() is not read from a success, but later rows do not
      // run either.
      ASSERT_FALSE(parsed.ok());
      EXPECT_NE(parsed.error().find("duplicate field `"), std::string::npos) << parsed.error();
    } else {
      ASSERT_TRUE(parsed.ok()) << parsed.error();
      EXPECT_EQ(to_compact(*parsed), c.decoded);
    }
  }
}

// One decoder's members, read in order: the first failure is the answer.
struct Decoded {
  std::string name;
  std::int64_t count = 0;
  bool flag = false;
  // The std::optional members accept null as absent; the plain ones above keep their default when
  // absent but refuse null.
  std::optional<std::string> note;
  std::optional<std::int64_t> since;
  std::vector<std::string> tags;
  std::map<std::string, std::string> labels;
  Json::object_t extra;
  Json::array_t items;
};

// Parse errors pass through unchanged, so a caller sees either the parser's message or the
// reader's.
Result<Decoded> decode(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed) return fail(parsed.error());
  Decoded d;
  FieldReader f(*parsed);
  // The call order decides which problem is reported: with {"count":"x","flag":1} both values are
  // wrong, yet the answer is the missing name because it is read first.
  f.required("name", d.name)
      .optional("count", d.count)
      .optional("flag", d.flag)
      .optional("note", d.note)
      .optional("since", d.since)
      .optional("tags", d.tags)
      .optional("labels", d.labels)
      .optional("extra", d.extra)
      .optional("items", d.items);
  // One check after the chain is enough, since the reader holds on to its first failure. A partly
  // filled d is not returned.
  if (!f) return fail(f.error());
  return d;
}

TEST(ParseJson, AnObjectOrTheReasonItIsNot) {
  EXPECT_EQ(*parse_json_object(R"({"a":1})"), Json({{"a", 1}}));
  // The last entry is a JSON string whose content looks like an object; it must still be refused.
  for (const char* other : {"[]", "null", "1", R"("{}")"}) {
    const auto r = parse_json_object(other);
    ASSERT_FALSE(r) << other;
    EXPECT_EQ(r.error(), kNotAnObject) << other;
  }
  // Text that is no JSON keeps the decoder's message; the options still apply.
  EXPECT_EQ(parse_json_object("{").error(), parse_json("{").error());
  EXPECT_FALSE(parse_json_object(R"({"a":1,"a":2})"));
  EXPECT_TRUE(parse_json_object(R"({"a":1,"a":2})", {.duplicates = DuplicateMembers::keep_last}));
}

// The wording separates two levels: "invalid type for" means the member itself, "invalid type in"
// means an element or map value inside it. Messages are compared whole, so any rewording breaks
// these rows. An unknown member is ignored.
TEST(FieldReader, MembersByNameAndTypeInOneTextShape) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {"required only", R"({"name":"n"})", nullptr},
      {"every member", R"({"name":"n","count":-3,"flag":true,"note":"x","since":5,"tags":["a"],"labels":{"k":"v"},)"
                       R"("extra":{"a":[1]},"items":[1,"b"],"unknown":{}})", nullptr},
      {"optional nulls count as absent", R"({"name":"n","note":null,"since":null})", nullptr},
      {"missing", R"({"count":1})", "missing field `name`"},
      {"required null", R"({"name":null})", "invalid type for `name`: expected a string"},
      {"required number", R"({"name":1})", "invalid type for `name`: expected a string"},
      {"integer with a fraction", R"({"name":"n","count":1.5})", "invalid type for `count`: expected an integer"},
      {"integer as text", R"({"name":"n","count":"1"})", "invalid type for `count`: expected an integer"},
      {"optional with a default is not nullable", R"({"name":"n","flag":null})",
       "invalid type for `flag`: expected a boolean"},
      {"nullable of another type", R"({"name":"n","note":7})", "invalid type for `note`: expected a string"},
      {"nullable integer", R"({"name":"n","since":"soon"})", "invalid type for `since`: expected an integer"},
      {"list not a list", R"({"name":"n","tags":"a"})", "invalid type for `tags`: expected a list of strings"},
      {"list element", R"({"name":"n","tags":["a",1]})", "invalid type in `tags`: expected a string"},
      {"map not a map", R"({"name":"n","labels":[]})", "invalid type for `labels`: expected a map of strings"},
      {"map value", R"({"name":"n","labels":{"k":null}})", "invalid type in `labels`: expected a string"},
      {"object", R"({"name":"n","extra":[]})", "invalid type for `extra`: expected an object"},
      {"array", R"({"name":"n","items":{}})", "invalid type for `items`: expected a list"},
      {"the first failure wins", R"({"count":"x","flag":1})", "missing field `name`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto d = decode(c.text);
    if (c.error == nullptr) {
      // Rows that decode check success alone; the stored values are checked in the next test.
      EXPECT_TRUE(d.ok()) << d.error();
    } else {
      ASSERT_FALSE(d.ok());
      EXPECT_EQ(d.error(), c.error);
    }
  }
}

TEST(FieldReader, KeepsValuesAndLeavesAbsentOnesAlone) {
  // 9007199254740993 is 2^53+1, the first whole number a double cannot hold; a detour through one
  // would give 9007199254740992.
  const Json object = Json::parse(R"({"name":"n","count":9007199254740993,"tags":[],"note":null})");
  std::string name;
  std::int64_t count = 0;
  // The starting values of flag, note and tags differ from what a fresh target would hold, so a
  // reset to the default would be noticed.
  bool flag = true;
  std::optional<std::string> note = "before";
  std::vector<std::string> tags = {"old"};
  FieldReader f(object);
  f.required("name", name).optional("count", count).optional("flag", flag).optional("note", note).optional("tags", tags);
  ASSERT_TRUE(f.ok()) << f.error();
  EXPECT_TRUE(f.status().ok());
  EXPECT_EQ(name, "n");
  EXPECT_EQ(count, 9007199254740993);  // exact, not through a double
  EXPECT_TRUE(flag);                   // absent: unchanged
  EXPECT_EQ(note, "before");           // null: unchanged
  EXPECT_TRUE(tags.empty());           // present and empty: replaced
}

TEST(FieldReader, ReadsAfterAFailureChangeNothingAndTheWordingIsTheCallers) {
  const Json object = Json::parse(R"({"a":1,"b":"x"})");
  std::string a = "kept";
  std::string b;
  // The callback turns a problem into the error text, replacing the default wording. Its parts
  // show which fields were set: "a wrong" means the kind was wrong_type and null was not allowed.
  FieldReader f(object, [](const FieldProblem& p) {
    return std::string(p.name) + (p.kind == FieldProblem::Kind::wrong_type ? " wrong" : " other") +
           (p.null_allowed ? " nullable" : "");
  });
  // "b" holds a valid string, so b staying empty proves that the failure on "a" stopped the
  // reading, not a second error.
  f.required("a", a).required("b", b);
  EXPECT_FALSE(f.ok());
  EXPECT_EQ(f.error(), "a wrong");
  EXPECT_EQ(f.status().error(), "a wrong");
  EXPECT_EQ(a, "kept");
  EXPECT_EQ(b, "");  // not read after the failure

  // A nullable member's problem says so (the window's wording names null as allowed).
  const Json other = Json::parse(R"({"c":2})");
  std::optional<std::string> c;
  FieldReader g(other, [](const FieldProblem& p) {
    return std::string(p.name) + (p.null_allowed ? " nullable" : " plain");
  });
  // null_allowed follows from the std::optional target. The chained call returns the reader, so
  // the error can be read straight from it.
  EXPECT_EQ(g.optional("c", c).error(), "c nullable");
}

}  // namespace
}  // namespace app_lib::base
