// The messages between the program and its window host: each end's encoding is what the
// other decodes, on the wire as the two processes have always spoken, and a message of
// the wrong shape is dropped or read with its defaults, never thrown on.
#include "gtk_shell/window_protocol.h"

#include <gtest/gtest.h>

namespace app_lib::gtk_shell::protocol {
namespace {

using base::Json;

TEST(WindowProtocol, EachMessageOnTheWireAndBack) {
  struct ToCase {
    ToHost message;
    const char* wire;
  };
  const ToCase to_host[] = {
      {WindowOp{WindowOp::Kind::show}, R"({"op":"show"})"},
      {WindowOp{WindowOp::Kind::hide}, R"({"op":"hide"})"},
      {WindowOp{WindowOp::Kind::unminimize}, R"({"op":"unminimize"})"},
      {WindowOp{WindowOp::Kind::minimize}, R"({"op":"minimize"})"},
      {WindowOp{WindowOp::Kind::focus}, R"({"op":"focus"})"},
      {PageEvent{"runner.activity", R"({"b":1,"a":2})"}, R"({"detail":"{\"b\":1,\"a\":2}","name":"runner.activity","op":"event"})"},
      {CommandAnswer{7, std::string(R"({"z":1,"a":[]})"), {}}, R"({"id":7,"op":"reply","value":"{\"z\":1,\"a\":[]}"})"},
      {CommandAnswer{8, std::nullopt, "실패했습니다"}, R"({"error":"실패했습니다","id":8,"op":"reply"})"},
      {Evaluate{3, "return 1;"}, R"({"id":3,"op":"eval","script":"return 1;"})"},
  };
  for (const auto& c : to_host) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(base::to_compact(encode(c.message)), c.wire);
    const auto back = decode_to_host(Json::parse(c.wire));
    ASSERT_TRUE(back);
    EXPECT_EQ(base::to_compact(encode(*back)), c.wire);
  }

  struct FromCase {
    FromHost message;
    const char* wire;
  };
  const FromCase from_host[] = {
      {Command{1, "daemon_status", "{}"}, R"({"args":"{}","id":1,"name":"daemon_status","type":"command"})"},
      {CloseAsked{}, R"({"type":"close"})"},
      {ExitAsked{3, true}, R"({"code":3,"restart":true,"type":"exit"})"},
      {PageState{true}, R"({"open":true,"type":"page"})"},
      {Visibility{false}, R"({"type":"visible","visible":false})"},
      {Minimized{true}, R"({"minimized":true,"type":"minimized"})"},
      {BrowserOpened{"https://example.test/", false, "no browser"},
       R"({"error":"no browser","opened":false,"type":"browser","url":"https://example.test/"})"},
      {Evaluated{4, false, "no page"}, R"({"id":4,"ok":false,"type":"evaluated","value":"no page"})"},
  };
  for (const auto& c : from_host) {
    SCOPED_TRACE(c.wire);
    EXPECT_EQ(base::to_compact(encode(c.message)), c.wire);
    const auto back = decode_from_host(Json::parse(c.wire));
    ASSERT_TRUE(back);
    EXPECT_EQ(base::to_compact(encode(*back)), c.wire);
  }
}

TEST(WindowProtocol, MessagesOfTheWrongShape) {
  // Dropped: unknown kinds, and what carries no id where an answer must go back.
  for (const char* wire : {R"({})", R"({"op":"explode"})", R"({"op":5})", R"({"type":"show"})"}) {
    SCOPED_TRACE(wire);
    EXPECT_FALSE(decode_to_host(Json::parse(wire)));
  }
  for (const char* wire : {R"({})", R"({"type":"explode"})", R"({"type":"command","name":"x"})",
                           R"({"type":"command","id":"1"})", R"({"type":"command","id":1.5})",
                           R"({"type":"evaluated","ok":true})", R"({"op":"show"})"}) {
    SCOPED_TRACE(wire);
    EXPECT_FALSE(decode_from_host(Json::parse(wire)));
  }

  // Read with their defaults: members missing or of another type.
  const auto command = decode_from_host(Json::parse(R"({"type":"command","id":2,"name":7,"args":""})"));
  ASSERT_TRUE(command);
  EXPECT_EQ(std::get<Command>(*command).name, "");
  EXPECT_EQ(std::get<Command>(*command).args, "{}");  // no arguments: an empty object
  const auto exit = decode_from_host(Json::parse(R"({"type":"exit","code":"9","restart":"yes"})"));
  ASSERT_TRUE(exit);
  EXPECT_EQ(std::get<ExitAsked>(*exit).code, 0);
  EXPECT_FALSE(std::get<ExitAsked>(*exit).restart);
  const auto reply = decode_to_host(Json::parse(R"({"op":"reply","error":null})"));
  ASSERT_TRUE(reply);
  EXPECT_EQ(std::get<CommandAnswer>(*reply).id, -1);  // an answer to nothing the host asked
  EXPECT_FALSE(std::get<CommandAnswer>(*reply).value);
  EXPECT_EQ(std::get<CommandAnswer>(*reply).error, "");
}

}  // namespace
}  // namespace app_lib::gtk_shell::protocol
