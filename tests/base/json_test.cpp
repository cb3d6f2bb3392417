#include "base/json.h"

#include <gtest/gtest.h>

namespace app_lib::base {
namespace {

TEST(JsonWriters, SortKeysByByteOrderCompactAndPretty) {
  const Json v = Json::parse(R"({"b":1,"a":{"z":[],"Z":{}},"é":"x","B":null})");
  EXPECT_EQ(to_compact(v), R"({"B":null,"a":{"Z":{},"z":[]},"b":1,"é":"x"})");
  EXPECT_EQ(to_pretty(Json::parse(R"({"b":[1],"a":{}})")), "{\n  \"a\": {},\n  \"b\": [\n    1\n  ]\n}");
}

TEST(JsonWriters, OrderedKeepsDeclaredOrder) {
  OrderedJson v;
  v["zeta"] = 1;
  v["alpha"] = 2;
  EXPECT_EQ(to_compact(v), R"({"zeta":1,"alpha":2})");
}

TEST(JsonWriters, InvalidUtf8IsReplacedNotThrown) {
  const Json v = std::string("a\xff");
  EXPECT_EQ(to_compact(v), "\"a\xEF\xBF\xBD\"");
}

TEST(JsonWriters, ControlCharactersEscaped) {
  EXPECT_EQ(to_compact(Json(std::string("\"\\\n\x01"))), R"("\"\\\n\u0001")");
}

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
  auto dup = parse_json(R"({"k":1,"k":2})");
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().find("duplicate"), std::string::npos);
}

}  // namespace
}  // namespace app_lib::base
