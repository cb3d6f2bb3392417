#include "http/response_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app_lib::http {
namespace {

// Keeps what each send carried, one string per send; can be told to fail.
class RecordingSink final : public ByteSink {
 public:
  bool send(std::span<const std::string_view> pieces) override {
    if (fail) return false;
    std::string bytes;
    for (const auto p : pieces) bytes += p;
    sends.push_back(std::move(bytes));
    return true;
  }
  std::vector<std::string> sends;
  bool fail = false;
};

Response answer(int status, std::string body = {}, HttpHeaders headers = {}) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

TEST(ResponseHead, FramesStatusHeadersAndConnection) {
  struct Case {
    const char* name;
    Response response;
    std::optional<std::size_t> length;
    bool chunked, keep_alive;
    int version;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"length, kept alive on 1.1", answer(200, "", {{"Content-Type", "text/plain"}}), 5, false,
       true, 11, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n"},
      {"chunked, closing", answer(404), std::nullopt, true, false, 11,
       "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"},
      {"kept alive on 1.0 says so", answer(204), std::nullopt, false, true, 10,
       "HTTP/1.1 204 No Content\r\nConnection: keep-alive\r\n\r\n"},
      {"unsafe fields are left out",
       answer(200, "", {{"X-Ok", "1"}, {"", "empty name"}, {"X-Split", "a\r\nInjected: 1"},
                        {"X-Nul", std::string("a\0b", 3)}, {"Bad\nName", "v"}}),
       0, false, true, 11, "HTTP/1.1 200 OK\r\nX-Ok: 1\r\nContent-Length: 0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(response_head(c.response, c.length, c.chunked, c.keep_alive, c.version), c.expected)
        << c.name;
  }
}

TEST(ResponseHead, CompleteAnswersCarryTheirLengthAndABodyOnlyWhereAllowed) {
  EXPECT_EQ(complete_response_bytes(answer(200, "hello"), true, 11, false),
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
  // HEAD: the length of the body that a GET would get, no body.
  EXPECT_EQ(complete_response_bytes(answer(200, "hello"), true, 11, true),
            "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n");
  // No body and no length for statuses that have none.
  for (const int status : {101, 204, 304}) {
    const auto bytes = complete_response_bytes(answer(status, "ignored"), false, 11, false);
    EXPECT_EQ(bytes.find("Content-Length"), std::string::npos) << status;
    EXPECT_EQ(bytes.find("ignored"), std::string::npos) << status;
  }
  EXPECT_FALSE(has_body_status(100));
  EXPECT_TRUE(has_body_status(200));
  EXPECT_TRUE(has_body_status(500));
}

constexpr const char* kHead = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";

TEST(StreamWriter, ChunkedBodyGoesOutWithTheHeadInTheFirstSend) {
  RecordingSink sink;
  StreamWriter w(sink, true, kHead);
  EXPECT_TRUE(sink.sends.empty());  // held back
  EXPECT_TRUE(w.write(""));         // nothing to send
  EXPECT_TRUE(sink.sends.empty());
  EXPECT_TRUE(w.write("hello"));
  EXPECT_TRUE(w.write(std::string(26, 'x')));
  EXPECT_TRUE(w.finish());
  EXPECT_TRUE(w.finish());  // once only
  ASSERT_EQ(sink.sends.size(), 3u);
  EXPECT_EQ(sink.sends[0], std::string(kHead) + "5\r\nhello\r\n");
  EXPECT_EQ(sink.sends[1], "1a\r\n" + std::string(26, 'x') + "\r\n");
  EXPECT_EQ(sink.sends[2], "0\r\n\r\n");
}

TEST(StreamWriter, LastPieceEndsTheBodyInOneSend) {
  {
    RecordingSink sink;
    StreamWriter w(sink, true, kHead);
    EXPECT_TRUE(w.write_last("bye"));
    EXPECT_TRUE(w.finish());
    ASSERT_EQ(sink.sends.size(), 1u);
    EXPECT_EQ(sink.sends[0], std::string(kHead) + "3\r\nbye\r\n0\r\n\r\n");
  }
  {
    RecordingSink sink;
    StreamWriter w(sink, true, kHead);
    EXPECT_TRUE(w.write_last(""));
    EXPECT_TRUE(w.finish());
    ASSERT_EQ(sink.sends.size(), 1u);
    EXPECT_EQ(sink.sends[0], std::string(kHead) + "0\r\n\r\n");
  }
  {
    // An empty body: the head and the last chunk together.
    RecordingSink sink;
    StreamWriter w(sink, true, kHead);
    EXPECT_TRUE(w.finish());
    ASSERT_EQ(sink.sends.size(), 1u);
    EXPECT_EQ(sink.sends[0], std::string(kHead) + "0\r\n\r\n");
  }
}

TEST(StreamWriter, FlushSendsTheHeadOnceAndUnchunkedBodiesGoAsTheyAre) {
  RecordingSink sink;
  const std::string head = "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n";
  StreamWriter w(sink, false, head);
  EXPECT_TRUE(w.flush());
  EXPECT_TRUE(w.flush());
  EXPECT_TRUE(w.write("raw"));
  EXPECT_TRUE(w.write_last("end"));
  EXPECT_TRUE(w.finish());
  EXPECT_EQ(sink.sends, (std::vector<std::string>{head, "raw", "end"}));
}

TEST(StreamWriter, AFailedSendFailsEveryLaterOne) {
  RecordingSink sink;
  StreamWriter w(sink, true, kHead);
  sink.fail = true;
  EXPECT_FALSE(w.write("a"));
  EXPECT_TRUE(w.failed());
  sink.fail = false;
  EXPECT_FALSE(w.write("b"));
  EXPECT_FALSE(w.write_last("c"));
  EXPECT_FALSE(w.flush());
  EXPECT_FALSE(w.finish());
  EXPECT_TRUE(sink.sends.empty());
  EXPECT_FALSE(w.aborted());
  w.abort();
  EXPECT_TRUE(w.aborted());
}

}  // namespace
}  // namespace app_lib::http
