// The line-delimited JSON channel: framing, the reader thread, the writes and the wait
// for a response with its time limit.
#include "agent_sessions/json_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent_sessions/codex_app_server.h"
#include "base/service_settings.h"

namespace app_lib::agent_sessions {
namespace {

using base::Json;
using namespace std::chrono_literals;
using ::testing::StartsWith;

constexpr std::string_view kTimeout =
    "Codex 연결 준비 시간이 초과됐습니다. Codex를 업데이트한 뒤 다시 시도해 주세요.";

TEST(JsonLine, CompactSortedNonAsciiAsIsOneLineFeed) {
  const Json message = {{"zeta", 1},   {"Zeta", 2}, {"a", {{"b", "가\n\"x\""}, {"A", nullptr}}},
                        {"é", "😀"}, {"_", Json::array()}};
  EXPECT_EQ(json_line(message),
            "{\"Zeta\":2,\"_\":[],\"a\":{\"A\":null,\"b\":\"가\\n\\\"x\\\"\"},\"zeta\":1,\"é\":\"😀\"}\n");
  // Bytes that are not UTF-8 become U+FFFD instead of failing.
  EXPECT_EQ(json_line(Json{{"cwd", std::string("/w\xff")}}), "{\"cwd\":\"/w\xEF\xBF\xBD\"}\n");
}

TEST(JsonLine, RequestsOfTheSession) {
  EXPECT_EQ(json_line(codex_initialize_request()),
            std::string(R"({"id":0,"method":"initialize","params":{"clientInfo":{"name":"teskaron_runner","title":"Teskaron Runner","version":")") +
                base::kVersion + "\"}}}\n");
  EXPECT_EQ(json_line(codex_thread_start_request("/tmp/\xC3 x")),
            "{\"id\":3,\"method\":\"thread/start\",\"params\":{\"approvalPolicy\":\"never\",\"cwd\":"
            "\"/tmp/\xEF\xBF\xBD x\",\"ephemeral\":false,\"serviceName\":\"teskaron_runner\"}}\n");
  EXPECT_EQ(json_line(codex_request_refusal(Json::array({1}))),
            "{\"error\":{\"code\":-32601,\"message\":\"Teskaron Runner does not support interactive "
            "app-server requests.\"},\"id\":[1]}\n");
}

TEST(JsonInt64, IntegersOnly) {
  EXPECT_EQ(json_int64(Json(3)), 3);
  EXPECT_EQ(json_int64(Json(-4)), -4);
  EXPECT_EQ(json_int64(Json::parse("9223372036854775807")), INT64_MAX);
  EXPECT_FALSE(json_int64(Json::parse("9223372036854775808")));
  EXPECT_FALSE(json_int64(Json::parse("1.0")));
  EXPECT_FALSE(json_int64(Json("1")));
  EXPECT_FALSE(json_int64(Json()));
}

// Feeds `lines` through a reader into a channel the test waits on.
class ChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    auto pipe = base::make_pipe();
    ASSERT_TRUE(pipe);
    writer_ = std::move(pipe->write_end);
    auto reader = JsonLineReader::start(std::move(pipe->read_end), channel_);
    ASSERT_TRUE(reader) << reader.error();
    reader_ = std::move(*reader);
  }
  void TearDown() override {
    writer_.reset();
    reader_.reset();
  }
  void feed(std::string_view text) { ASSERT_TRUE(writer_.write_all(text)); }

  JsonChannelPtr channel_ = std::make_shared<JsonChannel>();
  base::UniqueFd writer_;
  std::unique_ptr<JsonLineReader> reader_;
};

TEST_F(ChannelTest, SkipsOtherMessagesUntilTheAwaitedId) {
  feed("{\"method\":\"note\",\"params\":{}}\n"
       "not json\n"
       "{\"id\":3,\"result\":{\"late\":true}}\n"
       "{\"id\":\"2\",\"result\":\"string id\"}\n"
       "{\"id\":2.0,\"result\":\"float id\"}\n"
       "[2]\n"
       "{\"id\":2,\"result\":{\"ok\":1}}\n"
       "{\"id\":4,\"error\":{\"message\":\"거부\"}}\n"
       "{\"id\":5,\"error\":{\"code\":1}}\n"
       "{\"id\":6}\n"
       "{\"id\":7,\"result\":null}\n");
  auto result = wait_for_app_server_response(*channel_, 2, 20s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (Json{{"ok", 1}}));
  EXPECT_EQ(wait_for_app_server_response(*channel_, 4, 20s).error(), "거부");
  EXPECT_EQ(wait_for_app_server_response(*channel_, 5, 20s).error(), "Codex가 연결 요청을 거부했습니다.");
  EXPECT_EQ(wait_for_app_server_response(*channel_, 6, 20s).error(), "Codex 연결 응답이 비어 있습니다.");
  auto null_result = wait_for_app_server_response(*channel_, 7, 20s);
  ASSERT_TRUE(null_result);
  EXPECT_TRUE(null_result->is_null());
  // Id 3 came before it was awaited: it was dropped, so the wait runs out.
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_for_app_server_response(*channel_, 3, 300ms).error(), kTimeout);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
}

TEST_F(ChannelTest, EndedReaderFailsTheWaitAtOnce) {
  feed("{\"id\":9,\"result\":{}}\n");
  writer_.reset();  // end of file: the reader ends
  const auto begin = std::chrono::steady_clock::now();
  EXPECT_EQ(wait_for_app_server_response(*channel_, 1, 60s).error(), kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
}

TEST_F(ChannelTest, LineNotUtf8EndsTheReader) {
  feed("{\"id\":1,\"result\":1}\n\xff\xfe\n{\"id\":2,\"result\":2}\n");
  EXPECT_EQ(*wait_for_app_server_response(*channel_, 1, 20s), Json(1));
  EXPECT_EQ(wait_for_app_server_response(*channel_, 2, 60s).error(), kTimeout);
  reader_->join();  // it has ended without the writer going away
}

TEST_F(ChannelTest, GoneReceiverEndsTheReaderAtTheNextLine) {
  channel_->close_receiving();
  feed("{\"id\":1,\"result\":1}\n");
  reader_->join();
  EXPECT_FALSE(channel_->send(Json(1)));
}

TEST(WriteAppServerMessage, OneLineOrTheErrorTexts) {
  ::signal(SIGPIPE, SIG_IGN);
  auto pipe = base::make_pipe();
  ASSERT_TRUE(pipe);
  ASSERT_TRUE(write_app_server_message(pipe->write_end, Json{{"method", "config/mcpServer/reload"}, {"id", 3}}));
  char buffer[128];
  auto n = pipe->read_end.read_some(buffer, sizeof buffer);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buffer, *n), "{\"id\":3,\"method\":\"config/mcpServer/reload\"}\n");
  pipe->read_end.reset();
  EXPECT_EQ(write_app_server_message(pipe->write_end, Json{{"id", 1}}).error(),
            "Codex 연결 요청을 만들지 못했습니다: Broken pipe (os error 32)");
}

}  // namespace
}  // namespace app_lib::agent_sessions
