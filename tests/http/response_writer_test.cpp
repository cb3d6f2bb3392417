/*
 * Compares the exact bytes of HTTP/1.1 response heads, whole responses and chunk size lines with
 * literal strings, so a change in header order, spacing or line ends fails a test. Heads are
 * checked first from explicit framing arguments, then as part of complete answers, where the
 * length comes from the body itself. The tests share only a small response builder and keep no
 * state between them.
 */
#include "http/response_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace app_lib::http {
namespace {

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
    // With nullopt no Content-Length line is expected, while 0 still gives "Content-Length: 0".
    std::optional<std::size_t> length;
    bool chunked, keep_alive;
    // 11 stands for HTTP/1.1 and 10 for HTTP/1.0. Persistence is the default only in 1.1, so the
    // 1.0 case needs an explicit keep-alive.
    int version;
    std::string expected;
  };
  // The explicit length 3 keeps the NUL inside the X-Nul value; a string built from the bare
  // literal would end after "a".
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
    // The full field name matters: 204's reason phrase, "No Content", already contains "Content".
    EXPECT_EQ(bytes.find("Content-Length"), std::string::npos) << status;
    EXPECT_EQ(bytes.find("ignored"), std::string::npos) << status;
  }
  EXPECT_FALSE(has_body_status(100));
  EXPECT_TRUE(has_body_status(200));
  EXPECT_TRUE(has_body_status(500));
}

// The size line of a relayed chunk: hexadecimal, lower case, CRLF.
TEST(ChunkFraming, SizeLines) {
  // 26 is 1 * 16 + 10, hence "1a". The SIZE_MAX row expects sixteen digits, so it assumes a 64-bit
  // size_t.
  const std::pair<std::size_t, const char*> cases[] = {
      {0, "0\r\n"}, {5, "5\r\n"}, {26, "1a\r\n"}, {65536, "10000\r\n"},
      {SIZE_MAX, "ffffffffffffffff\r\n"},
  };
  for (const auto& [size, line] : cases) {
    // The longest line takes 16 digits plus CRLF, 18 characters, which fits in 24.
    char buffer[24];
    EXPECT_EQ(chunk_size_line(buffer, size), line) << size;
  }
}

}  // namespace
}  // namespace app_lib::http
