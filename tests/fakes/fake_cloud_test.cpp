// The stand-in cloud must behave like a real server for the tests that rely on it.
#include "fakes/fake_cloud.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/http_test_client.h"

namespace app_lib::fakes {
namespace {

using namespace std::chrono_literals;

struct Fetched {
  int status = 0;
  std::string body;  // de-chunked
  std::string raw;   // the body's bytes on the wire
  std::vector<std::chrono::steady_clock::time_point> chunk_times;  // when each read of it came
};

// One request over a plain socket, as an outside client sends it; the answer read to the
// close.
Fetched fetch(const FakeCloud& cloud, const std::string& target, std::vector<std::string> headers,
              const char* post_body = nullptr) {
  Fetched out;
  testing::TestConnection conn(cloud.port());
  // Makes the server close after this one answer, which ends the read loop below.
  headers.push_back("Connection: close");
  conn.send(testing::http_request(post_body ? "POST" : "GET", target, cloud.port(), headers,
                                  post_body ? post_body : ""));
  auto head = conn.read_head();
  EXPECT_TRUE(head.has_value());
  if (!head) return out;
  out.status = head->status;
  for (std::string more; !(more = conn.read_some(5s)).empty();) {
    out.raw += more;
    out.chunk_times.push_back(std::chrono::steady_clock::now());
  }
  // Without chunked encoding the bytes on the wire are already the body.
  if (head->header("transfer-encoding") != std::optional<std::string>("chunked")) {
    out.body = out.raw;
    return out;
  }
  // Each round reads a hexadecimal size line, copies that many bytes and skips the line end after
  // them. For "3\r\nabc\r\n0\r\n\r\n" the first line end is at 1, the data starts at 3, and pos
  // moves to 1 + 2 + 3 + 2 = 8, where size 0 stops the loop.
  for (std::size_t pos = 0;;) {
    const auto eol = out.raw.find("\r\n", pos);
    // An answer cut off before its last chunk ends here, with the chunks so far kept.
    if (eol == std::string::npos) break;
    const std::size_t size = std::stoul(out.raw.substr(pos, eol - pos), nullptr, 16);
    if (size == 0) break;
    out.body += out.raw.substr(eol + 2, size);
    pos = eol + 2 + size + 2;
  }
  return out;
}

TEST(FakeCloud, RecordsRequestsAndAnswersDefaults) {
  FakeCloud cloud;
  // The query checks both sides of the path rule: the route still matches, and the recorded target
  // keeps "?x=1".
  auto r = fetch(cloud, "/mcp?x=1", {"Authorization: Bearer tsk_abc", "Mcp-Session-Id: s1"}, "{}");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
  EXPECT_EQ(fetch(cloud, "/nowhere", {}).status, 404);
  const auto reqs = cloud.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target, "/mcp?x=1");
  EXPECT_EQ(reqs[0].bearer, std::optional<std::string>("tsk_abc"));
  // Asked for in lower case on purpose, to show that the spelling the client used does not matter.
  EXPECT_EQ(reqs[0].header("mcp-session-id"), std::optional<std::string>("s1"));
  EXPECT_EQ(reqs[0].body, "{}");
  EXPECT_TRUE(reqs[0].had_body);
  EXPECT_FALSE(reqs[1].had_body);
}

TEST(FakeCloud, EventStreamArrivesOverTime) {
  FakeCloud cloud;
  cloud.route("/mcp", [](const RecordedRequest&) {
    return event_stream_reply(3, std::chrono::milliseconds(100), [](int i) { return std::to_string(i); });
  });
  auto r = fetch(cloud, "/mcp", {});
  EXPECT_EQ(r.body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  ASSERT_GE(r.chunk_times.size(), 3u);
  // Two gaps of 100 ms make about 200 ms between first and last event. The lower bound of 150 ms
  // allows for a first read that comes late, yet fails if the events arrive all at once.
  EXPECT_GE(r.chunk_times.back() - r.chunk_times.front(), std::chrono::milliseconds(150));
}

TEST(FakeCloud, NoticesAClientThatLeavesAStream) {
  FakeCloud cloud;
  cloud.route("/mcp", [](const RecordedRequest&) {
    // 1000 events at 20 ms would run for about 20 s, so within the waits below the stream can only
    // end because the client left.
    return event_stream_reply(1000, std::chrono::milliseconds(20), [](int i) { return std::to_string(i); });
  });
  {
    // Leaves after the first bytes of the stream.
    testing::TestConnection conn(cloud.port());
    conn.send(testing::http_request("GET", "/mcp", cloud.port()));
    ASSERT_TRUE(conn.read_head().has_value());
    // Some body must have arrived before leaving, so that the stream is known to be under way.
    ASSERT_FALSE(conn.read_some(2s).empty());
  }
  EXPECT_TRUE(cloud.wait_streams_abandoned(1, std::chrono::seconds(2)));
  // The abandoned count rises before the connection signs off, so this second wait follows the
  // same departure to its end.
  EXPECT_TRUE(cloud.wait_connections_open(0, std::chrono::seconds(2)));
}

}  // namespace
}  // namespace app_lib::fakes
