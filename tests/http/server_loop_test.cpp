// The loopback server's event loop: what connections cost, its connection bound, relayed
// answers with back-pressure, and its stop with answers in flight.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_cloud.h"
#include "http/upstream.h"
#include "http/server.h"
#include "support/http_test_client.h"
#include "support/test_support.h"

namespace app_lib::http {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::http_request;
using testing::TestConnection;

// Relays every request to `url` on the server's loop.
Response relay_to(const std::string& url, Request& request) {
  auto relay = std::make_shared<Relay>();
  relay->request = UpstreamRequest{request.method, url, {}, ""};
  relay->answer_head = [](const UpstreamHead& head) {
    Response r;
    r.status = head.status;
    return r;
  };
  relay->answer_failure = [](const std::string& error) {
    return json_response(502, base::Json{{"error", error}});
  };
  Response r;
  r.relay = std::move(relay);
  return r;
}

class LoopServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  void start(Handler handler, ServerOptions options = {}) {
    options.port = 0;
    auto started = HttpServer::start(std::move(handler), options);
    ASSERT_TRUE(started.ok()) << started.error();
    server_ = *started;
    port_ = server_->port();
  }
  void TearDown() override {
    if (server_) server_->stop();
  }
  void expect_slow_client_pauses_the_upstream(bool known_length);

  std::shared_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
};

TEST(ConnectionBudget, HalfTheDescriptorsLessAReserve) {
  struct Case {
    std::size_t limit, bound;
  } cases[] = {{1024, 480}, {8192, 4064}, {65536, 32736}, {100, 25}, {16, 8}};
  for (const auto& c : cases) EXPECT_EQ(connection_budget(c.limit), c.bound) << c.limit;
}

TEST_F(LoopServerTest, DefaultBoundFollowsTheDescriptorLimit) {
  start([](Request&) { return json_response(200, base::Json{{"ok", true}}); });
  rlimit limit{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
  EXPECT_EQ(server_->connection_limit(), connection_budget(static_cast<std::size_t>(limit.rlim_cur)));
  // Enough descriptors for the connections it admits.
  EXPECT_GE(limit.rlim_cur, 2 * server_->connection_limit());
}

// Idle keep-alive connections and open relayed streams wait on the loop: the number of
// threads does not follow them.
TEST_F(LoopServerTest, ManyConnectionsAndStreamsCostNoThread) {
  fakes::FakeCloud cloud;
  cloud.route("/mcp", [](const fakes::RecordedRequest&) {
    fakes::Reply r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    r.stream = [](fakes::StreamWriter& w) { (void)w.wait(30s); };
    return r;
  });
  const std::string url = cloud.mcp_url();
  start([url](Request& request) {
    if (request.target == "/stream") return relay_to(url, request);
    return json_response(200, base::Json{{"ok", true}});
  });
  std::thread([] {}).join();  // a sanitizer's helper thread, if any, before counting
  const int threads_before = testing::thread_count();

  constexpr int kIdle = 300;
  std::vector<std::unique_ptr<TestConnection>> idle;
  for (int i = 0; i < kIdle; ++i) {
    idle.push_back(std::make_unique<TestConnection>(port_));
    idle.back()->send(http_request("GET", "/health", port_));
    auto reply = idle.back()->read_reply();
    ASSERT_TRUE(reply.has_value()) << i;
    ASSERT_EQ(reply->status, 200);
  }
  EXPECT_EQ(server_->open_connections(), static_cast<std::size_t>(kIdle));
  EXPECT_LE(testing::thread_count(), threads_before + 2) << "threads grew with idle connections";

  // Open streams: the stand-in cloud spends a thread on each; the server none.
  constexpr int kStreams = 40;
  std::vector<std::unique_ptr<TestConnection>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<TestConnection>(port_));
    streams.back()->send(http_request("GET", "/stream", port_));
    auto head = streams.back()->read_head();
    ASSERT_TRUE(head.has_value()) << i;
    ASSERT_EQ(head->status, 200);
  }
  ASSERT_TRUE(cloud.wait_connections_open(kStreams, 5s));
  const int with_streams = testing::thread_count() - static_cast<int>(cloud.connections_open());
  EXPECT_LE(with_streams, threads_before + 2) << "threads grew with open streams";

  // Every connection is still served.
  for (int i = 0; i < kIdle; i += 50) {
    idle[i]->send(http_request("GET", "/health", port_));
    auto reply = idle[i]->read_reply();
    ASSERT_TRUE(reply.has_value()) << i;
    EXPECT_EQ(reply->status, 200);
  }
  idle.clear();
  streams.clear();
  EXPECT_TRUE(eventually([&] { return server_->open_connections() == 0; }));
  EXPECT_TRUE(cloud.wait_streams_abandoned(kStreams, 2s));
}

// A connection's time limits hold across the relayed requests it carries, whether the next
// limit ends later than the wait left by a relay (idle after answers) or sooner (a stalled
// head where the idle limit is long).
TEST_F(LoopServerTest, TimeLimitsHoldAcrossRelayedRequests) {
  fakes::FakeCloud cloud;
  const std::string url = cloud.mcp_url();
  struct Case {
    const char* what;
    std::chrono::milliseconds idle, request;
    bool stall_head;
    std::chrono::milliseconds at_least;
  } cases[] = {
      {"idle after relayed answers", 700ms, 10s, false, 600ms},
      {"stalled head after relayed answers, long idle limit", 10s, 400ms, true, 300ms},
  };
  for (const auto& c : cases) {
    ServerOptions options;
    options.idle_timeout = c.idle;
    options.request_timeout = c.request;
    start([url](Request& request) { return relay_to(url, request); }, options);
    TestConnection conn(port_);
    for (int i = 0; i < 3; ++i) {
      conn.send(http_request("POST", "/mcp", port_, {}, "{}"));
      auto reply = conn.read_reply();
      ASSERT_TRUE(reply.has_value()) << c.what << " " << i;
      EXPECT_EQ(reply->status, 200) << c.what;
    }
    const auto from = std::chrono::steady_clock::now();
    if (c.stall_head)
      conn.send("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nAccept: ");
    // Well before the other, longer limit.
    EXPECT_TRUE(conn.wait_closed(5s)) << c.what;
    EXPECT_GE(std::chrono::steady_clock::now() - from, c.at_least) << c.what;
    server_->stop();
    server_.reset();
  }
}

// A keep-alive connection's requests are parsed into the room of the one before: each
// request still sees exactly its own fields, whether it has fewer, more or longer ones than
// the last.
TEST_F(LoopServerTest, EachRequestOnAConnectionSeesOnlyItsOwnFields) {
  start([](Request& request) {
    std::string seen;
    for (const auto& h : request.headers) seen += h.name + "=" + h.value + ";";
    Response r;
    r.body = seen;
    return r;
  });
  const std::string host = "Host=127.0.0.1:" + std::to_string(port_) + ";";
  const std::string long_value(3000, 'v');
  const std::vector<std::vector<std::string>> requests = {
      {"X-A: 1", "X-Bee: second value, longer than a short string"},
      {},
      {"X-C: " + long_value, "X-D: 4", "X-E: 5", "X-F: 6", "X-G: 7", "X-H: 8", "X-I: 9", "X-J: 10"},
      {"X-A: 1", "X-Bee: again"},
      {"x-a: lower"},
  };
  TestConnection conn(port_);
  for (std::size_t i = 0; i < requests.size(); ++i) {
    conn.send(http_request("GET", "/", port_, requests[i]));
    auto reply = conn.read_reply();
    ASSERT_TRUE(reply.has_value()) << i;
    std::string expected = host;
    for (const auto& line : requests[i]) {
      const auto colon = line.find(':');
      expected += line.substr(0, colon) + "=" + line.substr(colon + 2) + ";";
    }
    EXPECT_EQ(reply->body, expected) << "request " << i;
  }
}

// With several loops the connections are spread over them; each is served and relayed
// the same way.
TEST_F(LoopServerTest, SeveralLoopsServeAndRelay) {
  fakes::FakeCloud cloud;
  const std::string url = cloud.mcp_url();
  ServerOptions options;
  options.loop_threads = 3;
  start([url](Request& request) {
    if (request.target == "/mcp") return relay_to(url, request);
    return json_response(200, base::Json{{"ok", true}});
  }, options);
  std::vector<std::unique_ptr<TestConnection>> conns;
  for (int i = 0; i < 9; ++i) conns.push_back(std::make_unique<TestConnection>(port_));
  for (int round = 0; round < 2; ++round) {
    for (auto& c : conns) {
      c->send(http_request("GET", "/health", port_) + http_request("POST", "/mcp", port_, {}, "{}"));
      auto health = c->read_reply();
      ASSERT_TRUE(health.has_value());
      EXPECT_EQ(health->status, 200);
      auto relayed = c->read_reply();
      ASSERT_TRUE(relayed.has_value());
      EXPECT_EQ(relayed->status, 200);
      EXPECT_EQ(relayed->body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
    }
  }
  EXPECT_EQ(server_->open_connections(), conns.size());
  conns.clear();
  EXPECT_TRUE(eventually([&] { return server_->open_connections() == 0; }));
}

// Past the bound a new connection is answered 503 at once, whatever the others do (here:
// relayed streams); a place that frees up is served again.
TEST_F(LoopServerTest, BoundCountsStreamsAndAnswers503) {
  fakes::FakeCloud cloud;
  cloud.route("/mcp", [](const fakes::RecordedRequest&) {
    fakes::Reply r;
    r.stream = [](fakes::StreamWriter& w) { (void)w.wait(30s); };
    return r;
  });
  const std::string url = cloud.mcp_url();
  ServerOptions options;
  options.max_connections = 3;
  start([url](Request& request) {
    if (request.target == "/stream") return relay_to(url, request);
    return json_response(200, base::Json{{"ok", true}});
  }, options);
  std::vector<std::unique_ptr<TestConnection>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<TestConnection>(port_));
    streams.back()->send(http_request("GET", "/stream", port_));
    ASSERT_TRUE(streams.back()->read_head().has_value());
  }
  TestConnection extra(port_);
  const std::string got = extra.read_some(2s);
  EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(got, ::testing::EndsWith("{\"error\":\"busy\"}"));
  EXPECT_TRUE(extra.wait_closed(2s));

  streams.pop_back();
  ASSERT_TRUE(eventually([&] { return server_->open_connections() == 2; }));
  TestConnection again(port_);
  again.send(http_request("GET", "/health", port_));
  auto reply = again.read_reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

// A client that stops reading pauses the upstream transfer instead of the server holding
// the whole answer; once it reads again, every byte arrives in order. Both for a chunked
// answer and for one of known length (whose body is read past the parser).
TEST_F(LoopServerTest, SlowClientPausesTheUpstream) {
  for (const bool known_length : {false, true}) {
    SCOPED_TRACE(known_length ? "known length" : "chunked");
    expect_slow_client_pauses_the_upstream(known_length);
  }
}

void LoopServerTest::expect_slow_client_pauses_the_upstream(bool known_length) {
  constexpr std::size_t kPiece = 1 << 20;
  constexpr int kPieces = 96;
  std::atomic<std::size_t> written{0};
  fakes::FakeCloud cloud;
  cloud.route("/mcp", [&written, known_length](const fakes::RecordedRequest&) {
    fakes::Reply r;
    if (known_length) r.stream_length = std::uint64_t{kPiece} * kPieces;
    r.stream = [&written](fakes::StreamWriter& w) {
      for (int i = 0; i < kPieces; ++i) {
        if (!w.write(std::string(kPiece, static_cast<char>('a' + i % 26)))) return;
        written += kPiece;
      }
    };
    return r;
  });
  const std::string url = cloud.mcp_url();
  start([url](Request& request) { return relay_to(url, request); });
  TestConnection client(port_);
  client.send(http_request("GET", "/mcp", port_));
  ASSERT_TRUE(client.read_head(5s).has_value());
  std::this_thread::sleep_for(1s);  // not reading
  // Socket buffers on both sides and the server's two pieces in hand, not the answer.
  EXPECT_LT(written.load(), kPieces * kPiece / 2) << "the upstream was not paused";

  // The rest, in order.
  std::string tail;
  std::size_t received = 0;
  char expected = 'a';
  std::size_t in_piece = 0;
  bool in_order = true;
  std::string pending;
  while (!tail.ends_with("0\r\n\r\n")) {
    const std::string more = client.read_some(5s);
    ASSERT_FALSE(more.empty()) << "answer ended after " << received << " body bytes";
    pending += more;
    // Strip the chunk framing as it comes.
    for (;;) {
      const auto eol = pending.find("\r\n");
      if (eol == std::string::npos) break;
      const std::size_t size = std::stoul(pending.substr(0, eol), nullptr, 16);
      if (size == 0) {
        tail = "0\r\n\r\n";
        break;
      }
      if (pending.size() < eol + 2 + size + 2) break;
      for (std::size_t i = 0; i < size && in_order; ++i) {
        if (pending[eol + 2 + i] != expected) in_order = false;
        if (++in_piece == kPiece) {
          in_piece = 0;
          expected = expected == 'z' ? 'a' : static_cast<char>(expected + 1);
        }
      }
      received += size;
      pending.erase(0, eol + 2 + size + 2);
    }
  }
  EXPECT_EQ(received, kPieces * kPiece);
  EXPECT_TRUE(in_order);
  server_->stop();
  server_.reset();
}

// Relayed answers: chunked as the upstream's body arrives, the connection kept for the
// next request; for HTTP/1.0 the body runs to the close.
TEST_F(LoopServerTest, RelayedResponseIsChunkedAndKeepsTheConnection) {
  fakes::FakeCloud cloud;
  cloud.route("/stream", [](const fakes::RecordedRequest&) {
    fakes::Reply r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    r.stream = [](fakes::StreamWriter& w) {
      w.write("event: a\n\n");
      if (w.wait(50ms)) w.write(std::string(70000, 'x'));
    };
    return r;
  });
  cloud.route("/empty", [](const fakes::RecordedRequest&) {
    fakes::Reply r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    r.stream = [](fakes::StreamWriter&) {};
    return r;
  });
  const std::string base = cloud.base_url();
  start([base](Request& request) { return relay_to(base + request.target, request); });
  TestConnection c(port_);
  c.send(http_request("GET", "/stream", port_));
  auto head = c.read_head();
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(head->header("Content-Length"));
  // The first piece arrives before the upstream has finished.
  EXPECT_EQ(c.read_some(1s), "a\r\nevent: a\n\n\r\n");

  TestConnection again(port_);
  again.send(http_request("GET", "/stream", port_) + http_request("GET", "/empty", port_));
  auto full = again.read_reply();
  ASSERT_TRUE(full);
  EXPECT_EQ(full->body, "event: a\n\n" + std::string(70000, 'x'));
  auto empty = again.read_reply();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->chunked);
  EXPECT_EQ(empty->body, "");

  // HTTP/1.0: the body runs to the close.
  TestConnection old(port_);
  old.send("GET /stream HTTP/1.0\r\n\r\n");
  auto r = old.read_reply();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->chunked);
  EXPECT_EQ(r->body, "event: a\n\n" + std::string(70000, 'x'));
}

// The head goes out once the upstream's has arrived, not held back for the first piece of
// a body the upstream is slow to send.
TEST_F(LoopServerTest, RelayedHeadGoesBeforeASlowFirstPiece) {
  fakes::FakeCloud cloud;
  cloud.route("/mcp", [](const fakes::RecordedRequest&) {
    fakes::Reply r;
    r.stream = [](fakes::StreamWriter& w) {
      if (w.wait(1s)) w.write("late");
    };
    return r;
  });
  const std::string url = cloud.mcp_url();
  start([url](Request& request) { return relay_to(url, request); });
  TestConnection c(port_);
  const auto start = std::chrono::steady_clock::now();
  c.send(http_request("GET", "/mcp", port_));
  auto head = c.read_head();
  ASSERT_TRUE(head);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 700ms);
  std::string body;
  while (body.size() < 11) {
    const std::string more = c.read_some(2s);
    if (more.empty()) break;
    body += more;
  }
  EXPECT_THAT(body, ::testing::StartsWith("4\r\nlate\r\n"));
}

// A client that leaves a relayed stream ends the upstream transfer at once.
TEST_F(LoopServerTest, RelayLearnsWhenTheClientHasGone) {
  fakes::FakeCloud cloud;
  cloud.route("/mcp", [](const fakes::RecordedRequest&) {
    return fakes::event_stream_reply(2000, 5ms, [](int) { return std::string("tick"); });
  });
  const std::string url = cloud.mcp_url();
  start([url](Request& request) { return relay_to(url, request); });
  auto c = std::make_unique<TestConnection>(port_);
  c->send(http_request("GET", "/events", port_));
  ASSERT_TRUE(c->read_head());
  ASSERT_FALSE(c->read_some(1s).empty());
  c.reset();
  EXPECT_TRUE(cloud.wait_streams_abandoned(1, 1s));
  EXPECT_TRUE(eventually([&] { return server_->open_connections() == 0; }));
}

// A stop with relayed streams in flight ends them all within the stop's allowance; no
// thread of the server is left.
TEST_F(LoopServerTest, StopEndsRelayedStreams) {
  fakes::FakeCloud cloud;
  cloud.route("/mcp", [](const fakes::RecordedRequest&) {
    fakes::Reply r;
    r.stream = [](fakes::StreamWriter& w) { (void)w.wait(30s); };
    return r;
  });
  const std::string url = cloud.mcp_url();
  std::thread([] {}).join();
  const int threads_before = testing::thread_count();
  start([url](Request& request) { return relay_to(url, request); });
  std::vector<std::unique_ptr<TestConnection>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.push_back(std::make_unique<TestConnection>(port_));
    clients.back()->send(http_request("GET", "/stream", port_));
    ASSERT_TRUE(clients.back()->read_head().has_value()) << i;
  }
  const auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(server_->stop(std::chrono::steady_clock::now() + 1500ms));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  EXPECT_EQ(server_->open_connections(), 0u);
  EXPECT_TRUE(cloud.wait_streams_abandoned(4, 2s));
  for (auto& c : clients) EXPECT_TRUE(c->wait_closed(2s));
  EXPECT_TRUE(eventually([&] { return testing::thread_count() <= threads_before + 2; }))
      << testing::thread_count() << " threads, " << threads_before << " before";
}

}  // namespace
}  // namespace app_lib::http
