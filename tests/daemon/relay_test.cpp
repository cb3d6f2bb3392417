// The MCP relay and the agents list against the stand-in cloud.
#include "daemon/relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "base/text.h"
#include "http/server.h"
#include "fakes/fake_cloud.h"
#include "fakes/test_ca.h"
#include "support/http_test_client.h"
#include "support/test_support.h"

namespace app_lib::daemon {
namespace {

using namespace std::chrono_literals;
using fakes::FakeCloud;
using fakes::RecordedRequest;
using testing::eventually;
using testing::TempDir;

// pair() makes this the default workspace, so a request that names none goes out with tsk_a; the
// one below has to be named to be used.
constexpr const char* kWorkspaceA = "6f1c2b8e-4a1d-4c2e-9b7a-1234567890ab";
constexpr const char* kWorkspaceB = "00000000-0000-4000-8000-000000000001";
constexpr std::uint16_t kPort = 8791;

// Puts the daemon's routes in front of a fake cloud that records what reaches it. Tests compare
// the client's answer with the recorded requests, which shows both what was relayed and what was
// stopped on the way.
class RelayTest : public ::testing::Test {
 protected:
  // Leaves the device unpaired on purpose: the test of the unpaired answer needs that state, and
  // the others call pair() first.
  void SetUp() override {
    daemon_ = Daemon::load(dir_.path());
    api_.daemon = daemon_;
    api_.settings.web_app_origin = "https://app.teskaron.test";
    api_.settings.main_site_origin = "https://teskaron.test";
    api_.settings.allow_loopback_origins = true;  // the tests' pages are on localhost
    api_.settings.cloud_mcp_url = cloud_.mcp_url();
    api_.home = (dir_.path() / "home").string();
  }

  void pair() {
    ASSERT_TRUE(daemon_->update(PairingChange{kWorkspaceA, "tsk_a", "A", "Mac", true}));
    ASSERT_TRUE(daemon_->update(PairingChange{kWorkspaceB, "tsk_b", "B", "Mac", false}));
    // The folder token is entered straight into the configuration under the daemon's lock and
    // saved while the guard is still held. It gives the tests a connection key the daemon already
    // knows.
    auto guard = daemon_->lock();
    guard.config().folder_tokens["tsc_folder"] = "tsk_folder";
    ASSERT_TRUE(guard.persist());
  }

  struct Answer {
    int status = 0;
    HttpHeaders headers;
    std::string body;
  };

  // One request through the loopback server as it ships (its head rule and dispatch), with
  // the routes' settings as they are now; the server adds its own framing fields
  // (Content-Length, Transfer-Encoding, Connection), which are left out of the answer.
  Answer call(std::string method, std::string target, HttpHeaders headers, std::string body = "") {
    // The server's callbacks share a copy taken now, so they do not depend on the fixture's api_
    // while they run. A test may change api_ between calls, and the next call starts a new server
    // with the new values.
    auto api = std::make_shared<const Api>(api_);
    http::ServerOptions options;
    // Port 0 lets the system pick a free port, so tests do not collide with a running service or
    // with each other; the real one is read from the server afterwards.
    options.port = 0;
    auto started = http::HttpServer::start([api](Request& r) { return handle(*api, r); }, options,
                                           [api](const Request& head) { return decide_head(*api, head); });
    // ASSERT_ macros need a function returning void, so a failure is recorded with EXPECT_ and an
    // empty Answer is returned. Its status 0 then fails the caller's own check too.
    EXPECT_TRUE(started.ok()) << started.error();
    if (!started.ok()) return {};
    auto server = *started;
    std::vector<std::string> lines;
    for (const auto& h : headers) lines.push_back(h.name + ": " + h.value);
    testing::TestConnection conn(server->port());
    conn.send(testing::http_request(method, target, server->port(), lines, body));
    // The reply is read to its end before the server stops, because stopping cuts off answers that
    // are still under way.
    auto reply = conn.read_reply(30s);
    server->stop();
    EXPECT_TRUE(reply.has_value()) << method << " " << target;
    if (!reply) return {};
    Answer a{reply->status, {}, reply->body};
    for (const auto& [name, value] : reply->headers) {
      if (!base::iequals(name, "Content-Length") && !base::iequals(name, "Transfer-Encoding") &&
          !base::iequals(name, "Connection")) {
        a.headers.push_back({name, value});
      }
    }
    return a;
  }

  TempDir dir_;
  // Unsets the variable for the length of a test. It takes precedence over cloud_mcp_url, so a
  // value in the developer's environment would send the requests somewhere other than the fake
  // cloud.
  testing::ScopedEnv no_remote_{"TESKARON_MCP_REMOTE", std::nullopt};
  FakeCloud cloud_;
  std::shared_ptr<Daemon> daemon_;
  Api api_;
};

TEST_F(RelayTest, CredentialChoice) {
  pair();
  using O = std::optional<std::string>;
  // The cases build on each other: pending_after is the whole list so far, not what the case
  // itself added. "tsc_unknown" is recorded by the fourth case and expected in all the later ones,
  // so reordering the table means recomputing that column.
  struct Case {
    // nullopt leaves the header out of the request altogether.
    O connection, workspace, origin;
    int status;
    O bearer;  // what the cloud saw; nullopt: no upstream request
    std::vector<std::string> pending_after;
  } cases[] = {
      {"tsc_folder", kWorkspaceB, {}, 200, "tsk_folder", {}},  // the folder key wins
      {{}, kWorkspaceB, {}, 200, "tsk_b", {}},
      {{}, {}, {}, 200, "tsk_a", {}},                     // the default workspace
      {"tsc_unknown", {}, {}, 200, "tsk_a", {"tsc_unknown"}},
      {"tsc_unknown", kWorkspaceB, {}, 200, "tsk_b", {"tsc_unknown"}},  // recorded once
      {"other", {}, {}, 200, "tsk_a", {"tsc_unknown"}},                 // not a key: not recorded
      {{}, "no-such-workspace", {}, 401, {}, {"tsc_unknown"}},
      // A page of another site is refused before any lookup: nothing recorded.
      {"tsc_from_evil", {}, "https://evil.example", 403, {}, {"tsc_unknown"}},
      {"tsc_from_local_page", {}, "http://localhost:3000", 200, "tsk_a", {"tsc_unknown", "tsc_from_local_page"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.connection.value_or("-") + " " + c.workspace.value_or("-") + " " + c.origin.value_or("-"));
    HttpHeaders h{{"Content-Type", "application/json"}};
    // The capitals here and the lower case of the next header are both understood, so the lookup
    // ignores case.
    if (c.connection) h.push_back({"X-Teskaron-Connection", *c.connection});
    if (c.workspace) h.push_back({"x-teskaron-workspace", *c.workspace});
    if (c.origin) h.push_back({"Origin", *c.origin});
    // The fake cloud keeps the requests of all cases, so one case's traffic shows only as a
    // difference in the count.
    const auto before = cloud_.requests().size();
    const auto a = call("POST", "/mcp", h, R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    EXPECT_EQ(a.status, c.status);
    const auto reqs = cloud_.requests();
    if (c.bearer) {
      // Fatal, because back() on an empty list would be undefined.
      ASSERT_EQ(reqs.size(), before + 1);
      EXPECT_EQ(reqs.back().bearer, c.bearer);
    } else {
      EXPECT_EQ(reqs.size(), before);
    }
    // The comparison covers order as well: new keys are appended after the earlier ones.
    EXPECT_EQ(daemon_->snapshot().pending_folder_keys, c.pending_after);
  }
}

TEST_F(RelayTest, UnpairedDeviceGets401WithTheMessage) {
  // No pair() call before this, so there is no token to send and the request ends at the relay, as
  // the empty request list below confirms.
  const auto a = call("POST", "/mcp", {}, "{}");
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, base::to_compact(base::Json{
                        {"error", "이 기기가 아직 Teskaron에 연결되지 않았습니다. 데스크탑 설정에서 기기를 연결하세요."}}));
  EXPECT_EQ(a.headers, (HttpHeaders{{"Content-Type", "application/json"}}));
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(RelayTest, ForwardsOnlyTheListedHeadersInOrder) {
  pair();
  // Of the four headers in this reply the client must see two: the content type and the session
  // id. The cookie and the upstream's own header stop at the relay.
  cloud_.route("/mcp", [](const RecordedRequest&) {
    fakes::Reply r = fakes::json_reply(200, "{}");
    r.headers.push_back({"Mcp-Session-Id", "sess-2"});
    r.headers.push_back({"Set-Cookie", "a=b"});
    r.headers.push_back({"X-Upstream", "1"});
    return r;
  });
  // The request mixes headers that pass with ones that do not, in an order unlike the one expected
  // upstream. It also has a query, a repeated session id in different case, and an Authorization
  // of the client's own.
  const auto a = call("POST", "/mcp?ignored=1",
                      {{"User-Agent", "agent/1"},
                       {"x-teskaron-connection", "tsc_folder"},
                       {"Cookie", "secret=1"},
                       {"MCP-SESSION-ID", "sess-1"},
                       {"mcp-session-id", "second-is-ignored"},
                       {"Last-Event-ID", "7"},
                       {"Accept", "application/json, text/event-stream"},
                       {"content-type", "application/json"},
                       {"Authorization", "Bearer stolen"}},
                      "{}");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.headers, (HttpHeaders{{"Content-Type", "application/json"}, {"Mcp-Session-Id", "sess-2"}}));
  const auto got = cloud_.requests().at(0);
  // The query of the client's target is not carried over.
  EXPECT_EQ(got.target, "/mcp");
  std::vector<std::pair<std::string, std::string>> sent;
  for (const auto& h : got.headers) {
    // These two belong to HTTP itself and not to the relay's list, so they are set aside before
    // the exact comparison.
    if (h.first != "Host" && h.first != "Content-Length") sent.push_back(h);
  }
  // Names arrive in lower case and in a fixed order, whatever the client wrote. Of the two session
  // ids the first is sent, and the client's Authorization gives way to the folder's token.
  EXPECT_EQ(sent, (std::vector<std::pair<std::string, std::string>>{
                      {"Authorization", "Bearer tsk_folder"},
                      {"content-type", "application/json"},
                      {"accept", "application/json, text/event-stream"},
                      {"mcp-session-id", "sess-1"},
                      {"last-event-id", "7"},
                      {"x-teskaron-connection", "tsc_folder"},
                  }));
}

TEST_F(RelayTest, EmptyBodyIsSentWithoutABodyAndMethodsPassThrough) {
  pair();
  // OPTIONS is relayed here like the other methods, while /enable answers it with 405.
  for (const char* method : {"POST", "GET", "DELETE", "OPTIONS"}) {
    EXPECT_EQ(call(method, "/mcp", {}, "").status, 200) << method;
    const auto got = cloud_.requests().back();
    EXPECT_EQ(got.method, method);
    // An empty body must arrive as no body at all, which the fake cloud records apart from the
    // method.
    EXPECT_FALSE(got.had_body) << method;
  }
}

TEST_F(RelayTest, UpstreamErrorsAreRelayedAsIs) {
  pair();
  // The 404 belongs to the upstream's protocol, so the client has to see it unchanged; the 502 is
  // kept for answers the relay could not obtain or pass on.
  cloud_.route("/mcp", [](const RecordedRequest&) { return fakes::json_reply(404, R"({"error":"no session"})"); });
  const auto a = call("POST", "/mcp", {}, "{}");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, R"({"error":"no session"})");
  EXPECT_EQ(a.headers, (HttpHeaders{{"Content-Type", "application/json"}}));
}

TEST_F(RelayTest, UnreachableUpstreamIs502) {
  pair();
  std::uint16_t closed_port;
  {
    // Started just to learn a port that was free a moment ago. Once the block ends nothing listens
    // there, so connecting fails at once instead of running into a timeout.
    FakeCloud gone;
    closed_port = gone.port();
  }
  api_.settings.cloud_mcp_url = "http://127.0.0.1:" + std::to_string(closed_port) + "/mcp";
  const auto a = call("POST", "/mcp", {}, "{}");
  EXPECT_EQ(a.status, 502);
  // Compared by its start, because the rest is the connection error's own text, which can differ
  // between systems.
  EXPECT_THAT(a.body, ::testing::StartsWith(R"({"error":"Teskaron 서버에 연결할 수 없습니다: )"));
}

TEST_F(RelayTest, EnvironmentOverrideWins) {
  pair();
  FakeCloud other;
  // Set after SetUp has filled in cloud_mcp_url, and it still wins, so the variable is looked up
  // later than that. It returns to its former state at the end of the test.
  testing::ScopedEnv env("TESKARON_MCP_REMOTE", other.mcp_url());
  EXPECT_EQ(call("POST", "/mcp", {}, "{}").status, 200);
  EXPECT_EQ(other.requests().size(), 1u);
  EXPECT_TRUE(cloud_.requests().empty());
}

// The endpoint resolved at start is the one the relay and the agents list use, whatever
// the settings say.
TEST_F(RelayTest, EndpointResolvedAtStartWins) {
  pair();
  FakeCloud other;
  other.route("/agents", [](const RecordedRequest&) { return fakes::json_reply(200, R"({"agents":[]})"); });
  // Differs from cloud_mcp_url, which still points at cloud_. Both routes must go to the other
  // server, the agents list with an address derived from this one.
  api_.mcp_url = other.mcp_url();
  EXPECT_EQ(call("POST", "/mcp", {}, "{}").status, 200);
  EXPECT_EQ(call("GET", "/agents", {}).status, 200);
  ASSERT_EQ(other.requests().size(), 2u);
  EXPECT_EQ(other.requests().back().target, "/agents");
  EXPECT_TRUE(cloud_.requests().empty());
}

TEST_F(RelayTest, UntrustedCertificateIs502AndTrustedOneWorks) {
  pair();
  // The certificate is signed by a test authority that the system does not know, so the first call
  // must fail and the second may succeed once that authority's file is configured.
  const auto certs = fakes::make_test_certificates(dir_.path());
  FakeCloud tls(fakes::FakeCloudOptions{certs.server_cert_pem, certs.server_key_pem});
  api_.settings.cloud_mcp_url = tls.mcp_url();
  const auto refused = call("POST", "/mcp", {}, "{}");
  EXPECT_EQ(refused.status, 502);
  // The connection is given up during the handshake, before a request with the token in it is
  // sent.
  EXPECT_TRUE(tls.requests().empty());
  api_.upstream.ca_file = certs.ca_file.string();
  EXPECT_EQ(call("POST", "/mcp", {}, "{}").status, 200);
  EXPECT_EQ(tls.requests().size(), 1u);
}

TEST(AgentsQuery, WorkspaceIdParameter) {
  using O = std::optional<std::string>;
  // The value is returned raw: "%41b" is not decoded to "Ab". A parameter that is present but
  // empty gives an empty string, which differs from nullopt for a missing one. The name has to
  // match as a whole, so "xworkspace_id" does not count. In "a=1?workspace_id=3" the second "?"
  // belongs to the value of a, which leaves no workspace parameter.
  const std::pair<const char*, O> cases[] = {
      {"/agents", {}},
      {"/agents?", {}},
      {"/agents?workspace_id=w1", "w1"},
      {"/agents?a=1&workspace_id=w2", "w2"},
      {"/agents?workspace_id=first&workspace_id=second", "first"},
      {"/agents?workspace_id=%41b", "%41b"},
      {"/agents?workspace_id=", ""},
      {"/agents?xworkspace_id=1", {}},
      {"/agents?a=1?workspace_id=3", {}},  // only the first "?" starts the query
      {"/agents?a=1&&workspace_id=4", "4"},
  };
  for (const auto& [target, want] : cases) EXPECT_EQ(agents_workspace_id(target), want) << target;
}

TEST(AgentsUrl, EveryMcpIsReplaced) {
  // The default host begins with "mcp.", so its first label changes too.
  EXPECT_EQ(agents_url("https://mcp.teskaron.app/mcp"), "https://agents.teskaron.app/agents");
  EXPECT_EQ(agents_url("https://x.dev/mcp"), "https://x.dev/agents");
  // Two occurrences and two replacements: the function does not stop at the first or pick the last
  // path segment.
  EXPECT_EQ(agents_url("http://127.0.0.1:9/mcp/mcp"), "http://127.0.0.1:9/agents/agents");
  // The match is on the letters alone, not on a whole path segment, so what follows them is kept.
  EXPECT_EQ(agents_url("https://h/mcpx"), "https://h/agentsx");
  EXPECT_EQ(agents_url(""), "");
}

TEST_F(RelayTest, AgentsList) {
  pair();
  // Keys come back sorted and compact, whatever the cloud's order and spacing.
  cloud_.route("/agents", [](const RecordedRequest&) {
    return fakes::json_reply(200, "{ \"z\": 1, \"agents\": [ {\"title\": \"T\", \"id\": \"i\"} ] }");
  });
  // This route takes the workspace from the query, whereas the relay takes it from a header.
  auto a = call("GET", "/agents?workspace_id=" + std::string(kWorkspaceB), {});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"agents":[{"id":"i","title":"T"}],"z":1})");
  auto got = cloud_.requests().back();
  EXPECT_EQ(got.method, "GET");
  EXPECT_EQ(got.target, "/agents");
  EXPECT_EQ(got.bearer, std::optional<std::string>("tsk_b"));
  EXPECT_FALSE(got.had_body);

  // The connection header plays no part here.
  a = call("GET", "/agents", {{"x-teskaron-connection", "tsc_folder"}});
  // With the same header the relay would have used tsk_folder; here the default workspace's token
  // goes out.
  EXPECT_EQ(cloud_.requests().back().bearer, std::optional<std::string>("tsk_a"));
  EXPECT_TRUE(daemon_->snapshot().pending_folder_keys.empty());

  // An unknown id does not fall back to the default workspace, just as an unknown workspace header
  // does not on the relay.
  a = call("GET", "/agents?workspace_id=unknown", {});
  EXPECT_EQ(a.status, 401);
}

TEST_F(RelayTest, AgentsListFailures) {
  pair();
  // A 200 whose body is not JSON becomes an empty list, not an error.
  cloud_.route("/agents", [](const RecordedRequest&) { return fakes::json_reply(200, "<html>not json</html>"); });
  auto a = call("GET", "/agents", {});
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"agents":[]})");

  // The body alone would make a valid list, so it is the status that turns this into 502.
  cloud_.route("/agents", [](const RecordedRequest&) { return fakes::json_reply(500, R"({"agents":[]})"); });
  a = call("GET", "/agents", {});
  EXPECT_EQ(a.status, 502);
  EXPECT_THAT(a.body, ::testing::StartsWith(R"({"error":"에이전트 목록을 가져오지 못했습니다: )"));

  // A list larger than any list of agents is not read: the answer says so.
  cloud_.route("/agents", [](const RecordedRequest&) {
    // The size in the expected message is the sum of the parts: 11 bytes of opening text, 1048576
    // spaces and 2 closing bytes make 1048589, 13 over the limit. The text is valid JSON, so size
    // is the one thing wrong with it.
    return fakes::json_reply(200, R"({"agents":[)" + std::string(1024 * 1024, ' ') + "]}");
  });
  a = call("GET", "/agents", {});
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, R"({"error":"에이전트 목록을 가져오지 못했습니다: the answer's body of 1048589 bytes is )"
                    R"(larger than the 1048576 bytes allowed"})");

  // A port where no listener is expected, so the connection fails. The message starts like the one
  // for a bad status.
  api_.settings.cloud_mcp_url = "http://127.0.0.1:1/mcp";
  a = call("GET", "/agents", {});
  EXPECT_EQ(a.status, 502);
  EXPECT_THAT(a.body, ::testing::StartsWith(R"({"error":"에이전트 목록을 가져오지 못했습니다: )"));
}

// Over real sockets: the loopback server in front, the stand-in cloud behind.
class RelaySocketTest : public RelayTest {
 protected:
  // The order matters: the base fills in api_ and pair() adds the tokens before the server starts,
  // because these handlers use the fixture's api_ itself and not a copy as call() does.
  void SetUp() override {
    RelayTest::SetUp();
    pair();
    http::ServerOptions options;
    options.port = 0;
    auto started = http::HttpServer::start(
        [this](Request& r) {
          // The port is known only after start() has returned, so the handler reads the member
          // when a request comes in. The tests connect after SetUp, when it is set.
          r.local_port = server_port_;
          return handle(api_, r);
        },
        options, [this](const Request& head) { return decide_head(api_, head); });
    ASSERT_TRUE(started.ok()) << started.error();
    server_ = *started;
    server_port_ = server_->port();
  }
  // Runs even when SetUp failed, so the server may be missing. Stopping it here ends the handlers,
  // which use this fixture, before the members are destroyed.
  void TearDown() override {
    if (server_) server_->stop();
  }
  std::shared_ptr<http::HttpServer> server_;
  std::uint16_t server_port_ = 0;
};

TEST_F(RelaySocketTest, EventsArriveBeforeTheUpstreamFinishes) {
  cloud_.route("/mcp", [](const RecordedRequest&) {
    // Four events with 300 ms between them: the last leaves about 900 ms after the first.
    return fakes::event_stream_reply(4, 300ms, [](int i) { return "event-" + std::to_string(i); });
  });
  testing::TestConnection conn(server_port_);
  const auto start = std::chrono::steady_clock::now();
  conn.send(testing::http_request("POST", "/mcp", server_port_, {"Accept: text/event-stream"}, "{}"));
  auto head = conn.read_head();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->header("content-type"), std::optional<std::string>("text/event-stream"));
  // The length of a stream is not known when its head is sent, so none may be announced.
  EXPECT_EQ(head->header("content-length"), std::nullopt);
  std::string received;
  // A read can return part of an event or several at once, so the text is collected until the
  // marker appears.
  while (received.find("event-0") == std::string::npos) {
    const std::string more = conn.read_some(5s);
    ASSERT_FALSE(more.empty());
    received += more;
  }
  const auto first_event = std::chrono::steady_clock::now() - start;
  // The upstream needs 900 ms for the whole stream; the first event must not wait for it.
  EXPECT_LT(first_event, 600ms);
  while (received.find("event-3") == std::string::npos) {
    const std::string more = conn.read_some(5s);
    ASSERT_FALSE(more.empty());
    received += more;
  }
  // The lower bound proves that the upstream really took its time; had it sent everything at once,
  // the check on the first event would mean nothing. It allows 100 ms of slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 800ms);
}

TEST_F(RelaySocketTest, HeadIsNotHeldBackWhileTheUpstreamIsSilent) {
  cloud_.route("/mcp", [](const RecordedRequest&) {
    fakes::Reply r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    r.stream = [](fakes::StreamWriter& w) {
      if (w.wait(1500ms)) w.write("data: late\n\n");
    };
    return r;
  });
  testing::TestConnection conn(server_port_);
  const auto start = std::chrono::steady_clock::now();
  conn.send(testing::http_request("GET", "/mcp", server_port_, {"Accept: text/event-stream"}));
  // The timeout is longer than the limit checked below, so a head that is merely late fails on the
  // time and not as a missing head.
  auto head = conn.read_head(5s);
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  // The first event comes 1.5 s after the upstream's head; ours must not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  std::string received;
  while (received.find("data: late") == std::string::npos) {
    const std::string more = conn.read_some(5s);
    ASSERT_FALSE(more.empty());
    received += more;
  }
}

TEST_F(RelaySocketTest, UpstreamBreakingOffBreaksTheAnswerToo) {
  cloud_.route("/mcp", [](const RecordedRequest&) {
    fakes::Reply r = fakes::event_stream_reply(2, 10ms, [](int i) { return "event-" + std::to_string(i); });
    // Both events are sent, then the connection is cut without a proper end, which is how a
    // crashing upstream looks to the relay.
    r.cut_after_stream = true;
    return r;
  });
  testing::TestConnection conn(server_port_);
  conn.send(testing::http_request("GET", "/mcp", server_port_));
  auto head = conn.read_head();
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 200);
  std::string received;
  // Reads until nothing more comes, which may be the end of the connection or the timeout;
  // wait_closed below tells the two apart.
  for (std::string more; !(more = conn.read_some(5s)).empty();) received += more;
  EXPECT_NE(received.find("event-1"), std::string::npos);
  // No last chunk: the client can tell the answer is incomplete.
  EXPECT_FALSE(received.ends_with("0\r\n\r\n")) << received;
  EXPECT_TRUE(conn.wait_closed(1s));
}

TEST_F(RelaySocketTest, ClientLeavingMidStreamEndsTheUpstreamTransfer) {
  cloud_.route("/mcp", [](const RecordedRequest&) {
    // At 20 ms each, 100000 events would take over half an hour, so the stream cannot end by
    // itself while the test waits.
    return fakes::event_stream_reply(100000, 20ms, [](int i) { return std::to_string(i); });
  });
  {
    testing::TestConnection conn(server_port_);
    conn.send(testing::http_request("GET", "/mcp", server_port_));
    ASSERT_TRUE(conn.read_head().has_value());
    // Waits for event data, so that the client leaves in the middle of a transfer and not before
    // it has begun.
    ASSERT_FALSE(conn.read_some(2s).empty());
    conn.close();
  }
  EXPECT_TRUE(cloud_.wait_streams_abandoned(1, 1s));
  // And the request thread is gone with its connection.
  for (int i = 0; i < 100 && server_->open_connections() > 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server_->open_connections(), 0u);
}

TEST_F(RelaySocketTest, KeepAliveAcrossRelayedRequests) {
  // One client connection carries all three requests, which works only if each answer has a clear
  // end.
  testing::TestConnection conn(server_port_);
  for (int i = 0; i < 3; ++i) {
    conn.send(testing::http_request("POST", "/mcp", server_port_, {"Content-Type: application/json"}, "{}"));
    auto reply = conn.read_reply();
    ASSERT_TRUE(reply.has_value()) << i;
    EXPECT_EQ(reply->status, 200);
    EXPECT_TRUE(reply->chunked);
    // No route is set, so this is the fake cloud's own answer to a ping.
    EXPECT_EQ(reply->body, R"({"id":1,"jsonrpc":"2.0","result":{}})");
  }
  // The relay's own connections to the cloud are reused as well.
  EXPECT_EQ(cloud_.connections_accepted(), 1u);
}

// An upstream that sends more than its Content-Length, the rest a moment after the answer
// (as a server does that counts the characters of a Korean text instead of its bytes): the
// rest never reaches another request, of the same workspace or of another one.
TEST_F(RelaySocketTest, BytesBeyondAnAnswerNeverReachAnotherRequest) {
  const std::string own = R"({"result":"워크스페이스 A"})";
  // Counted on the fake cloud's side and read by the test, hence atomic. Shared ownership keeps it
  // alive for handlers that may still be finishing when the test returns.
  auto strays = std::make_shared<std::atomic<int>>(0);  // the rests sent
  cloud_.route("/mcp", [own, strays](const RecordedRequest& r) {
    if (r.bearer != "tsk_a") return fakes::json_reply(200, R"({"result":"B"})");
    fakes::Reply reply;
    reply.headers = {{"Content-Type", "application/json"}};
    // The announced length covers just the proper answer, so for HTTP the answer is complete
    // before the rest is written.
    reply.stream_length = own.size();
    reply.stream = [own, strays](fakes::StreamWriter& w) {
      w.write(own);
      // Longer than the relay's side takes to acknowledge the answer (200 ms at most), so
      // that the rest leaves at once when written.
      (void)w.wait(250ms);
      // The rest is itself a complete response with a matching length of 17. A relay that reused
      // the connection without noticing would take it for the answer to its next request, and the
      // leak would show in the body.
      w.write("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 17\r\n\r\n{\"leak\":\"from A\"}");
      ++*strays;
    };
    return reply;
  });
  // Goes up with each answer of workspace A, so the waits compare against the right total. The
  // first case ends at 1, since B's answer has no rest. The second sends two requests for A and
  // ends at 3.
  int sent = 0;  // answers with a rest so far
  struct Case {
    const char* name;
    std::vector<std::string> headers;  // of the second request
    std::string body;                  // its answer's
  } cases[] = {
      {"another workspace", {std::string("x-teskaron-workspace: ") + kWorkspaceB}, R"({"result":"B"})"},
      {"the same workspace", {}, own},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      testing::TestConnection first(server_port_);
      first.send(testing::http_request("POST", "/mcp", server_port_, {"Content-Type: application/json"}, "{}"));
      auto reply = first.read_reply();
      ASSERT_TRUE(reply.has_value());
      EXPECT_EQ(reply->body, own);
    }
    // The rest is on the relay's side of the kept connection before the next request.
    ASSERT_TRUE(eventually([&] { return *strays == sent + 1; }));
    ++sent;
    // A new client connection, so the one thing the two requests can share is the relay's
    // connection to the cloud.
    testing::TestConnection second(server_port_);
    std::vector<std::string> headers = c.headers;
    headers.push_back("Content-Type: application/json");
    second.send(testing::http_request("POST", "/mcp", server_port_, headers, "{}"));
    auto reply = second.read_reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, c.body);
    // Waiting here keeps the count in step: a rest still on its way would satisfy the next case's
    // wait too early.
    if (reply->body == own) {  // its rest, too, comes before the next request
      ASSERT_TRUE(eventually([&] { return *strays == sent + 1; }));
      ++sent;
    }
  }
}

// Answers the relay cannot pass on: the client gets 502 with the reason.
TEST_F(RelaySocketTest, StatusesThatCannotBeRelayedAre502) {
  // 101 would switch the connection to another protocol, and 600 and 999 lie outside the range of
  // HTTP status codes.
  for (const int status : {101, 600, 999}) {
    SCOPED_TRACE(status);
    cloud_.route("/mcp", [status](const RecordedRequest&) { return fakes::json_reply(status, ""); });
    testing::TestConnection conn(server_port_);
    conn.send(testing::http_request("POST", "/mcp", server_port_, {"Content-Type: application/json"}, "{}"));
    auto reply = conn.read_reply();
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 502);
    EXPECT_EQ(reply->body,
              base::to_compact(base::Json{{"error", "Teskaron 서버에 연결할 수 없습니다: the upstream answered with status " +
                                                        std::to_string(status) + ", which cannot be relayed"}}));
  }
}

// A stream whose upstream says nothing after its head, as an MCP server's event stream
// between notifications.
fakes::Reply silent_stream() {
  fakes::Reply r;
  r.headers = {{"Content-Type", "text/event-stream"}};
  r.stream = [](fakes::StreamWriter& w) { (void)w.wait(60s); };
  return r;
}

TEST_F(RelaySocketTest, ClientsLeavingSilentStreamsReleaseEverything) {
  cloud_.route("/mcp", [](const RecordedRequest&) { return silent_stream(); });
  // One full round first, so that what lives for the process (the client library's
  // caches) is part of the baseline.
  {
    testing::TestConnection conn(server_port_);
    conn.send(testing::http_request("GET", "/mcp", server_port_, {"Accept: text/event-stream"}));
    ASSERT_TRUE(conn.read_head().has_value());
  }
  ASSERT_TRUE(cloud_.wait_streams_abandoned(1, 5s));
  // The baseline below must not include the first round's connection, so the test waits until both
  // sides have let go of it.
  ASSERT_TRUE(eventually([&] { return server_->open_connections() == 0; }, 5s));
  const int threads = testing::thread_count();
  const int fds = testing::open_fd_count();

  // More clients than the server serves at once, in rounds, as MCP clients come and go.
  constexpr int kRounds = 3, kPerRound = 100;
  for (int round = 0; round < kRounds; ++round) {
    // All clients of a round connect and send before the first head is read, so their streams are
    // open side by side.
    std::vector<std::unique_ptr<testing::TestConnection>> clients;
    for (int i = 0; i < kPerRound; ++i) {
      clients.push_back(std::make_unique<testing::TestConnection>(server_port_));
      clients.back()->send(
          testing::http_request("GET", "/mcp", server_port_, {"Accept: text/event-stream"}));
    }
    for (auto& c : clients) {
      // The next round starts without waiting for the last one's cleanup, so a head may take a
      // while; 10 s leaves room for that.
      auto head = c->read_head(10s);
      ASSERT_TRUE(head.has_value()) << "round " << round;
      ASSERT_EQ(head->status, 200);
    }
    clients.clear();  // every client leaves while the upstream is silent
  }
  // Starting point of one shared limit of 2 s for the release of threads and descriptors. If the
  // two checks before it take 0.5 s, that check has 1.5 s left.
  const auto left = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return server_->open_connections() == 0; }, 2s))
      << server_->open_connections() << " connections still served";
  // The one stream from the baseline plus 3 rounds of 100 makes 301.
  EXPECT_TRUE(cloud_.wait_streams_abandoned(1 + kRounds * kPerRound, 2s));
  // Compared with "<=", because caches and idle threads from the baseline may go away meanwhile;
  // only growth would be a leak.
  EXPECT_TRUE(eventually(
      [&] { return testing::thread_count() <= threads && testing::open_fd_count() <= fds; },
      std::chrono::duration_cast<std::chrono::milliseconds>(left + 2s - std::chrono::steady_clock::now())))
      << "threads " << testing::thread_count() << " (baseline " << threads << "), descriptors "
      << testing::open_fd_count() << " (baseline " << fds << ")";
  // After 301 abandoned streams the server must still accept and answer an ordinary request.
  testing::TestConnection health(server_port_);
  health.send(testing::http_request("GET", "/health", server_port_));
  auto reply = health.read_reply();
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 200);
}

TEST_F(RelaySocketTest, StopEndsOpenRelaysAtOnce) {
  cloud_.route("/mcp", [](const RecordedRequest&) { return silent_stream(); });
  std::vector<std::unique_ptr<testing::TestConnection>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<testing::TestConnection>(server_port_));
    clients.back()->send(testing::http_request("GET", "/mcp", server_port_));
    // Reading the head before going on makes sure that all 20 relays are under way when the server
    // stops.
    ASSERT_TRUE(clients.back()->read_head().has_value());
  }
  const auto start = std::chrono::steady_clock::now();
  // TearDown calls stop() again, so a second call has to be harmless. The upstream stays silent
  // for 60 s, so finishing within 1 s means the relays were interrupted, not waited for.
  server_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // Checked without waiting: stop() may return only once the connections are gone.
  EXPECT_EQ(server_->open_connections(), 0u);
  EXPECT_TRUE(cloud_.wait_streams_abandoned(20, 2s));
  for (auto& c : clients) {
    // The answer ends without its last chunk: it was cut short, not completed.
    std::string rest;
    for (std::string more; !(more = c->read_some(2s)).empty();) rest += more;
    EXPECT_FALSE(rest.ends_with("0\r\n\r\n")) << rest;
  }
}

TEST_F(RelayTest, MethodBodyAndHeadersGoUpstreamAsReceived) {
  pair();
  // Includes a GET with a body and POSTs with and without a content type, combinations that an
  // HTTP client library might otherwise adjust to its own defaults.
  struct Case {
    std::string method, body;
    HttpHeaders headers;
    // nullopt means that the header must be missing upstream: a request without a content type
    // does not get one on the way.
    std::optional<std::string> content_type;  // as the cloud saw it
  } cases[] = {
      {"POST", "{}", {}, std::nullopt},
      {"POST", "{}", {{"Content-Type", "application/json"}}, "application/json"},
      {"GET", "{\"q\":1}", {}, std::nullopt},
      {"DELETE", "", {}, std::nullopt},
      {"PUT", "x", {{"content-type", "text/plain"}}, "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    const auto before = cloud_.requests().size();
    auto a = call(c.method, "/mcp", c.headers, c.body);
    EXPECT_EQ(a.status, 200);
    const auto reqs = cloud_.requests();
    // Fatal, because the checks below use back(), which needs this case's request to have arrived
    // exactly once.
    ASSERT_EQ(reqs.size(), before + 1);
    const RecordedRequest& seen = reqs.back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.body, c.body);
    EXPECT_EQ(seen.header("content-type"), c.content_type);
    // Nothing of the client library's own beyond what HTTP needs.
    for (const auto& [name, value] : seen.headers) {
      // The cases send no Accept, session or connection header, so the four names here are all
      // that may appear. Case is ignored because header names are case-insensitive.
      EXPECT_THAT(name, ::testing::AnyOf(::testing::StrCaseEq("Host"), ::testing::StrCaseEq("Authorization"),
                                         ::testing::StrCaseEq("Content-Type"),
                                         ::testing::StrCaseEq("Content-Length")))
          << name << ": " << value;
    }
  }
}

}  // namespace
}  // namespace app_lib::daemon
