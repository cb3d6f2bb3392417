// The agent-client routes for browser pages, /agent-clients and /connect-agent, as the
// daemon's dispatch serves them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "base/json.h"
#include "commands/agent_client_routes.h"
#include "daemon/routes.h"
#include "support/origin_table.h"
#include "support/test_support.h"

namespace app_lib::commands {
namespace {

using daemon::Api;
using daemon::BodyReader;
using daemon::Daemon;
using daemon::HttpHeaders;
using daemon::PairingChange;
using daemon::Request;
using daemon::Response;
using daemon::StringBodyReader;

namespace fs = std::filesystem;

constexpr const char* kWorkspace = "6f1c2b8e-4a1d-4c2e-9b7a-1234567890ab";
// Accepted only while allow_loopback_origins is on, which SetUp sees to.
constexpr const char* kPage = "http://localhost:3000";

// The complete header list expected for an admitted origin. Tests compare whole lists, so an extra
// or absent header fails too.
HttpHeaders cors(const std::string& origin) { return app_lib::testing::cors_json_headers<HttpHeaders>(origin); }
// What a refused origin gets: without CORS headers the browser does not let the page read the
// answer.
const HttpHeaders kPlain{{"Content-Type", "application/json"}};

// A body that counts whether anyone read it.
class WatchedBody final : public BodyReader {
 public:
  explicit WatchedBody(std::string body) : inner_(std::move(body)) {}
  base::Result<std::size_t> read(char* buffer, std::size_t size) override {
    // Set before the inner read, so even an attempt that yields no bytes counts.
    touched = true;
    return inner_.read(buffer, size);
  }
  bool touched = false;

 private:
  StringBodyReader inner_;
};

class AgentClientRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    fs::create_directories(home_);
    daemon_ = Daemon::load(dir_.path() / "cfg");
    api_.daemon = daemon_;
    api_.settings.web_app_origin = "https://app.teskaron.test";
    api_.settings.main_site_origin = "https://teskaron.test";
    api_.settings.allow_loopback_origins = true;  // the tests' pages are on localhost
    api_.home = home_.string();
    api_.routes = agent_client_routes(AgentClientOperations{
        .detect =
            [this](const std::string& home) {
              std::lock_guard lock(mutex_);
              homes_.push_back(home);
              enable::DetectedClients c;
              c.claude = true;
              c.hermes_profiles = {"work"};
              return c;
            },
        .connect =
            [this](const ConnectAgentRequest& request, const std::string& home)
            -> base::Result<AgentMcpConnectResult> {
          std::lock_guard lock(mutex_);
          // One line for each call, for example "codex handoff in <home>". It is recorded before
          // the refusal below, so a failing client still shows up in calls_.
          calls_.push_back(request.client + (request.browser_handoff ? " handoff" : "") + " in " + home);
          if (request.client == "cursor") return base::fail("지원하지 않는 에이전트입니다.");
          // A hand-off is not connected yet and carries a URL to go on with. A direct connection
          // is connected and leaves the URL empty, and the route then omits that member from its
          // answer.
          AgentMcpConnectResult r{.client = request.client, .connected = !request.browser_handoff, .authorization_url = {}};
          if (request.browser_handoff) r.authorization_url = "https://app.teskaron.test/oauth/authorize?x=1";
          return r;
        },
    });
  }

  // Tools that find nothing: no PATH entry holds a program, no fixed or home folder is tried.
  AgentTools no_tools() const {
    // Every place a program could be looked up is emptied or pointed at a folder that is never
    // created, so the result does not depend on what the machine has installed.
    AgentTools tools;
    tools.env.path = (dir_.path() / "no-bin").string();
    tools.env.fixed_dirs.clear();
    tools.env.applications_dir = (dir_.path() / "no-apps").string();
    return tools;
  }

  // A failed ASSERT here ends only this helper; the calling test goes on.
  void pair() { ASSERT_TRUE(daemon_->update(PairingChange{kWorkspace, "tsk_a", "A", "Mac", true})); }

  // An origin of nullopt sends no Origin header at all, while an empty string sends the header
  // with an empty value; the origin table tests both. The request only points at the body, which
  // must live until handle returns.
  Response call(std::string method, std::string target, std::optional<std::string> origin,
                BodyReader& body) {
    HttpHeaders headers;
    if (origin) headers.push_back({"Origin", *origin});
    Request request{.method = std::move(method),
                    .target = std::move(target),
                    .headers = std::move(headers),
                    .body = &body,
                    .local_port = 8791};
    return handle(api_, request);
  }
  // For bodies given as text; the reader lives on this frame until the request has been answered.
  Response call(std::string method, std::string target, std::optional<std::string> origin,
                std::string body = "") {
    StringBodyReader reader(std::move(body));
    return call(std::move(method), std::move(target), std::move(origin), reader);
  }

  // Declared first and so destroyed last, after the daemon that was loaded from a folder inside
  // it.
  testing::TempDir dir_;
  fs::path home_;
  std::shared_ptr<Daemon> daemon_;
  Api api_;
  std::mutex mutex_;
  // The home folder of each detect call, and one line for each connect call.
  std::vector<std::string> homes_, calls_;
};

TEST_F(AgentClientRoutes, OriginsAndPreflight) {
  pair();
  struct Case {
    std::optional<std::string> origin;
    bool allowed;
  };
  // One refused origin starts with the whole text of an allowed one, so a prefix comparison would
  // let it in. Localhost without a port is refused as well, even though loopback pages are allowed
  // here.
  const Case cases[] = {
      {std::nullopt, false},
      {"", false},
      {"https://evil.example", false},
      {"http://localhost", false},
      {"https://app.teskaron.test.evil.example", false},
      {kPage, true},
      {"http://127.0.0.1:8080", true},
      {"https://app.teskaron.test", true},
      {"https://teskaron.test", true},
  };
  for (const Case& c : cases) {
    for (const char* path : {"/agent-clients", "/connect-agent"}) {
      SCOPED_TRACE(std::string(path) + " from " + c.origin.value_or("(none)"));
      // Each path gets the method it accepts, so that a 405 cannot hide the decision about the
      // origin.
      const std::string method = std::string(path) == "/agent-clients" ? "GET" : "POST";
      const Response r = call(method, path, c.origin, R"({"client":"claude"})");
      const Response pre = call("OPTIONS", path, c.origin, "");
      if (c.allowed) {
        EXPECT_EQ(r.status, 200) << r.body;
        // The answer names the very origin that asked, not a fixed one or a wildcard.
        EXPECT_EQ(r.headers, cors(*c.origin));
        EXPECT_EQ(pre.status, 204);
        EXPECT_EQ(pre.body, "{}");
        EXPECT_EQ(pre.headers, cors(*c.origin));
      } else {
        EXPECT_EQ(r.status, 403);
        EXPECT_EQ(r.body, R"({"error":"origin not allowed"})");
        EXPECT_EQ(r.headers, kPlain);
        EXPECT_EQ(pre.status, 403);
        EXPECT_EQ(pre.body, R"({"error":"origin not allowed"})");
        EXPECT_EQ(pre.headers, kPlain);
      }
    }
  }
  // Refused requests never reached the operations.
  EXPECT_EQ(homes_.size(), 4u);
  // Four of the nine origins are allowed and each path was called once for each. Had the
  // preflights run an operation too, there would be eight.
  EXPECT_EQ(calls_.size(), 4u);

  // Pages on the loopback address only in a build that allows them.
  api_.settings.allow_loopback_origins = false;
  // The setting is changed after the routes were built and still takes effect, so it is looked up
  // for each request.
  EXPECT_EQ(call("GET", "/agent-clients", kPage).status, 403);
  EXPECT_EQ(call("OPTIONS", "/connect-agent", kPage).status, 403);
  EXPECT_EQ(call("GET", "/agent-clients", "https://app.teskaron.test").status, 200);
}

TEST_F(AgentClientRoutes, MethodRules) {
  pair();
  // Method names are case-sensitive, so "get" is refused like any other wrong method. OPTIONS is
  // absent because it is answered as a preflight.
  for (const char* method : {"POST", "PUT", "DELETE", "get"}) {
    SCOPED_TRACE(method);
    const Response r = call(method, "/agent-clients", kPage);
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, R"({"error":"GET only"})");
    // Even the error carries the CORS headers, so an admitted page can read why it failed.
    EXPECT_EQ(r.headers, cors(kPage));
  }
  for (const char* method : {"GET", "PUT", "post"}) {
    SCOPED_TRACE(method);
    const Response r = call(method, "/connect-agent", kPage, R"({"client":"claude"})");
    EXPECT_EQ(r.status, 405);
    EXPECT_EQ(r.body, R"({"error":"POST only"})");
    EXPECT_EQ(r.headers, cors(kPage));
  }
  EXPECT_TRUE(homes_.empty());
  EXPECT_TRUE(calls_.empty());
}

TEST_F(AgentClientRoutes, AgentClientsAnswersTheOverviewInItsOwnOrder) {
  // The query string plays no part in finding the route.
  const Response r = call("GET", "/agent-clients?fresh=1", kPage);
  ASSERT_EQ(r.status, 200);
  // The record's member order, compact; unpaired devices are answered too.
  EXPECT_EQ(r.body, R"({"claude":true,"claude_connected":false,"codex":false,"codex_connected":false,)"
                    R"("hermes":false,"hermes_connected":false,"hermes_profiles":["work"]})");
  EXPECT_EQ(r.headers, cors(kPage));
  // One detection for one request, on the home folder set in the Api rather than that of the user
  // running the tests.
  EXPECT_THAT(homes_, ::testing::ElementsAre(home_.string()));
}

TEST_F(AgentClientRoutes, ConnectAgentAnswers) {
  pair();
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string answer;
    std::string call;  // empty: the operation is not called
  };
  const std::string home = home_.string();
  // Unknown members are ignored and the order of members is free, but a wrong type is refused
  // rather than converted. A body that does not have the right shape gives 400 and never reaches
  // the operation; a failure of the operation itself gives 422 with its own text.
  const Case cases[] = {
      {"claude", R"({"client":"claude"})", 200, R"({"client":"claude","connected":true})", "claude in " + home},
      {"codex hand-off",
       R"({"client":"codex","browser_handoff":true,"extra":1})",
       200,
       R"({"client":"codex","connected":false,"authorization_url":"https://app.teskaron.test/oauth/authorize?x=1"})",
       "codex handoff in " + home},
      {"hand-off false", R"({"browser_handoff":false,"client":"codex"})", 200,
       R"({"client":"codex","connected":true})", "codex in " + home},
      {"unsupported client: the operation's text", R"({"client":"cursor"})", 422,
       R"({"error":"지원하지 않는 에이전트입니다."})", "cursor in " + home},
      {"not JSON", "client=claude", 400, R"({"error":"invalid request"})", ""},
      {"empty body", "", 400, R"({"error":"invalid request"})", ""},
      {"not an object", R"(["claude"])", 400, R"({"error":"invalid request"})", ""},
      {"client missing", R"({"browser_handoff":true})", 400, R"({"error":"invalid request"})", ""},
      {"client not a string", R"({"client":7})", 400, R"({"error":"invalid request"})", ""},
      {"hand-off not a boolean", R"({"client":"codex","browser_handoff":"yes"})", 400,
       R"({"error":"invalid request"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one fixture, so calls left by the previous case would spoil the check below.
    calls_.clear();
    const Response r = call("POST", "/connect-agent", kPage, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    EXPECT_EQ(r.headers, cors(kPage));
    if (c.call.empty()) {
      EXPECT_TRUE(calls_.empty());
    } else {
      EXPECT_THAT(calls_, ::testing::ElementsAre(c.call));
    }
  }
}

TEST_F(AgentClientRoutes, UnpairedDeviceIsAnsweredBeforeTheBodyIsRead) {
  // The second body is not JSON and still gets 409 instead of 400, which shows that pairing is
  // checked before decoding.
  for (const char* body : {R"({"client":"claude"})", "{not json"}) {
    WatchedBody reader(body);
    const Response r = call("POST", "/connect-agent", kPage, reader);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, R"({"error":"이 기기를 워크스페이스에 먼저 연결하세요."})");
    EXPECT_EQ(r.headers, cors(kPage));
    // The answer alone could not show this: the body might have been read and then ignored.
    EXPECT_FALSE(reader.touched);
  }
  EXPECT_TRUE(calls_.empty());
}

TEST_F(AgentClientRoutes, UnreadableBody) {
  pair();
  StringBodyReader reader(R"({"client":)", "connection reset");
  const Response r = call("POST", "/connect-agent", kPage, reader);
  EXPECT_EQ(r.status, 400);
  // A failed read has its own text, distinct from the "invalid request" for a body that arrived
  // but does not decode. The reader's "connection reset" is not passed on to the page.
  EXPECT_EQ(r.body, R"({"error":"unreadable body"})");
  EXPECT_EQ(r.headers, cors(kPage));
}

TEST_F(AgentClientRoutes, OnlyTheFirst16384BytesOfTheBodyAreDecoded) {
  pair();
  // Left open inside a string, so that padding can bring the object to an exact length. The 2
  // subtracted below leaves room for the closing quote and brace.
  const std::string head = R"({"client":"claude","pad":")";
  // The object closes exactly at the limit; whatever follows is never read.
  std::string fits = head + std::string(kConnectAgentBodyLimit - head.size() - 2, 'x') + "\"}";
  // Guards the arithmetic above: with another length the test would no longer probe the boundary.
  ASSERT_EQ(fits.size(), kConnectAgentBodyLimit);
  StringBodyReader fits_reader(fits + "garbage that would not decode");
  const Response ok = call("POST", "/connect-agent", kPage, fits_reader);
  EXPECT_EQ(ok.status, 200) << ok.body;
  // Shows that reading stops at the limit, rather than the whole body being read and then cut.
  EXPECT_EQ(fits_reader.consumed(), kConnectAgentBodyLimit);

  // One byte more and the object no longer ends within the limit.
  const std::string over = head + std::string(kConnectAgentBodyLimit - head.size() - 1, 'x') + "\"}";
  const Response cut = call("POST", "/connect-agent", kPage, over);
  // The body is 16385 bytes long, so the cut takes away just the closing brace. What is left is
  // not valid JSON and gets the ordinary 400, with no status of its own for size.
  EXPECT_EQ(cut.status, 400);
  EXPECT_EQ(cut.body, R"({"error":"invalid request"})");
  // Only the body that fitted reached the operation.
  EXPECT_EQ(calls_.size(), 1u);
}

// With the program's own operations and no agent tool to be found: the overview from the
// file system alone, and every connection fails.
TEST_F(AgentClientRoutes, WithNoAgentToolInstalled) {
  pair();
  // Replaces the recording operations from SetUp, so homes_ and calls_ stay empty from here on.
  api_.routes = agent_client_routes(agent_client_operations(no_tools(), nullptr));
  // A profile folder is enough for hermes to be reported as present with "lab" listed, though no
  // program is found.
  fs::create_directories(home_ / ".hermes/profiles/lab");
  const Response overview = call("GET", "/agent-clients", kPage);
  EXPECT_EQ(overview.status, 200);
  EXPECT_EQ(overview.body,
            R"({"claude":false,"claude_connected":false,"codex":false,"codex_connected":false,)"
            R"("hermes":true,"hermes_connected":false,"hermes_profiles":["lab"]})");
  const Response connect = call("POST", "/connect-agent", kPage, R"({"client":"claude"})");
  // The request itself was fine, so a connection that cannot be made gives 422 and not 400.
  EXPECT_EQ(connect.status, 422);
  EXPECT_EQ(connect.headers, cors(kPage));
}

// Where these routes stand among the daemon's: path x method x Origin.
TEST_F(AgentClientRoutes, DispatchTable) {
  // The device is deliberately left unpaired. That GET on /connect-agent still gets 405 rather
  // than 409 shows the method being checked before the pairing.
  api_.routes = agent_client_routes(agent_client_operations(no_tools(), nullptr));
  const std::string refused = R"({"error":"origin not allowed"})";
  const std::string overview =
      R"({"claude":false,"claude_connected":false,"codex":false,"codex_connected":false,)"
      R"("hermes":false,"hermes_connected":false,"hermes_profiles":[]})";
  using Outcome = app_lib::testing::OriginOutcome;
  using Row = app_lib::testing::OriginRow;
  // Status, body, and whether the answer carries CORS headers or only the plain content type.
  const Outcome nf{404, R"({"error":"not found"})", false};
  const Outcome forbidden{403, refused, false};
  // Each row holds one outcome for each kind of origin. On the known paths a refused origin gets
  // 403 whatever the method, so the origin is judged before the method. The last row gives 404 to
  // all of them: a trailing slash makes it another path, and no origin check runs there.
  const std::vector<Row> rows = {
      {"GET", "/agent-clients", forbidden, {200, overview, true}, forbidden},
      {"OPTIONS", "/agent-clients", forbidden, {204, "{}", true}, forbidden},
      {"POST", "/agent-clients", forbidden, {405, R"({"error":"GET only"})", true}, forbidden},
      {"OPTIONS", "/connect-agent", forbidden, {204, "{}", true}, forbidden},
      {"GET", "/connect-agent", forbidden, {405, R"({"error":"POST only"})", true}, forbidden},
      {"GET", "/agent-clients/", nf, nf, nf},
  };
  for (const auto& row : rows) {
    for (const auto& oc : app_lib::testing::origin_cases()) {
      const std::string what = app_lib::testing::origin_case_name(row, oc);
      // The origin case holds a pointer to a member, which picks the column of the row that
      // applies to it.
      const Outcome& want = row.*oc.outcome;
      StringBodyReader reader("");
      HttpHeaders headers = {{"Host", "127.0.0.1:8791"}, {"Accept", "*/*"}};
      // Written in lower case here and as "Origin" in call(), so the lookup has to ignore the case
      // of header names.
      if (oc.origin) headers.push_back({"origin", *oc.origin});
      Request request{.method = row.method, .target = row.target, .headers = headers, .body = &reader,
                      .local_port = 8791};
      const Response got = daemon::handle(api_, request);
      EXPECT_EQ(got.status, want.status) << what;
      EXPECT_EQ(got.body, want.body) << what;
      // The origin is dereferenced only when CORS headers are expected, so a case without an
      // origin must never point at an outcome that wants them.
      EXPECT_EQ(got.headers, want.cors ? cors(*oc.origin) : kPlain) << what;
    }
  }
  // Without the routes added, the daemon alone does not know these paths.
  api_.routes.clear();
  // An admitted page gets 404 too, so the paths exist only through the routes added to the Api.
  EXPECT_EQ(call("GET", "/agent-clients", kPage).status, 404);
  EXPECT_EQ(call("POST", "/connect-agent", kPage, R"({"client":"claude"})").status, 404);
}

}  // namespace
}  // namespace app_lib::commands
