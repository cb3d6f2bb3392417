// The line-delimited JSON channel: framing, the reader thread, the writes and the wait
// for a response with its time limit.
#include "agent_sessions/json_lines.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <set>
#include <sstream>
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

// Expected both when a wait uses up its limit and when the reader ended early. The text does not
// tell the two apart, so the tests that care also measure the elapsed time.
constexpr std::string_view kTimeout =
    "Codex 연결 준비 시간이 초과됐습니다. Codex를 업데이트한 뒤 다시 시도해 주세요.";

TEST(JsonLine, CompactSortedNonAsciiAsIsOneLineFeed) {
  // Keys sort by byte value, at every depth: Z (0x5A), _ (0x5F), a (0x61), z (0x7A), then é, whose
  // first byte is 0xC3. The line feed inside the string is written as an escape, so the only raw
  // one ends the message.
  const Json message = {{"zeta", 1},   {"Zeta", 2}, {"a", {{"b", "가\n\"x\""}, {"A", nullptr}}},
                        {"é", "😀"}, {"_", Json::array()}};
  EXPECT_EQ(json_line(message),
            "{\"Zeta\":2,\"_\":[],\"a\":{\"A\":null,\"b\":\"가\\n\\\"x\\\"\"},\"zeta\":1,\"é\":\"😀\"}\n");
  // Bytes that are not UTF-8 become U+FFFD instead of failing.
  EXPECT_EQ(json_line(Json{{"cwd", std::string("/w\xff")}}), "{\"cwd\":\"/w\xEF\xBF\xBD\"}\n");
}

// What a client writes into a pipe, read back line by line.
class ClientTest : public ::testing::Test {
 protected:
  // With SIGPIPE at its default, one write into a pipe without a reader would kill the whole test
  // program. Ignored, it becomes an EPIPE error that the code can report.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    auto pipe = base::make_pipe();
    ASSERT_TRUE(pipe);
    read_end_ = std::move(pipe->read_end);
    client_.attach(std::move(pipe->write_end));
  }
  // Closes the client first, because the read loop sees end of file only once the write end is
  // gone; otherwise it would block forever. Call it last in a test, since nothing can be sent
  // afterwards.
  std::string written() {
    client_.close();
    std::string text;
    char buffer[4096];
    for (;;) {
      auto n = read_end_.read_some(buffer, sizeof buffer);
      if (!n || *n == 0) return text;
      text.append(buffer, *n);
    }
  }

  CodexAppServerClient client_{kCodexSessionTexts, kCodexSessionIds};
  base::UniqueFd read_end_;
};

TEST_F(ClientTest, RequestsOfTheSession) {
  ASSERT_TRUE(client_.send(codex_initialize_request()));
  ASSERT_TRUE(client_.send(CodexMessage::make_notification("initialized", Json::object())));
  // The byte C3 opens a two-byte character, but a space follows. The expected line therefore has
  // U+FFFD in its place and keeps the space.
  ASSERT_TRUE(client_.send(codex_thread_start_request("/tmp/\xC3 x")));
  // The refusal repeats the id it was given, even an array, so the expected line ends with the id
  // [1].
  ASSERT_TRUE(client_.send(CodexMessage::make_response(codex_request_refusal(Json::array({1})))));
  // A method a session never sends has no id: nothing is written.
  const auto unknown = client_.request("config/mcpServer/reload", std::nullopt);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.code(), AppServerErrc::unserializable);
  // Ids belong to methods and are not counted up: initialize has 0 and thread/start has 3,
  // although it is the third message. The notification carries no id.
  EXPECT_EQ(written(),
            std::string(R"({"id":0,"method":"initialize","params":{"clientInfo":{"name":"teskaron_runner","title":"Teskaron Runner","version":")") +
                base::kVersion + "\"}}}\n" +
                "{\"method\":\"initialized\",\"params\":{}}\n"
                "{\"id\":3,\"method\":\"thread/start\",\"params\":{\"approvalPolicy\":\"never\",\"cwd\":"
                "\"/tmp/\xEF\xBF\xBD x\",\"ephemeral\":false,\"serviceName\":\"teskaron_runner\"}}\n"
                "{\"error\":{\"code\":-32601,\"message\":\"Teskaron Runner does not support interactive "
                "app-server requests.\"},\"id\":[1]}\n");
}

// Requests written from several threads at once: each line is whole and carries its
// method's id, and the client knows the method of each id it sent (and of no other).
TEST_F(ClientTest, RequestsFromSeveralThreadsKeepTheirMethodsIds) {
  constexpr int kEach = 50;
  const std::vector<std::pair<std::string, std::int64_t>> sent = {
      {"initialize", 0}, {"account/read", 1}, {"thread/start", 3}, {"turn/start", 4}};
  std::vector<std::thread> threads;
  for (const auto& [method, id] : sent) {
    // The method and id are copied into the closure, so a thread does not depend on the loop
    // variables, which are gone by the time it runs.
    threads.emplace_back([this, method = method, id = id] {
      for (int i = 0; i < kEach; ++i) {
        auto written_id = client_.request(method, Json{{"i", i}});
        // A failed ASSERT here leaves only this thread's lambda. The test goes on, and the count
        // per id below then comes out short.
        ASSERT_TRUE(written_id);
        EXPECT_EQ(*written_id, id);
      }
    });
  }
  // The pipe holds far less than all the lines: read while they are written.
  std::string text;
  std::thread reader([&] { text = [&] {
    std::string all;
    char buffer[4096];
    for (;;) {
      auto n = read_end_.read_some(buffer, sizeof buffer);
      if (!n || *n == 0) return all;
      all.append(buffer, *n);
    }
  }(); });
  for (auto& thread : threads) thread.join();
  // Closed only after all writers have joined, or their remaining requests would fail. It must
  // also come before reader.join(), because the reader returns at end of file. The main thread
  // touches text only after that join.
  client_.close();
  reader.join();
  std::map<std::int64_t, int> lines_per_id;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    const Json message = Json::parse(line);
    const std::int64_t id = message.at("id").get<std::int64_t>();
    ++lines_per_id[id];
    // The client is closed by now, yet still answers which method an id belonged to: closing does
    // not clear that record.
    EXPECT_EQ(client_.method_of(id), message.at("method").get<std::string>());
  }
  ASSERT_EQ(lines_per_id.size(), sent.size());
  for (const auto& [method, id] : sent) EXPECT_EQ(lines_per_id[id], kEach) << method;
  EXPECT_FALSE(client_.method_of(2)) << "the sign-in request was never sent";
  EXPECT_FALSE(client_.method_of(5));
  EXPECT_FALSE(client_.method_of(-1));
}

// A write the app-server can no longer receive is reported as a failed write, with the
// errno, in the words of each user of the client; a closed client writes nothing.
TEST(CodexAppServerClient, FailedWritesAndClosedInput) {
  ::signal(SIGPIPE, SIG_IGN);
  struct Case {
    // A reference, so the texts must outlive the case; the two constants used below do.
    const CodexWriteTexts& texts;
    std::string failed_write, closed;
  };
  const std::vector<Case> cases = {
      {kCodexSessionTexts, "Codex 요청을 전달하지 못했습니다: Broken pipe (os error 32)",
       "Codex app-server 연결이 닫혔습니다."},
      {kCodexSignInTexts, "Codex에 연결 요청을 보내지 못했습니다: Broken pipe (os error 32)",
       "Codex 입력 채널을 열지 못했습니다."},
  };
  for (const Case& c : cases) {
    auto pipe = base::make_pipe();
    ASSERT_TRUE(pipe);
    CodexAppServerClient client(c.texts, kCodexSessionIds, std::move(pipe->write_end));
    // The last read end must be gone before the first write. While one is open, the write would
    // simply land in the pipe's buffer and succeed.
    pipe->read_end.reset();  // the app-server has gone
    auto request = client.request("initialize", std::nullopt);
    ASSERT_FALSE(request);
    EXPECT_EQ(request.error(), c.failed_write);
    EXPECT_EQ(request.code(), AppServerErrc::write_failed);
    EXPECT_EQ(request.failure().sys_errno, EPIPE);
    // A failed write does not close the client: the second attempt reports write_failed again, and
    // only close() changes the answer to closed.
    EXPECT_EQ(client.notify("initialized", Json::object()).code(), AppServerErrc::write_failed);

    client.close();
    const base::Status closed = client.write(Json{{"id", 1}});
    EXPECT_EQ(closed.error(), c.closed);
    EXPECT_EQ(closed.code(), AppServerErrc::closed);
    // No system call failed here, so there is no errno to pass on.
    EXPECT_EQ(closed.failure().sys_errno, 0);
  }
}

TEST(JsonInt64, IntegersOnly) {
  EXPECT_EQ(json_int64(Json(3)), 3);
  EXPECT_EQ(json_int64(Json(-4)), -4);
  // The largest signed 64-bit value is accepted. One more gives no value instead of wrapping round
  // to a negative number, and 1.0 is refused although it is a whole number.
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
    // The write end goes first, so that the reader thread meets end of file rather than sitting in
    // a read when its object is destroyed.
    writer_.reset();
    reader_.reset();
  }
  void feed(std::string_view text) { ASSERT_TRUE(writer_.write_all(text)); }

  JsonChannelPtr channel_ = std::make_shared<JsonChannel>();
  base::UniqueFd writer_;
  std::unique_ptr<JsonLineReader> reader_;
};

TEST_F(ChannelTest, SkipsOtherMessagesUntilTheAwaitedId) {
  // Six lines come before the awaited one, and none may count as id 2: a notification, text that
  // is not JSON, another id, the string "2", the float 2.0 and a bare array.
  feed("{\"method\":\"note\",\"params\":{}}\n"
       "not json\n"
       "{\"id\":3,\"result\":{\"late\":true}}\n"
       "{\"id\":\"2\",\"result\":\"string id\"}\n"
       "{\"id\":2.0,\"result\":\"float id\"}\n"
       "[2]\n"
       "{\"id\":2,\"result\":{\"ok\":1}}\n"
       "{\"id\":4,\"error\":{\"message\":\"거부\"}}\n"
       "{\"id\":5,\"error\":{\"code\":-32600,\"message\":\"No MCP server named 'teskaron' found.\"}}\n"
       "{\"id\":6,\"error\":{\"code\":1}}\n"
       "{\"id\":8}\n"
       "{\"id\":7,\"result\":null}\n");
  auto result = wait_for_app_server_response(*channel_, 2, 20s);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (Json{{"ok", 1}}));
  // The waits follow the order of the lines fed above (2, 4, 5, 6, 8, 7), because each wait
  // discards what it passes over. Swapping 8 and 7 would lose the answer to 8.
  const auto rejected = wait_for_app_server_response(*channel_, 4, 20s);
  EXPECT_EQ(rejected.error(), "거부");
  EXPECT_EQ(rejected.code(), AppServerErrc::rejected);
  const auto unknown_server = wait_for_app_server_response(*channel_, 5, 20s);
  EXPECT_EQ(unknown_server.error(), "No MCP server named 'teskaron' found.");
  EXPECT_EQ(unknown_server.code(), AppServerErrc::unknown_mcp_server);
  // An error object without a message falls back to a fixed text.
  EXPECT_EQ(wait_for_app_server_response(*channel_, 6, 20s).error(), "Codex가 연결 요청을 거부했습니다.");
  const auto empty = wait_for_app_server_response(*channel_, 8, 20s);
  EXPECT_EQ(empty.error(), "Codex 연결 응답이 비어 있습니다.");
  EXPECT_EQ(empty.code(), AppServerErrc::empty_answer);
  // A result that is present but null is a valid answer, unlike id 8, which has neither result nor
  // error and gives empty_answer.
  auto null_result = wait_for_app_server_response(*channel_, 7, 20s);
  ASSERT_TRUE(null_result);
  EXPECT_TRUE(null_result->is_null());
  // Id 3 came before it was awaited: it was dropped, so the wait runs out.
  const auto begin = std::chrono::steady_clock::now();
  const auto late = wait_for_app_server_response(*channel_, 3, 300ms);
  EXPECT_EQ(late.error(), kTimeout);
  EXPECT_EQ(late.code(), AppServerErrc::timed_out);
  EXPECT_GE(std::chrono::steady_clock::now() - begin, 300ms);
}

TEST_F(ChannelTest, EndedReaderFailsTheWaitAtOnce) {
  feed("{\"id\":9,\"result\":{}}\n");
  writer_.reset();  // end of file: the reader ends
  const auto begin = std::chrono::steady_clock::now();
  // The line with id 9 is passed over, then the ended reader finishes the wait. The 60 s limit
  // against the 30 s bound below shows that the limit was not what ended it.
  EXPECT_EQ(wait_for_app_server_response(*channel_, 1, 60s).error(), kTimeout);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);
}

TEST_F(ChannelTest, LineNotUtf8EndsTheReader) {
  // The good line before the bad bytes still arrives; the good line after them does not, although
  // it is in the pipe.
  feed("{\"id\":1,\"result\":1}\n\xff\xfe\n{\"id\":2,\"result\":2}\n");
  EXPECT_EQ(*wait_for_app_server_response(*channel_, 1, 20s), Json(1));
  EXPECT_EQ(wait_for_app_server_response(*channel_, 2, 60s).error(), kTimeout);
  reader_->join();  // it has ended without the writer going away
}

TEST_F(ChannelTest, GoneReceiverEndsTheReaderAtTheNextLine) {
  channel_->close_receiving();
  // The reader notices the closed receiver only when it has a line to hand over, so one line must
  // be fed before join() can return.
  feed("{\"id\":1,\"result\":1}\n");
  reader_->join();
  EXPECT_FALSE(channel_->send(Json(1)));
}

}  // namespace
}  // namespace app_lib::agent_sessions
