// The loopback server against hostile requests: what a request's head decides before a byte
// of its body is read, the bounds on a body's size and time, the bound on the workers of
// blocking handlers, framings whose end cannot be found, and connections of another account.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"
#include "http/upstream.h"
#include "support/http_test_client.h"
#include "support/test_support.h"

namespace app_lib::http {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using testing::http_request;
using testing::TestConnection;

// The rule of these tests, by path: /refused is answered from its head, /small takes at
// most 1000 body bytes, /blocking runs on a worker; everything else has no limit.
HeadDecision test_rule(const Request& head) {
  HeadDecision d;
  if (head.target == "/refused") d.answer = json_response(403, base::Json{{"error", "refused"}});
  if (head.target == "/small") d.body_limit = 1000;
  if (head.target.starts_with("/blocking")) d.blocks = true;
  return d;
}

class RequestLimitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  // A handler that reads the whole body and answers its size; /blocking-wait waits for
  // `release_` first.
  void start(ServerOptions options = {}) {
    options.port = 0;
    auto started = HttpServer::start(
        [this](Request& r) {
          ++handled_;
          if (r.target == "/blocking-wait") (void)released_.wait_for(10s);
          auto body = read_body(*r.body);
          if (!body) return json_response(400, base::Json{{"error", body.error()}});
          return json_response(200, base::Json{{"bytes", body->size()}, {"target", r.target}});
        },
        options, test_rule);
    ASSERT_TRUE(started.ok()) << started.error();
    server_ = *started;
    port_ = server_->port();
  }
  void TearDown() override {
    release_.set_value();
    if (server_) server_->stop();
  }

  std::string head(std::string_view method, std::string_view target, const std::vector<std::string>& fields) {
    std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" +
                      std::to_string(port_) + "\r\n";
    for (const auto& f : fields) out += f + "\r\n";
    return out + "\r\n";
  }

  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
  std::shared_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
  std::atomic<int> handled_{0};
};

// Each request is sent as a head and the first bytes of a body far larger than what is
// sent: the answer must come from the head, at once, without the body or the handler.
TEST_F(RequestLimitsTest, RefusedAndOversizedRequestsAreAnsweredFromTheirHead) {
  ServerOptions options;
  options.body_idle_timeout = 30s;  // an answer that waited for the body would not come in time
  start(options);
  struct Case {
    const char* name;
    std::string bytes;
    int status;
    const char* body;
    bool closed;  // the connection ends after the answer
  } cases[] = {
      {"refused, a body of 1 GiB announced", head("POST", "/refused", {"Content-Length: 1073741824"}) + "{",
       403, R"({"error":"refused"})", true},
      {"refused, a chunked body", head("POST", "/refused", {"Transfer-Encoding: chunked"}) + "ffffff\r\n", 403,
       R"({"error":"refused"})", true},
      {"refused, no body", head("GET", "/refused", {}), 403, R"({"error":"refused"})", false},
      {"a length past the limit", head("POST", "/small", {"Content-Length: 1001"}) + "x", 413,
       R"({"error":"request body too large"})", true},
      {"a length of 2^64-1", head("POST", "/small", {"Content-Length: 18446744073709551615"}), 413,
       R"({"error":"request body too large"})", true},
      {"chunks past the limit", head("POST", "/small", {"Transfer-Encoding: chunked"}) + "3e8\r\n" +
       std::string(1000, 'a') + "\r\n1\r\nb\r\n", 413, R"({"error":"request body too large"})", true},
      {"one chunk announced past the limit", head("POST", "/small", {"Transfer-Encoding: chunked"}) + "3e9\r\n",
       413, R"({"error":"request body too large"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handled_ = 0;
    TestConnection conn(port_);
    conn.send(c.bytes);
    auto reply = conn.read_reply(3s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    if (c.closed) {
      EXPECT_EQ(reply->header("Connection"), "close");
      EXPECT_TRUE(conn.wait_closed(3s));
    } else {
      EXPECT_FALSE(reply->header("Connection"));
      EXPECT_TRUE(conn.quiet_for(50ms));
    }
    EXPECT_EQ(handled_.load(), 0);
  }
  // A body at the limit is served, and the connection kept.
  TestConnection conn(port_);
  conn.send(http_request("POST", "/small", port_, {}, std::string(1000, 'a')));
  auto reply = conn.read_reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"bytes":1000,"target":"/small"})");
  EXPECT_FALSE(reply->header("Connection"));
}

// A head rule or a route that fails, on the loop or on a worker (where a relay may not be
// answered), is answered 500 and its connection closed: what the route left unread of the
// request cannot be told from a next one.
TEST_F(RequestLimitsTest, AFailedRuleOrRouteIsAnswered500AndTheConnectionCloses) {
  ServerOptions options;
  options.port = 0;
  auto started = HttpServer::start(
      [this](Request& r) -> Response {
        ++handled_;
        if (r.target.ends_with("/relay")) {
          Response relayed;
          relayed.relay = std::make_shared<Relay>();
          return relayed;
        }
        throw std::runtime_error("route failed");
      },
      options,
      [](const Request& head) {
        if (head.target == "/rule") throw std::runtime_error("rule failed");
        HeadDecision d;
        d.blocks = head.target.starts_with("/blocking");
        return d;
      });
  ASSERT_TRUE(started.ok()) << started.error();
  server_ = *started;
  port_ = server_->port();
  struct Case {
    const char* name;
    const char* target;
    int handled;
  } cases[] = {
      {"the head rule throws", "/rule", 0},
      {"the route throws on the loop", "/loop", 1},
      {"the route throws on a worker", "/blocking", 1},
      {"a route on a worker answers with a relay", "/blocking/relay", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    handled_ = 0;
    TestConnection conn(port_);
    conn.send(http_request("POST", c.target, port_, {}, "{}"));
    auto reply = conn.read_reply(3s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 500);
    EXPECT_EQ(reply->body, R"({"error":"internal error"})");
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_TRUE(conn.wait_closed(3s));
    EXPECT_EQ(handled_.load(), c.handled);
  }
}

// A Transfer-Encoding whose last coding is not chunked leaves the end of the body unknown:
// its bytes must never be read as a next request. Answered 400, and the connection closed.
TEST_F(RequestLimitsTest, ATransferCodingThatDoesNotEndInChunkedIsRefused) {
  start();
  const std::string smuggled = http_request("GET", "/smuggled", port_);
  for (const char* coding : {"chunked, identity", "xchunked", "identity", "gzip", "", "chunked, gzip"}) {
    SCOPED_TRACE(coding);
    handled_ = 0;
    TestConnection conn(port_);
    conn.send(head("POST", "/upload", {std::string("Transfer-Encoding: ") + coding}) + smuggled);
    auto reply = conn.read_reply(3s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 400);
    EXPECT_EQ(reply->body, R"({"error":"bad request"})");
    EXPECT_EQ(reply->header("Connection"), "close");
    EXPECT_TRUE(conn.wait_closed(3s));
    EXPECT_EQ(handled_.load(), 0);
  }
  // With a length as well, whichever comes first.
  for (const auto& fields : {std::vector<std::string>{"Transfer-Encoding: identity", "Content-Length: 2"},
                             std::vector<std::string>{"Content-Length: 2", "Transfer-Encoding: identity"}}) {
    TestConnection conn(port_);
    conn.send(head("POST", "/upload", fields) + "ab" + smuggled);
    auto reply = conn.read_reply(3s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 400);
    EXPECT_TRUE(conn.wait_closed(3s));
  }
  // Codings that end in chunked are bodies like any other.
  for (const char* coding : {"chunked", "CHUNKED", "gzip, chunked"}) {
    SCOPED_TRACE(coding);
    TestConnection conn(port_);
    conn.send(head("POST", "/upload", {std::string("Transfer-Encoding: ") + coding}) + "2\r\nab\r\n0\r\n\r\n");
    auto reply = conn.read_reply(3s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, R"({"bytes":2,"target":"/upload"})");
  }
}

// A body that keeps coming, a byte at a time well within the wait for the next bytes, is
// still cut off at the limit on its whole time.
TEST_F(RequestLimitsTest, ABodyHasALimitOnItsWholeTime) {
  ServerOptions options;
  options.body_idle_timeout = 2s;
  options.body_timeout = 800ms;
  start(options);
  for (const char* target : {"/upload", "/blocking"}) {
    SCOPED_TRACE(target);
    TestConnection conn(port_);
    conn.send(head("POST", target, {"Content-Length: 1000"}));
    const auto started = std::chrono::steady_clock::now();
    std::string got;
    while (got.empty() && std::chrono::steady_clock::now() - started < 5s) {
      conn.send("x");
      got = conn.read_some(100ms);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 400 "));
    EXPECT_THAT(got, ::testing::HasSubstr("did not arrive in time"));
  }
}

// Blocking handlers take a worker each, up to the bound; one more is answered busy at once.
// A body still arriving holds no worker.
TEST_F(RequestLimitsTest, BlockingHandlersAreBoundAndABodyInProgressHoldsNoWorker) {
  ServerOptions options;
  options.max_workers = 2;
  start(options);
  std::vector<std::unique_ptr<TestConnection>> trickling;
  for (int i = 0; i < 5; ++i) {
    trickling.push_back(std::make_unique<TestConnection>(port_));
    trickling.back()->send(head("POST", "/blocking", {"Content-Length: 10"}) + "x");
  }
  std::vector<std::unique_ptr<TestConnection>> waiting;
  for (int i = 0; i < 2; ++i) {
    waiting.push_back(std::make_unique<TestConnection>(port_));
    waiting.back()->send(http_request("GET", "/blocking-wait", port_));
  }
  ASSERT_TRUE(eventually([&] { return server_->busy_workers() == 2; }));
  TestConnection extra(port_);
  extra.send(http_request("POST", "/blocking", port_, {}, "{}"));
  auto busy = extra.read_reply(2s);
  ASSERT_TRUE(busy.has_value());
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->body, R"({"error":"busy"})");
  EXPECT_TRUE(extra.wait_closed(3s));
  // Handlers that do not block are not affected.
  TestConnection other(port_);
  other.send(http_request("GET", "/other", port_));
  auto served = other.read_reply();
  ASSERT_TRUE(served.has_value());
  EXPECT_EQ(served->status, 200);

  release_.set_value();
  release_ = std::promise<void>();  // for TearDown
  for (auto& w : waiting) {
    auto r = w->read_reply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 200);
  }
  for (auto& t : trickling) {
    t->send("123456789");
    auto r = t->read_reply();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, R"({"bytes":10,"target":"/blocking"})");
  }
  EXPECT_TRUE(eventually([&] { return server_->busy_workers() == 0; }));
}

// Connections of another account (here: every connection, the server serving another uid)
// are answered and closed as they are accepted: they neither count against the bound nor
// linger, so the bound's places stay free.
TEST_F(RequestLimitsTest, AnotherAccountsConnectionsCostNothing) {
  if (!base::PeerAccountLookup::supported()) GTEST_SKIP() << "no lookup of a connection's account here";
  ServerOptions options;
  options.only_account = ::geteuid() + 1;
  options.other_account_error = "other account";
  options.max_connections = 2;
  start(options);
  std::vector<std::unique_ptr<TestConnection>> conns;
  for (int i = 0; i < 8; ++i) conns.push_back(std::make_unique<TestConnection>(port_));
  for (auto& c : conns) {
    const std::string got = c->read_some(1s);
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 403 Forbidden\r\n"));
    EXPECT_THAT(got, ::testing::EndsWith(R"({"error":"other account"})"));
    EXPECT_TRUE(c->wait_closed(300ms));  // closed at once, not after a linger
  }
  EXPECT_EQ(server_->open_connections(), 0u);
  EXPECT_EQ(handled_.load(), 0);
}

}  // namespace
}  // namespace app_lib::http
