// The loopback server over real sockets on an ephemeral port.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/errors.h"
#include "base/json.h"
#include "base/log.h"
#include "app/services.h"
#include "daemon/daemon.h"
#include "http/server.h"
#include "support/http_test_client.h"
#include "support/test_support.h"

namespace app_lib::http {
namespace {

using namespace std::chrono_literals;
using namespace app_lib::daemon;
using app_lib::start_with_app;
using app_lib::start_with_listener;
using testing::wait_until;
using testing::http_request;
using testing::HttpReply;
using testing::TempDir;
using testing::TestConnection;

constexpr const char* kWorkspace = "6f1c2b8e-4a1d-4c2e-9b7a-1234567890ab";

base::ServiceSettings test_settings() {
  base::ServiceSettings s;
  s.allow_loopback_origins = true;  // the tests' pages are on localhost
  s.web_app_origin = "https://app.teskaron.test";
  s.main_site_origin = "https://teskaron.test";
  return s;
}

// Builds the same bytes on each call, which ExpectContinueAndUnreadBodies relies on: it takes
// Content-Length from one call and sends the body from another. The chunked request cuts it after
// 5 bytes, so it must stay longer than that.
std::string pairing_body() {
  return base::to_compact(base::Json{{"workspace_id", kWorkspace},
                                     {"workspace_name", "Team"},
                                     {"token", "tsk_x"},
                                     {"device_name", "Mac"}});
}

// Each test gets its own directory and Daemon, so a pairing made in one is not seen by the next.
// SetUp starts no server: a test sets its limits first, then calls start for the program's routes
// or start_handler for a handler of its own, and uses port_ only after that.
class ServerTest : public ::testing::Test {
 protected:
  // Several tests have the server close a connection the client may still be writing to. Such a
  // write can raise SIGPIPE, whose default action would end the whole test process instead of
  // failing one test.
  static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }

  void SetUp() override { daemon_ = Daemon::load(dir_.path()); }
  // Runs after a failed start too, hence the null check. StopEndsConnectionThreads has already
  // stopped its server by then, so stop() has to accept a second call. The count must be zero as
  // soon as stop() returns, without waiting.
  void TearDown() override {
    if (server_) {
      server_->stop();
      EXPECT_EQ(server_->open_connections(), 0u);
    }
  }

  // Port 0 lets the kernel choose a free port, overriding whatever the caller put in the options,
  // so tests running side by side do not collide. The chosen port is read back because the Host
  // header of later requests must carry it.
  void start(ServerOptions options = {}, app_lib::daemon::CredentialsListener hook = nullptr) {
    options.port = 0;
    server_ = start_with_listener(daemon_, options, std::move(hook), test_settings());
    ASSERT_TRUE(server_);
    port_ = server_->port();
    ASSERT_NE(port_, 0);
  }

  // Leaves out the Daemon and its routes: the given handler answers by itself, so a test can look
  // at the transport alone.
  void start_handler(Handler handler, ServerOptions options = {}) {
    options.port = 0;
    auto s = HttpServer::start(std::move(handler), options);
    ASSERT_TRUE(s) << s.error();
    server_ = std::move(*s);
    port_ = server_->port();
  }

  // Members are destroyed in reverse order, so the directory, declared first, outlives this
  // fixture's hold on the daemon loaded from it and on the server.
  TempDir dir_;
  std::shared_ptr<Daemon> daemon_;
  std::shared_ptr<HttpServer> server_;
  std::uint16_t port_ = 0;
};

TEST_F(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  start();
  TestConnection c(port_);
  for (int i = 0; i < 3; ++i) {
    c.send(http_request("GET", "/health", port_, {"Origin: http://localhost:3000"}));
    auto r = c.read_reply();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "http://localhost:3000");
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    EXPECT_EQ(r->header("Content-Length"), std::to_string(r->body.size()));
    // HTTP/1.1 keeps a connection open unless told otherwise, so a missing Connection field means
    // the next request may follow here.
    EXPECT_FALSE(r->header("Connection"));
  }
  // Pairing with a chunked request body, then two pipelined requests in one write.
  const std::string body = pairing_body();
  // The body goes out as two chunks, its first 5 bytes and then the rest, closed by the
  // zero-length chunk. Chunk sizes are hexadecimal, hence %zx: a remainder of 110 bytes is
  // announced as 6e.
  c.send("POST /pair HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
         "\r\nOrigin: http://localhost:3000\r\nTransfer-Encoding: chunked\r\n\r\n" + "5\r\n" +
         body.substr(0, 5) + "\r\n" +
         [&] {
           char size[16];
           std::snprintf(size, sizeof size, "%zx", body.size() - 5);
           return std::string(size);
         }() +
         "\r\n" + body.substr(5) + "\r\n0\r\n\r\n");
  auto paired = c.read_reply();
  ASSERT_TRUE(paired);
  EXPECT_EQ(paired->status, 200);
  EXPECT_EQ(paired->body, R"({"ok":true})");

  // Pipelined answers must come back in the order of the requests, so the GET answer is read first
  // and the HEAD answer second.
  c.send(http_request("GET", "/workspaces", port_) + http_request("HEAD", "/health", port_));
  auto a = c.read_reply();
  ASSERT_TRUE(a);
  // The workspace paired by the chunked request is listed, which shows that the two chunks were
  // joined correctly and stored. Being the only one, it is the default.
  EXPECT_EQ(a->body, std::string(R"({"workspaces":[{"default":true,"id":")") + kWorkspace +
                         R"(","name":"Team"}]})");
  // A HEAD answer announces the length of a body that is not sent. The flag tells the reader so;
  // otherwise it would wait for those bytes or take them from the next answer.
  auto h = c.read_reply(5s, /*head=*/true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_NE(h->header("Content-Length"), "0");
  // The HEAD answer carried no body: the next answer follows directly.
  c.send(http_request("GET", "/nope", port_));
  auto n = c.read_reply();
  ASSERT_TRUE(n);
  EXPECT_EQ(n->status, 404);
  EXPECT_EQ(n->body, R"({"error":"not found"})");
  EXPECT_EQ(server_->open_connections(), 1u);
}

TEST_F(ServerTest, PreflightAnswerHasNoBody) {
  start();
  TestConnection c(port_);
  // The second request is there to expose stray bytes: anything the server sent as a body after
  // the 204 would stand in front of the 404 and spoil the reading of it.
  c.send(http_request("OPTIONS", "/pair", port_, {"Origin: http://localhost:3000"}) +
         http_request("GET", "/nope", port_));
  auto pre = c.read_reply();
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 204);
  EXPECT_EQ(pre->header("Access-Control-Allow-Private-Network"), "true");
  EXPECT_FALSE(pre->header("Content-Length"));
  auto next = c.read_reply();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 404);
}

// Hostile requests any page in the user's browser (or a local program) can send: each is
// answered from its head, at once, without its body being read or its route run, and a
// connection with a body to follow is closed. The body waits are long here, so an answer
// that waited for the body would not come in time.
TEST_F(ServerTest, HostileRequestsAreAnsweredFromTheirHead) {
  ServerOptions options;
  options.body_idle_timeout = 30s;
  start(options);
  const std::string port = std::to_string(port_);
  // Writes the request line, a Host that passes the host rule, the given fields and the blank
  // line. It adds no Content-Length of its own, so a case can announce far more than the few body
  // bytes it appends.
  const auto head = [&](std::string_view method, std::string_view target, std::vector<std::string> fields) {
    std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + port + "\r\n";
    for (const auto& f : fields) out += f + "\r\n";
    return out + "\r\n";
  };
  const std::string gib = "Content-Length: 1073741824";
  const std::string evil = "Origin: https://evil.example";
  constexpr const char* kOrigin = R"({"error":"origin not allowed"})";
  constexpr const char* kTooLarge = R"({"error":"request body too large"})";
  struct Case {
    std::string name;
    std::string bytes;
    int status;
    const char* body;  // null: not compared
    // False only for the GET cases: they have no body on the way, so the server knows where the
    // next request begins and can keep the connection.
    bool closed;
  } cases[] = {
      // A foreign origin with a huge body, on every kind of route.
      {"/mcp, foreign origin, 1 GiB", head("POST", "/mcp", {evil, gib}) + "{\"jsonrpc\"", 403, kOrigin, true},
      {"/workspaces, foreign origin, 1 GiB", head("POST", "/workspaces", {evil, gib}) + "x", 403, kOrigin, true},
      {"/enable, foreign origin, chunked", head("POST", "/enable", {evil, "Transfer-Encoding: chunked"}) + "fffff\r\n{",
       403, kOrigin, true},
      {"/pair, foreign origin, 1 GiB", head("POST", "/pair", {evil, gib}) + "{", 403, kOrigin, true},
      {"/connect-agent, no origin, 1 GiB", head("POST", "/connect-agent", {gib}) + "{", 403, kOrigin, true},
      {"unlisted path, 1 GiB", head("POST", "/nowhere", {gib}) + "x", 404, R"({"error":"not found"})", true},
      {"rebound host name, 1 GiB", "POST /mcp HTTP/1.1\r\nHost: attacker.example:" + port + "\r\n" + gib + "\r\n\r\nx",
       403, R"({"error":"host not allowed"})", true},
      // A page's <img>, form or no-cors fetch: no Origin, but the browser says cross-site.
      {"/mcp from another site", head("GET", "/mcp", {"Sec-Fetch-Site: cross-site", "Sec-Fetch-Mode: no-cors"}), 403,
       kOrigin, false},
      {"/agents from a sibling site", head("GET", "/agents", {"Sec-Fetch-Site: same-site"}), 403, kOrigin, false},
      {"/health from another site", head("GET", "/health", {"Sec-Fetch-Site: cross-site"}), 403, kOrigin, false},
      {"/enable form from another site",
       head("POST", "/enable", {"Sec-Fetch-Site: cross-site", "Content-Type: text/plain", "Content-Length: 15"}) +
           "{\"folder\":\"/\"}",
       403, kOrigin, true},
      {"/workspaces, foreign origin and cross-site", head("GET", "/workspaces", {evil, "Sec-Fetch-Site: cross-site"}),
       403, kOrigin, false},
      // Bodies past their route's limit.
      {"/mcp past 8 MiB", head("POST", "/mcp", {"Content-Length: 8388609"}) + "{", 413, kTooLarge, true},
      {"/enable past 256 KiB", head("POST", "/enable", {"Content-Length: 262145"}) + "{", 413, kTooLarge, true},
      {"/workspaces, chunks past 256 KiB",
       head("POST", "/workspaces", {"Transfer-Encoding: chunked"}) + "40000\r\n" + std::string(0x40000, 'z') +
           "\r\n1\r\nz\r\n0\r\n\r\n",
       413, kTooLarge, true},
      {"/pair past 256 KiB", head("POST", "/pair", {"Origin: http://localhost:3000", "Content-Length: 262145"}) + "{",
       413, kTooLarge, true},
      // The body's end unknown: its bytes must not become the next request.
      {"a coding after chunked",
       head("POST", "/workspaces", {"Transfer-Encoding: chunked, identity"}) + head("GET", "/health", {}), 400,
       R"({"error":"bad request"})", true},
      {"no chunked coding", head("POST", "/workspaces", {"Transfer-Encoding: xchunked"}) + head("GET", "/health", {}),
       400, R"({"error":"bad request"})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestConnection conn(port_);
    conn.send(c.bytes);
    auto reply = conn.read_reply(3s);
    // Records the failure and moves on, where an ASSERT would leave the test and hide the results
    // of the remaining cases. Each case has its own connection, so a failed one does not disturb
    // the next.
    if (!reply) {
      ADD_FAILURE() << "no answer in time";
      continue;
    }
    EXPECT_EQ(reply->status, c.status);
    if (c.body) {
      EXPECT_EQ(reply->body, c.body);
    }
    // Holds for every case, even the oversized /pair request whose origin the server otherwise
    // accepts: none of these early answers carries the field.
    EXPECT_FALSE(reply->header("Access-Control-Allow-Origin"));
    if (c.closed) {
      EXPECT_EQ(reply->header("Connection"), "close");
      EXPECT_TRUE(conn.wait_closed(3s));
    } else {
      EXPECT_TRUE(conn.quiet_for(50ms));  // nothing else, and the connection kept
    }
  }
  // The right status is not enough: the /pair and /enable requests above must also have left the
  // daemon's state untouched, with no token stored and no folder waiting.
  EXPECT_TRUE(daemon_->snapshot().tokens.empty());
  EXPECT_TRUE(daemon_->snapshot().pending_folder_keys.empty());
}

// What the service's own pages and local programs send is served as before.
TEST_F(ServerTest, OwnPagesAndLocalProgramsPassTheHeadRules) {
  start();
  struct Case {
    const char* name;
    std::string method, target;
    std::vector<std::string> fields;
    std::string body;
    int status;
  } cases[] = {
      {"a command-line tool", "GET", "/workspaces", {}, "", 200},
      {"Node's fetch (Sec-Fetch-Mode only)", "GET", "/workspaces", {"Sec-Fetch-Mode: cors"}, "", 200},
      {"the page itself", "GET", "/health", {"Sec-Fetch-Site: same-origin"}, "", 200},
      {"typed into the address bar", "GET", "/health", {"Sec-Fetch-Site: none"}, "", 200},
      {"the service's page, cross-site with its origin", "GET", "/health",
       {"Sec-Fetch-Site: cross-site", "Origin: http://localhost:3000"}, "", 200},
      {"a preflight of the service's page", "OPTIONS", "/pair",
       {"Sec-Fetch-Site: cross-site", "Origin: http://localhost:3000"}, "", 204},
      // Of a pairing body only the first 131072 bytes are decoded: one within the route's
      // limit but past that is undecodable (400), not too large.
      {"a pairing body past what is decoded", "POST", "/pair", {"Origin: http://localhost:3000"},
       "{\"workspace_id\":\"" + std::string(200000, 'a') + "\"}", 400},
      {"a relayed body of several MiB", "POST", "/mcp", {"Content-Type: application/json"},
       "{\"x\":\"" + std::string(5 * 1024 * 1024, 'a') + "\"}", 401},  // unpaired: no credential
  };
  // The pairing body is 17 + 200000 + 2 = 200019 bytes: over the 131072 that are decoded, yet
  // under the route's 262144, so it gets 400 and not 413. The /mcp body of about 5 MiB likewise
  // stays under that route's 8 MiB and gets as far as the credential check.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestConnection conn(port_);
    conn.send(http_request(c.method, c.target, port_, c.fields, c.body));
    auto reply = conn.read_reply(10s);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, c.status) << reply->body;
    // Even the 400 and 401 answers keep the connection, because their bodies are within the
    // route's limit and sent whole. Compare the cases of the previous test, where a body still to
    // come means a close.
    EXPECT_FALSE(reply->header("Connection"));
  }
}

TEST_F(ServerTest, HostRuleUsesTheBoundPort) {
  start();
  TestConnection c(port_);
  // The name is right and only the port is off by one, so the 403 shows that the port is compared
  // as well. The refusal has no body to follow and keeps the connection, which the next request
  // uses; its capitals must pass because host names ignore case.
  c.send("GET /health HTTP/1.1\r\nHost: localhost:" + std::to_string(port_ + 1) + "\r\n\r\n");
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, R"({"error":"host not allowed"})");
  c.send("GET /health HTTP/1.1\r\nHost: LOCALHOST:" + std::to_string(port_) + "\r\n\r\n");
  r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // HTTP/1.0 without Host: served, then closed.
  TestConnection old(port_);
  old.send("GET /health HTTP/1.0\r\n\r\n");
  r = old.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(old.wait_closed(2s));
}

TEST_F(ServerTest, ConnectionBound) {
  ServerOptions options;
  options.max_connections = 4;
  // The admitted connections send nothing, so a short idle limit could close some of them before
  // they are counted below. 60 s is far longer than the test takes.
  options.idle_timeout = 60s;
  start(options);
  std::vector<std::unique_ptr<TestConnection>> conns;
  for (int i = 0; i < 14; ++i) conns.push_back(std::make_unique<TestConnection>(port_));

  int busy = 0, idle = 0;
  for (auto& c : conns) {
    // A refused connection is told so without having sent a request, while an admitted one stays
    // silent because the server is waiting for its request. Silence for 300 ms therefore counts as
    // admitted: of 14 connections with a limit of 4, 10 are busy and 4 idle.
    const std::string got = c->read_some(300ms);
    if (got.empty()) {
      ++idle;
      continue;
    }
    ++busy;
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
    EXPECT_THAT(got, ::testing::HasSubstr("Connection: close\r\n"));
    EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\n{\"error\":\"busy\"}"));
    EXPECT_TRUE(c->wait_closed(2s));
  }
  EXPECT_EQ(busy, 10);
  EXPECT_EQ(idle, 4);
  EXPECT_EQ(server_->open_connections(), 4u);

  // Destroying the clients frees the places, but the server notices each close in its own time.
  // The new connection must wait for the count to reach zero, or it could be answered busy itself.
  conns.clear();
  ASSERT_TRUE(wait_until([&] { return server_->open_connections() == 0; }));
  TestConnection c(port_);
  c.send(http_request("GET", "/health", port_));
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, StalledHeaderIsDroppedAfterTheLimit) {
  ServerOptions options;
  options.request_timeout = 300ms;
  options.idle_timeout = 300ms;
  start(options);
  TestConnection half(port_);
  // Taken after the connection is made, so a limit the server counts from an earlier moment can
  // seem to end slightly short of 300 ms. The lower bound of 250 ms leaves room for that and still
  // catches a connection dropped at once.
  const auto started = std::chrono::steady_clock::now();
  half.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nAccept: ");
  EXPECT_TRUE(half.wait_closed(5s));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 250ms);

  // An idle connection (nothing sent, or nothing after an answer) goes the same way.
  TestConnection idle(port_);
  idle.send(http_request("GET", "/health", port_));
  ASSERT_TRUE(idle.read_reply());
  EXPECT_TRUE(idle.wait_closed(5s));
  ASSERT_TRUE(wait_until([&] { return server_->open_connections() == 0; }));
}

TEST_F(ServerTest, StalledBodyIsUnreadable) {
  ServerOptions options;
  options.body_idle_timeout = 300ms;
  start(options);
  TestConnection c(port_);
  // Announces 100 bytes and sends 16, so the route waits for 84 that never come until the 300 ms
  // limit ends the read. The head was accepted by then, which is why the answer carries the origin
  // field, unlike the refusals made from the head.
  c.send("POST /pair HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
         "\r\nOrigin: http://localhost:3000\r\nContent-Length: 100\r\n\r\n{\"workspace_id\":");
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_EQ(r->body, R"({"error":"unreadable body"})");
  EXPECT_EQ(r->header("Access-Control-Allow-Origin"), "http://localhost:3000");
  // With part of the body missing, bytes that came late would be read as the start of a new
  // request, so the connection cannot be used again.
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_TRUE(c.wait_closed(3s));
  EXPECT_TRUE(daemon_->snapshot().tokens.empty());
}

TEST_F(ServerTest, OversizedHeaderGets431) {
  ServerOptions options;
  options.max_header_bytes = 4096;
  start(options);
  TestConnection c(port_);
  // The filler of 8000 bytes alone exceeds the limit of 4096. The rest of the head is not worth
  // parsing, and the end of the request is then unknown, hence the close.
  c.send(http_request("GET", "/health", port_, {"X-Filler: " + std::string(8000, 'a')}));
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 431);
  EXPECT_EQ(r->header("Connection"), "close");
  EXPECT_EQ(r->body, R"({"error":"request header too large"})");
  EXPECT_TRUE(c.wait_closed(3s));

  TestConnection bad(port_);
  // Small enough for the limit but four words where a request line has three parts, so it is
  // answered 400 and not 431.
  bad.send("NOT HTTP AT ALL\r\n\r\n");
  r = bad.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_TRUE(bad.wait_closed(3s));
}

TEST_F(ServerTest, ExpectContinueAndUnreadBodies) {
  start();
  TestConnection c(port_);
  // The client waits for 100 Continue before sending the body.
  c.send("POST /pair HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
         "\r\nOrigin: http://localhost:3000\r\nExpect: 100-continue\r\nContent-Length: " +
         std::to_string(pairing_body().size()) + "\r\n\r\n");
  // The interim 100 is read as a reply of its own. The body goes out only after it, and the real
  // answer is the next reply on the connection.
  auto cont = c.read_reply();
  ASSERT_TRUE(cont);
  EXPECT_EQ(cont->status, 100);
  c.send(pairing_body());
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);

  // A body no route reads is skipped, and the connection stays usable.
  c.send(http_request("POST", "/workspaces", port_, {}, std::string(100000, 'z')));
  r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_FALSE(r->header("Connection"));
  // Had any of the 100000 bytes been left on the connection, they would be taken for the beginning
  // of this request. The body is under the route's 256 KiB, so it is skipped and not refused with
  // 413.
  c.send(http_request("GET", "/health", port_));
  r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, PairHookRunsBeforeTheAnswer) {
  // Holds the hook until set_value. If an ASSERT leaves the test early, destroying the unfulfilled
  // promise also makes the shared future ready, so wait() returns and the hook does not block the
  // stop() in TearDown.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> runs{0};
  std::atomic<bool> stored_when_run{false};
  // Looks at the daemon from inside the hook to show that the token is stored before the listener
  // is told. The counter is raised after that, so a test that sees runs at 1 knows the snapshot
  // was taken.
  auto hook = [&, released](const app_lib::daemon::CredentialsChange&) {
    stored_when_run = daemon_->snapshot().tokens.count(kWorkspace) == 1;
    ++runs;
    released.wait();
  };
  start({}, hook);
  TestConnection c(port_);
  c.send(http_request("POST", "/pair", port_, {"Origin: http://localhost:3000"}, pairing_body()));
  // Silence proves something only once the hook has been entered; before that, the request might
  // simply not have arrived yet.
  ASSERT_TRUE(wait_until([&] { return runs.load() == 1; }));
  EXPECT_TRUE(c.quiet_for(200ms));  // no answer while the hook runs
  release.set_value();
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(stored_when_run);
}

TEST_F(ServerTest, EverySocketIsCloseOnExec) {
  // Lists the open descriptors through /proc, whose links read like socket:[123] for a socket. A
  // descriptor can vanish between the listing and the reading of its link, so such an error skips
  // the entry.
  auto sockets = [] {
    std::set<int> out;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const auto link = std::filesystem::read_symlink(e.path(), ec).string();
      if (!ec && (link.starts_with("socket:") || link.starts_with("pipe:") ||
                  link.starts_with("anon_inode:"))) {
        out.insert(std::stoi(e.path().filename().string()));
      }
    }
    return out;
  };
  // Descriptors the test process already holds are not the server's concern; only numbers missing
  // from this set are checked later.
  const std::set<int> before = sockets();
  start();
  TestConnection c(port_);
  c.send(http_request("GET", "/health", port_));
  // Reading the answer makes sure that the server has accepted the connection, so its descriptor
  // is in the second listing.
  ASSERT_TRUE(c.read_reply());
  const std::set<int> after = sockets();
  int fresh = 0;
  for (const int fd : after) {
    if (before.count(fd) != 0) continue;
    ++fresh;
    // Without the flag a program started by this process would inherit the socket, and could keep
    // the port or a connection open after the server has closed its own copy.
    const int flags = ::fcntl(fd, F_GETFD);
    EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC) != 0) << fd;
  }
  EXPECT_GE(fresh, 5);  // listener, the loop's epoll and wake-up descriptors, client, accepted connection
}

TEST_F(ServerTest, BindFailureLogsAndTheRestKeepsRunning) {
  // Hold a port.
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The address has port 0, so the kernel picks one, and getsockname below tells which. The socket
  // stays open and listening until the failed start has been checked.
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t taken = ntohs(addr.sin_port);

  // The mutex is needed because messages may be logged from other threads. It and the vector are
  // declared before the capture, so they outlive the callback that refers to them.
  std::mutex m;
  std::vector<std::pair<base::LogLevel, std::string>> records;
  base::LogCapture capture(
      [&](base::LogLevel level, std::string_view target, std::string_view message) {
        if (target != "app_lib::daemon") return;
        std::lock_guard lock(m);
        records.emplace_back(level, std::string(message));
      });
  const int threads_before = testing::thread_count();
  auto failed = start_with_app(daemon_, ServerOptions{.port = taken}, test_settings());
  EXPECT_FALSE(failed);
  // A start that fails must leave no thread behind, since the program goes on running without this
  // server.
  EXPECT_EQ(testing::thread_count(), threads_before);
  {
    std::lock_guard lock(m);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, base::LogLevel::warn);
    EXPECT_EQ(records[0].second, "teskaron daemon: failed to bind 127.0.0.1:" +
                                     std::to_string(taken) + ": " + base::errno_text(EADDRINUSE));
    // Emptied so that the second start can be checked for exactly one record. The pairing made in
    // between must therefore log nothing under this target.
    records.clear();
  }
  ::close(holder);

  // The program goes on: the Daemon works, and a server elsewhere answers.
  EXPECT_TRUE(daemon_->update(PairingChange{kWorkspace, "tsk_y", "T", "Mac", false}));
  start();
  {
    std::lock_guard lock(m);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].first, base::LogLevel::info);
    EXPECT_EQ(records[0].second, "teskaron daemon listening on 127.0.0.1:" + std::to_string(port_));
  }
  TestConnection c(port_);
  c.send(http_request("GET", "/workspaces", port_));
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST_F(ServerTest, StopEndsConnectionThreads) {
  const int threads_before = testing::baseline_thread_count();
  ServerOptions options;
  // Keeps the idle limit from closing the five connections by itself, so that what ends them is
  // stop().
  options.idle_timeout = 60s;
  start(options);
  std::vector<std::unique_ptr<TestConnection>> conns;
  for (int i = 0; i < 5; ++i) {
    conns.push_back(std::make_unique<TestConnection>(port_));
    conns.back()->send(http_request("GET", "/health", port_));
    ASSERT_TRUE(conns.back()->read_reply());
  }
  EXPECT_EQ(server_->open_connections(), 5u);
  const auto started = std::chrono::steady_clock::now();
  server_->stop();
  // The clients are still connected and idle with 60 s to go, so returning within 2 s shows that
  // stop() ends their connections instead of waiting for them.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_EQ(server_->open_connections(), 0u);
  for (auto& c : conns) EXPECT_TRUE(c->wait_closed(2s));
  EXPECT_TRUE(wait_until([&] { return testing::thread_count() == threads_before; }));
  // Nothing listens any more.
  EXPECT_THROW(TestConnection{port_}, std::runtime_error);
}

TEST_F(ServerTest, HandlerFailureAnswers500AndOthersGoOn) {
  start_handler([](Request& request) -> Response {
    // An exception that escaped a thread would end the whole process. The server has to catch it,
    // answer 500 and close only this connection; the second connection shows that the others are
    // still served.
    if (request.target == "/boom") throw std::runtime_error("daemon config lock");
    return json_response(200, base::Json{{"ok", true}});
  });
  TestConnection c(port_);
  c.send(http_request("GET", "/boom", port_));
  auto r = c.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(c.wait_closed(3s));
  TestConnection d(port_);
  d.send(http_request("GET", "/fine", port_));
  r = d.read_reply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Requests sent in one write, whatever their bodies' sizes: every byte of each body reaches
// its handler, in order, and the request behind it is served next on the same connection.
TEST_F(ServerTest, BodiesOfEverySizeArriveWholeWithTheRequestBehindThem) {
  start_handler([](Request& request) -> Response {
    auto body = read_body(*request.body);
    if (!body) return json_response(400, base::Json{{"error", body.error()}});
    // A sum that depends on order, modulo 2^64, so swapped, lost or repeated bytes show up even
    // when the count is right: "ab" gives 97 * 31 + 98 = 3105, while "ba" gives 3135.
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < body->size(); ++i) sum = sum * 31 + static_cast<unsigned char>((*body)[i]);
    return json_response(200, base::Json{{"target", request.target}, {"bytes", body->size()}, {"sum", sum}});
  });
  // Around the sizes one read of a connection takes and what it then reads at once.
  for (const std::size_t size : {std::size_t{1}, std::size_t{3900}, std::size_t{4096}, std::size_t{4097},
                                 std::size_t{65536}, std::size_t{70000}, std::size_t{300000}}) {
    SCOPED_TRACE(size);
    std::string body(size, '\0');
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < size; ++i) {
      // The added i / 251 shifts the letters by one every 251 bytes, so the text does not simply
      // repeat every 26 and a misplaced block changes the sum. Byte 0 is a and byte 1 is h; byte
      // 251 is q, where i * 7 alone would give p.
      body[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
      sum = sum * 31 + static_cast<unsigned char>(body[i]);
    }
    TestConnection c(port_);
    // One write puts the second request directly behind the first body, so a single read may hold
    // the end of one and the start of the other. Bytes read too far must be kept for the second
    // request.
    c.send("POST /first HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) +
           "\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n" + body +
           "POST /second HTTP/1.1\r\nHost: localhost:" + std::to_string(port_) + "\r\nContent-Length: 2\r\n\r\nab");
    auto first = c.read_reply();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body, base::to_compact(base::Json{{"target", "/first"}, {"bytes", size}, {"sum", sum}}));
    auto second = c.read_reply();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, base::to_compact(base::Json{{"target", "/second"}, {"bytes", 2}, {"sum", 'a' * 31 + 'b'}}));
    EXPECT_TRUE(c.quiet_for(50ms));
  }
}

// The server alone, with a handler that reads the whole body and answers its size.
class BodyTimingTest : public ::testing::Test {
 protected:
  void start(ServerOptions options) {
    options.port = 0;
    auto started = HttpServer::start(
        [](Request& r) {
          auto body = read_body(*r.body);
          // Passes the error text of read_body on to the client, so the test can tell a timeout
          // from any other failure that also answers 400.
          if (!body) return json_response(400, base::Json{{"error", body.error()}});
          return json_response(200, base::Json{{"bytes", body->size()}});
        },
        options);
    ASSERT_TRUE(started.ok()) << started.error();
    server_ = *started;
  }
  void TearDown() override {
    if (server_) server_->stop();
  }
  std::shared_ptr<HttpServer> server_;
};

// A slow upload keeps going as long as bytes keep coming, past the limit on the request
// head; a stall longer than the body's limit ends it. (The program's limits are 10 s
// each; here they are shortened in proportion.)
TEST_F(BodyTimingTest, SlowBodyIsReadWholeAndAStalledOneIsDropped) {
  ServerOptions options;
  options.request_timeout = 500ms;
  // Applies to the gap between bytes, not to the whole body: the pauses of 200 ms below stay under
  // it although the upload takes 15 * 200 ms = 3 s. A limit counted from the start of the body
  // would fail the slow upload.
  options.body_idle_timeout = 500ms;
  start(options);
  const std::uint16_t port = server_->port();

  TestConnection slow(port);
  constexpr int kBytes = 15;
  // The head is sent complete at once, so the limit on the head is met and only the body is slow.
  // Host has no port here: the host rule belongs to the program's routes, not to this bare
  // handler.
  slow.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kBytes) +
            "\r\n\r\n");
  for (int i = 0; i < kBytes; ++i) {  // 15 bytes over 3 s: six times the head's limit
    std::this_thread::sleep_for(200ms);
    slow.send("x");
  }
  auto whole = slow.read_reply();
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, R"({"bytes":15})");

  TestConnection stalled(port);
  // Sends 3 of the 10 announced bytes and then nothing. The read below waits 5 s, ten times the
  // 500 ms limit, so the answer comes from the server giving up and not from the client.
  stalled.send("POST /upload HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\nxxx");
  auto dropped = stalled.read_reply(5s);
  ASSERT_TRUE(dropped.has_value());
  EXPECT_EQ(dropped->status, 400);
  EXPECT_THAT(dropped->body, ::testing::HasSubstr("did not arrive in time"));
  EXPECT_TRUE(stalled.wait_closed(3s));
}

}  // namespace
}  // namespace app_lib::http
