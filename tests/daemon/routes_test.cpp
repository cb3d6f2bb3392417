// The dispatch and the routes, called directly without a socket.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"
#include "daemon/daemon.h"
#include "daemon/routes.h"
#include "fakes/fake_cloud.h"
#include "route_call.h"
#include "support/origin_table.h"
#include "support/test_support.h"

namespace app_lib::daemon {
namespace {

using testing::TempDir;
// Sent as each request's local_port. The Host table below spells out the same number, accepting
// 8791 and refusing 8792, so a new port must be changed there as well.
constexpr std::uint16_t kPort = 8791;
// The expected bodies list workspaces by id, not by pairing order: B begins with 0 and A with 6,
// so B comes first although pair_two pairs A first. Ids that sort the other way would break those
// literals.
constexpr const char* kWorkspaceA = "6f1c2b8e-4a1d-4c2e-9b7a-1234567890ab";
constexpr const char* kWorkspaceB = "00000000-0000-4000-8000-000000000001";

// Compared as a whole vector, so a test that expects this also proves that no cross-origin header
// was added.
const std::vector<HttpHeader> kJsonHeaders = {{"Content-Type", "application/json"}};

// Takes the origin because the answer names the one origin that asked. Like kJsonHeaders it is
// compared whole, order included.
std::vector<HttpHeader> cors_headers(const std::string& origin) { return app_lib::testing::cors_json_headers<std::vector<HttpHeader>>(origin); }

// Two configured origins plus loopback pages. A test that needs the stricter rule switches
// allow_loopback_origins off in its own api_ rather than here.
base::ServiceSettings test_settings() {
  base::ServiceSettings s;
  s.allow_loopback_origins = true;  // the tests' pages are on localhost
  s.web_app_origin = "https://app.teskaron.test";
  s.main_site_origin = "https://teskaron.test";
  return s;
}

// Each test gets its own folder, a daemon loaded from it and an Api that points to both. Requests
// go through call(), while daemon_ stays at hand so that a test can compare the answer with the
// stored record.
class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_ = Daemon::load(dir_.path());
    // The Api holds its own pointer to the daemon. A test that replaces daemon_ must set
    // api_.daemon too, or requests would go on reaching the first one.
    api_ = Api{.daemon = daemon_,
               .credentials_changed = nullptr,
               .settings = test_settings(),
               .upstream = {},
               .home = (dir_.path() / "home").string()};
    // The relay's upstream is the stand-in cloud, never the network.
    api_.settings.cloud_mcp_url = cloud_.mcp_url();
  }

  // Builds a request from a test's literals, runs the dispatch and then performs a relay if the
  // answer is one, so a test sees a finished status, head and body for relayed and local routes
  // alike.
  Response call(std::string method, std::string target, std::vector<HttpHeader> headers,
                std::string body = "") {
    // The request keeps only a pointer to the reader, so the reader must be declared first and
    // live until performed() has returned.
    StringBodyReader reader(std::move(body));
    Request request{.method = std::move(method),
                    .target = std::move(target),
                    .headers = std::move(headers),
                    .body = &reader,
                    .local_port = kPort};
    // handle() may give back a relay that has not been fetched yet; performed() turns it into a
    // plain answer and passes other answers through unchanged.
    return performed(handle(api_, request));
  }

  // Two paired workspaces: A (default, named) and B (no name on record).
  void pair_two() {
    // The last member makes A the default workspace. ASSERT macros return from the function they
    // stand in, which is why this helper returns void.
    ASSERT_TRUE(daemon_->update(PairingChange{kWorkspaceA, "tsk_a", "Team A", "Mac", true}));
    ASSERT_TRUE(daemon_->update(PairingChange{kWorkspaceB, "tsk_b", "Team B", "Mac", false}));
    auto guard = daemon_->lock();
    // Leaves B with a token but no name, the case in which /workspaces shows the id in the name's
    // place.
    guard.config().workspace_names.erase(kWorkspaceB);
    // Erasing through the guard edits the record in memory; persist() is what writes that edit
    // out.
    ASSERT_TRUE(guard.persist());
  }

  // Members are destroyed in reverse order, so the folder, declared first, outlasts the daemon
  // that stores its record there.
  TempDir dir_;
  // A member rather than a local in SetUp, so that it holds for the whole test and not just while
  // the daemon is loaded.
  testing::ScopedEnv no_remote_{"TESKARON_MCP_REMOTE", std::nullopt};
  // Declared before api_, which carries this server's address, so the server is still there for as
  // long as the Api can relay to it.
  fakes::FakeCloud cloud_;
  std::shared_ptr<Daemon> daemon_;
  Api api_;
};



TEST(ResponseBuilders, JsonAndBrowserHeadersInOrder) {
  // The members are given as b, a and d, c but must come out sorted at both levels. The exact body
  // strings throughout these tests rely on that order.
  const Response j = json_response(418, base::Json{{"b", 1}, {"a", {{"d", 2}, {"c", 3}}}});
  EXPECT_EQ(j.status, 418);
  EXPECT_EQ(j.body, R"({"a":{"c":3,"d":2},"b":1})");
  EXPECT_EQ(j.headers, kJsonHeaders);
  EXPECT_FALSE(j.relay);

  // The third argument is the origin to name in the headers; the body is the same compact JSON as
  // json_response gives.
  const Response b = browser_response(200, base::Json{{"ok", true}}, "http://localhost:3000");
  EXPECT_EQ(b.body, R"({"ok":true})");
  EXPECT_EQ(b.headers, cors_headers("http://localhost:3000"));
}

// Configured origins match only as whole strings, so a trailing slash or another letter case
// fails. Loopback origins match by prefix up to and including the colon.
TEST(OriginRules, AllowList) {
  const auto settings = test_settings();
  struct Case {
    const char* origin;
    bool allowed;
  };
  const Case cases[] = {
      {"https://app.teskaron.test", true},
      {"https://teskaron.test", true},
      {"http://localhost:3000", true},
      {"http://127.0.0.1:8791", true},
      {"http://localhost:", true},  // 17 bytes
      {"http://127.0.0.1:", true},  // 17 bytes
      {"http://localhost", false},  // no colon
      {"http://127.0.0.1", false},
      {"", false},
      {"https://app.teskaron.test/", false},
      {"HTTPS://APP.TESKARON.TEST", false},
      {"http://LOCALHOST:3000", false},
      {"https://localhost:3000", false},
      {"http://localhost.evil.test:80", false},
      {"null", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_allowed_origin(c.origin, settings), c.allowed) << c.origin;

  // An empty configured origin never makes an empty Origin allowed.
  base::ServiceSettings empty;
  EXPECT_FALSE(is_allowed_origin("", empty));
}

// The platform status reports name: the one this test was built for.
#if defined(__APPLE__)
constexpr const char* kBuiltFor = "macos";
#else
// Every build that is not for Apple expects this name.
constexpr const char* kBuiltFor = "linux";
#endif

// The path ends at the first question mark; a later one belongs to the query. A target that is
// only "?" therefore gives an empty path, not "/".
TEST(OriginRules, RequestPath) {
  EXPECT_EQ(request_path("/health"), "/health");
  EXPECT_EQ(request_path("/health?x=1?y"), "/health");
  EXPECT_EQ(request_path("?"), "");
  EXPECT_EQ(request_path("/agents?workspace_id=a"), "/agents");
}

// path x method x Origin -> status, body, cross-origin headers.
TEST_F(RoutesTest, DispatchTable) {
  pair_two();
  // The id differs from one installation to the next, so the expected body is put together from
  // the snapshot instead of being a fixed string.
  const auto install_id = *daemon_->snapshot().install_id;
  // The device name and both ids come from pair_two. The text is compared byte for byte, so a new
  // member in the answer must be added here at its sorted place.
  const std::string health = std::string(R"({"app_version":")") + base::kVersion +
                             R"(","daemon":"teskaron","device_name":"Mac","install_id":")" +
                             install_id + R"(","ok":true,"platform":")" + kBuiltFor + R"(","problems":[],"workspaces":[")" +
                             kWorkspaceB + R"(",")" + kWorkspaceA + R"("]})";
  // B shows its id as its name because pair_two erased the name, and only A is marked as default.
  const std::string workspaces =
      std::string(R"({"workspaces":[{"default":false,"id":")") + kWorkspaceB + R"(","name":")" +
      kWorkspaceB + R"("},{"default":true,"id":")" + kWorkspaceA + R"(","name":"Team A"}]})";
  const std::string refused = R"({"error":"origin not allowed"})";
  const std::string not_found = R"({"error":"not found"})";

  // What one origin class gets: status, body ("*" at the end: prefix), cross-origin headers.
  using Outcome = app_lib::testing::OriginOutcome;
  using Row = app_lib::testing::OriginRow;
  const std::string relayed = R"({"id":1,"jsonrpc":"2.0","result":{}})";
  const std::string agents = R"({"agents":[{"id":"agent-1","title":"리뷰어"}]})";
  const std::string post_only = R"({"error":"POST only"})";
  const Outcome nf{404, not_found, false};
  const Outcome forbidden{403, refused, false};
  // The three outcomes are for no Origin, an allowed one and a foreign one. An unknown path is 404
  // in all three, so the path is settled before the origin. /health answers even a foreign page,
  // but without the headers that would let a browser hand it the body, while /pair refuses a
  // request that has no Origin at all.
  const std::vector<Row> rows = {
      {"GET", "/health", {200, health, false}, {200, health, true}, {200, health, false}},
      {"POST", "/health", {200, health, false}, {200, health, true}, {200, health, false}},
      {"DELETE", "/health?x=1", {200, health, false}, {200, health, true}, {200, health, false}},
      {"OPTIONS", "/health", forbidden, {204, "{}", true}, forbidden},
      {"OPTIONS", "/health?x", forbidden, {204, "{}", true}, forbidden},
      {"GET", "/health/", nf, nf, nf},
      {"GET", "/Health", nf, nf, nf},
      {"GET", "/workspaces", {200, workspaces, false}, {200, workspaces, false}, forbidden},
      {"POST", "/workspaces?x=1", {200, workspaces, false}, {200, workspaces, false}, forbidden},
      {"OPTIONS", "/workspaces", {200, workspaces, false}, {200, workspaces, false}, forbidden},
      {"GET", "/workspaces/", nf, nf, nf},
      {"GET", "/pair", forbidden, {405, R"({"error":"POST only"})", true}, forbidden},
      {"PUT", "/pair", forbidden, {405, R"({"error":"POST only"})", true}, forbidden},
      {"POST", "/pair", forbidden, {400, "{\"error\":\"*", true}, forbidden},
      {"OPTIONS", "/pair", forbidden, {204, "{}", true}, forbidden},
      {"post", "/pair", forbidden, {405, R"({"error":"POST only"})", true}, forbidden},
      // Local-program routes: any origin but a foreign one, never cross-origin headers.
      {"POST", "/mcp", {200, relayed, false}, {200, relayed, false}, forbidden},
      {"OPTIONS", "/mcp", {200, relayed, false}, {200, relayed, false}, forbidden},
      {"GET", "/mcp/", nf, nf, nf},
      {"GET", "/agents", {200, agents, false}, {200, agents, false}, forbidden},
      {"OPTIONS", "/agents", {200, agents, false}, {200, agents, false}, forbidden},
      {"OPTIONS", "/enable", {405, post_only, false}, {405, post_only, false}, forbidden},
      {"GET", "/enable", {405, post_only, false}, {405, post_only, false}, forbidden},
      // The agent clients' browser routes belong to the commands module, which tests them
      // in this table's form; the daemon alone does not serve them.
      {"GET", "/agent-clients", nf, nf, nf},
      {"GET", "/", nf, nf, nf},
      {"GET", "", nf, nf, nf},
      {"GET", "*", nf, nf, nf},
  };

  // All rows share one daemon, so no row may change the record. The POST to /pair keeps to this by
  // sending an empty body, which ends in 400.
  for (const auto& row : rows) {
    for (const auto& oc : app_lib::testing::origin_cases()) {
      std::vector<HttpHeader> headers = {{"Host", "127.0.0.1:8791"}, {"Accept", "*/*"}};
      if (oc.origin) headers.push_back({"origin", *oc.origin});  // the name in any case
      // The origin case holds a pointer to a member of Row, which picks the column that belongs to
      // that origin.
      const Outcome& want = row.*oc.outcome;
      const Response got = call(row.method, row.target, headers);
      const std::string what = app_lib::testing::origin_case_name(row, oc);
      EXPECT_EQ(got.status, want.status) << what;
      const std::string& body = got.body;
      // The closing star is a mark for this test and is cut off before comparing. It serves the
      // /pair row, where the decoder's wording after the opening of the error member is left free.
      if (want.body.ends_with("*")) {
        EXPECT_THAT(body, ::testing::StartsWith(want.body.substr(0, want.body.size() - 1)))
            << what;
      } else {
        EXPECT_EQ(body, want.body) << what;
      }
      // A row may ask for cross-origin headers only in a column whose case has an origin, since
      // the optional is dereferenced here.
      EXPECT_EQ(got.headers, want.cors ? cors_headers(*oc.origin) : kJsonHeaders) << what;
    }
  }
}

// The same kind of pair is sent in both orders: with the foreign origin first the answer is 403,
// with the local one first it is 204 and names that one. Header names match in any letter case.
TEST_F(RoutesTest, OnlyTheFirstOriginHeaderCounts) {
  const Response a = call("OPTIONS", "/pair",
                          {{"Origin", "https://evil.example"}, {"Origin", "http://localhost:1"}});
  EXPECT_EQ(a.status, 403);
  const Response b = call("OPTIONS", "/pair",
                          {{"ORIGIN", "http://localhost:1"}, {"Origin", "https://evil.example"}});
  EXPECT_EQ(b.status, 204);
  EXPECT_EQ(b.headers, cors_headers("http://localhost:1"));
}

TEST_F(RoutesTest, HostRuleComesBeforeEveryRoute) {
  struct Case {
    std::vector<HttpHeader> hosts;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {{}, true},  // HTTP/1.0 tools send none
      {{{"Host", "127.0.0.1:8791"}}, true},
      {{{"Host", "localhost:8791"}}, true},
      {{{"host", "LocalHost:8791"}}, true},
      {{{"HOST", "LOCALHOST:8791"}}, true},
      {{{"Host", "127.0.0.1:8792"}}, false},
      {{{"Host", "localhost"}}, false},
      {{{"Host", "127.0.0.1"}}, false},
      {{{"Host", ""}}, false},
      {{{"Host", "attacker.example:8791"}}, false},
      {{{"Host", "localhost.:8791"}}, false},
      {{{"Host", "sub.localhost:8791"}}, false},
      {{{"Host", "127.0.0.2:8791"}}, false},
      {{{"Host", "[::1]:8791"}}, false},
      {{{"Host", "localhost:08791"}}, false},
      {{{"Host", "127.0.0.1:8791"}, {"Host", "evil.example:8791"}}, false},
  };
  // The unknown path is included because a bad Host must give 403 there too, not 404, which shows
  // that the rule runs before routing.
  const char* const targets[] = {"/health", "/workspaces", "/nope"};
  for (const auto& c : cases) {
    for (const char* target : targets) {
      for (const char* method : {"GET", "OPTIONS"}) {
        auto headers = c.hosts;
        // With an allowed origin on each request, a 403 cannot come from the origin rule. It also
        // shows that a Host refusal carries no cross-origin headers even for an allowed page.
        headers.push_back({"Origin", "http://localhost:3000"});
        const Response r = call(method, target, headers);
        const std::string what = std::string(method) + " " + target +
                                 " host=" + (c.hosts.empty() ? "(none)" : c.hosts.back().value);
        // Accepted hosts lead to different answers, such as 404 for /nope and 204 for OPTIONS on
        // /health, so only the Host refusal itself is ruled out.
        if (c.allowed) {
          EXPECT_NE(r.body, R"({"error":"host not allowed"})") << what;
        } else {
          EXPECT_EQ(r.status, 403) << what;
          EXPECT_EQ(r.body, R"({"error":"host not allowed"})") << what;
          EXPECT_EQ(r.headers, kJsonHeaders) << what;
        }
      }
    }
  }
}

// Before any pairing the device name is null rather than missing or empty, the list is an empty
// array, and the install id already exists.
TEST_F(RoutesTest, HealthOnAFreshInstallation) {
  const Response r = call("GET", "/health", {});
  const auto j = base::parse_json(r.body);
  ASSERT_TRUE(j);
  EXPECT_TRUE((*j)["device_name"].is_null());
  EXPECT_EQ((*j)["install_id"], *daemon_->snapshot().install_id);
  EXPECT_EQ((*j)["workspaces"], base::Json::array());
  EXPECT_EQ(call("GET", "/workspaces", {}).body, R"({"workspaces":[]})");
}

// /health is kept between requests: every change of the record shows in the next one,
// whichever way it was made, and the headers still follow each request's origin.
TEST_F(RoutesTest, HealthFollowsEveryChangeOfTheRecord) {
  // EXPECT is used because ASSERT cannot stand in a lambda that returns a value. A body that does
  // not parse gives a null Json, so the caller's comparison fails as well.
  const auto health = [&](std::vector<HttpHeader> headers = {}) {
    const Response r = call("GET", "/health", std::move(headers));
    EXPECT_EQ(r.status, 200);
    auto j = base::parse_json(r.body);
    EXPECT_TRUE(j) << r.body;
    return j ? *j : base::Json();
  };
  EXPECT_EQ(health()["workspaces"], base::Json::array());
  // Asked twice with no change between, so the second answer covers the path that uses the kept
  // body.
  EXPECT_EQ(health()["workspaces"], base::Json::array());

  ASSERT_TRUE(daemon_->update(PairingChange{kWorkspaceA, "tsk_a", "Team A", "Mac", true}));
  base::Json j = health();
  EXPECT_EQ(j["workspaces"], base::Json::array({kWorkspaceA}));
  EXPECT_EQ(j["device_name"], "Mac");

  // The second way to change the record, through ConfigChanges instead of the daemon's own
  // update().
  ConfigChanges changes(daemon_, nullptr);
  ASSERT_TRUE(changes.rename_device("Studio"));
  EXPECT_EQ(health()["device_name"], "Studio");
  {
    // The third way: an edit made directly under the lock, without update() or persist(). The
    // block ends the guard's life before the next request is made.
    auto guard = daemon_->lock();
    guard.config().tokens.erase(kWorkspaceA);
  }
  EXPECT_EQ(health()["workspaces"], base::Json::array());

  // The same kept body, answered with and without an allowed origin.
  const Response plain = call("GET", "/health", {});
  const Response browser = call("GET", "/health", {{"Origin", "http://localhost:3000"}});
  EXPECT_EQ(plain.headers, kJsonHeaders);
  EXPECT_EQ(browser.headers, cors_headers("http://localhost:3000"));
  EXPECT_EQ(browser.body, plain.body);

  // A copy of the Api for another daemon shares the kept body, never its content.
  TempDir other_dir;
  Api other = api_;
  other.daemon = Daemon::load(other_dir.path());
  StringBodyReader reader("");
  // Built by hand because call() uses api_, and this request must go to the copy.
  Request request{.method = "GET", .target = "/health", .headers = {}, .body = &reader, .local_port = kPort};
  const auto other_body = base::parse_json(handle(other, request).body);
  ASSERT_TRUE(other_body);
  EXPECT_EQ((*other_body)["install_id"], *other.daemon->snapshot().install_id);
  // The first daemon is asked again after the other has answered, so a body kept for the wrong
  // daemon would show up here.
  EXPECT_NE((*other_body)["install_id"], health()["install_id"]);
}

// ---- /pair ----

base::Json valid_pairing() {
  // Leaves out make_default, so tests that use it unchanged also cover the rule for a pairing that
  // says nothing about the default.
  return base::Json{{"workspace_id", kWorkspaceA},
                    {"workspace_name", "Team A"},
                    {"token", "tsk_secret"},
                    {"device_name", "My Mac"}};
}

class PairTest : public RoutesTest {
 protected:
  // Sends the bytes as they are, which lets a test post text that is not JSON. pair() goes through
  // here after writing out its object.
  Response pair_text(const std::string& body, const std::string& origin = "http://localhost:3000") {
    return call("POST", "/pair", {{"Content-Type", "application/json"}, {"Origin", origin}}, body);
  }
  Response pair(const base::Json& body, const std::string& origin = "http://localhost:3000") {
    return pair_text(base::to_compact(body), origin);
  }
};

TEST_F(PairTest, ValidationTable) {
  const std::string s120(120, 'd');
  const std::string s160(160, 'w');
  // Each of these letters takes 3 bytes in UTF-8, so 40 of them are 120 bytes, exactly the limit,
  // and 41 are 123. The pair of cases shows that length is counted in bytes, not characters.
  const std::string hangul40 = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "한";
    return s;
  }();
  struct Case {
    const char* what;
    const char* member;
    base::Json value;  // null: remove the member
    int status;
    std::string error;  // for 400/422; for 200 the stored value of the member's field
  };
  const std::string invalid = "invalid pairing payload";
  // A missing member or wrong type is 400; a value of the right type that breaks a rule is 422.
  // The two names are measured differently: a device name of 120 passes with spaces around it, so
  // it is trimmed first, while a workspace name of 160 plus one space is 161 and fails, so it is
  // measured as received. One of 158 between two spaces is 160, passes, and is stored trimmed.
  const std::vector<Case> cases = {
      {"hyphenated uuid", "workspace_id", kWorkspaceA, 200, ""},
      {"upper-case uuid", "workspace_id", "6F1C2B8E-4A1D-4C2E-9B7A-1234567890AB", 200, ""},
      {"plain uuid", "workspace_id", "6f1c2b8e4a1d4c2e9b7a1234567890ab", 200, ""},
      {"braced uuid", "workspace_id", "{6f1c2b8e-4a1d-4c2e-9b7a-1234567890ab}", 200, ""},
      {"urn uuid", "workspace_id", "urn:uuid:6f1c2b8e-4a1d-4c2e-9b7a-1234567890ab", 200, ""},
      {"not a uuid", "workspace_id", "workspace-1", 422, invalid},
      {"uuid with spaces", "workspace_id", std::string(" ") + kWorkspaceA, 422, invalid},
      {"short uuid", "workspace_id", "6f1c2b8e4a1d4c2e9b7a1234567890a", 422, invalid},
      {"token prefix only", "token", "tsk_", 200, ""},
      {"token without prefix", "token", "secret", 422, invalid},
      {"token short", "token", "tsk", 422, invalid},
      {"token upper prefix", "token", "TSK_abc", 422, invalid},
      {"token leading space", "token", " tsk_abc", 422, invalid},
      {"device name 120", "device_name", s120, 200, s120},
      {"device name 121", "device_name", s120 + "d", 422, invalid},
      {"device name 120 trimmed", "device_name", "  " + s120 + "\t\n", 200, s120},
      {"device name 40 hangul (120 bytes)", "device_name", hangul40, 200, hangul40},
      {"device name 41 hangul", "device_name", hangul40 + "한", 422, invalid},
      {"device name ideographic spaces", "device_name", "\u3000Mac\u3000", 200, "Mac"},
      {"device name blank", "device_name", "   ", 422, invalid},
      {"device name empty", "device_name", "", 422, invalid},
      {"workspace name 160", "workspace_name", s160, 200, s160},
      {"workspace name 161", "workspace_name", s160 + "w", 422, invalid},
      {"workspace name 160 with spaces", "workspace_name", " " + s160.substr(2) + " ", 200,
       s160.substr(2)},
      {"workspace name 160 + a space", "workspace_name", s160 + " ", 422, invalid},
      {"workspace name blank", "workspace_name", " \t ", 422, invalid},
      {"make_default string", "make_default", "yes", 400,
       "invalid type for `make_default`: expected a boolean"},
      {"token number", "token", 5, 400, "invalid type for `token`: expected a string"},
      {"missing workspace_id", "workspace_id", nullptr, 400, "missing field `workspace_id`"},
      {"missing device_name", "device_name", nullptr, 400, "missing field `device_name`"},
      {"unknown member ignored", "extra", base::Json{{"x", 1}}, 200, ""},
  };
  for (const auto& c : cases) {
    // A new folder and daemon for each case, so a pairing that an earlier case stored cannot make
    // a refused one look stored or take the place of default.
    TempDir dir;
    daemon_ = Daemon::load(dir.path());
    api_.daemon = daemon_;
    base::Json body = valid_pairing();
    // Null is the mark for removal, so this table cannot send a JSON null as a value.
    if (c.value.is_null()) {
      body.erase(c.member);
    } else {
      body[c.member] = c.value;
    }
    const Response r = pair(body);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.headers, cors_headers("http://localhost:3000")) << c.what;
    const StoredConfig stored = daemon_->snapshot();
    if (c.status == 200) {
      EXPECT_EQ(r.body, R"({"ok":true})") << c.what;
      // The key is the id as the request spelled it. The braced, urn and upper-case forms are
      // accepted but not rewritten, so a lookup must use the same spelling.
      const std::string id = body["workspace_id"];
      EXPECT_EQ(stored.tokens.at(id), body["token"]) << c.what;  // as received
      // The body asks for no default, yet the workspace becomes it, because the record had none.
      EXPECT_EQ(stored.default_workspace_id, id) << c.what;
      // Made into a string first, since comparing two char pointers would compare addresses.
      if (std::string(c.member) == "device_name") {
        EXPECT_EQ(stored.device_name, c.error) << c.what;
      }
      if (std::string(c.member) == "workspace_name") {
        EXPECT_EQ(stored.workspace_names.at(id), c.error) << c.what;
      }
    } else {
      // Written by the same serializer as the answer, so any escaping in the message matches.
      EXPECT_EQ(r.body, base::to_compact(base::Json{{"error", c.error}})) << c.what;
      EXPECT_TRUE(stored.tokens.empty()) << c.what;
      EXPECT_FALSE(stored.device_name) << c.what;
      // Nothing was written either.
      EXPECT_EQ(*Daemon::load(dir.path())->snapshot().install_id, *stored.install_id) << c.what;
      EXPECT_TRUE(Daemon::load(dir.path())->snapshot().tokens.empty()) << c.what;
    }
  }
}

TEST_F(PairTest, UndecodableBodies) {
  // Empty text, broken text, valid JSON that is not an object, a repeated member, and a byte that
  // cannot occur in UTF-8.
  const char* const bodies[] = {"",
                                "not json",
                                "[1,2]",
                                "\"text\"",
                                R"({"workspace_id":"a","workspace_id":"b"})",
                                "{\"token\":\"\xff\"}"};
  for (const char* body : bodies) {
    const Response r = pair_text(body);
    EXPECT_EQ(r.status, 400) << body;
    const auto j = base::parse_json(r.body);
    ASSERT_TRUE(j) << body;
    // Only a non-empty message is required, because its wording comes from the decoder and differs
    // from body to body.
    EXPECT_TRUE((*j)["error"].is_string()) << body;
    EXPECT_NE((*j)["error"], "") << body;
    EXPECT_EQ(r.headers, cors_headers("http://localhost:3000"));
  }
}

TEST_F(PairTest, OnlyTheFirst131072BytesAreRead) {
  const std::string object = base::to_compact(valid_pairing());
  // An object that ends within the limit, followed by white space past it: accepted.
  {
    // The spaces fill the body to exactly kPairBodyLimit, so "garbage" starts at the first byte
    // beyond it. Were that byte read, the text would no longer parse and the answer would be 400.
    const std::string body = object + std::string(kPairBodyLimit - object.size(), ' ') + "garbage";
    StringBodyReader reader(body);
    // Made by hand instead of with call(), because the reader has to be asked afterwards how much
    // was taken from it.
    Request request{.method = "POST",
                    .target = "/pair",
                    .headers = {{"Origin", "http://127.0.0.1:5173"}},
                    .body = &reader,
                    .local_port = kPort};
    const Response r = handle(api_, request);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(reader.consumed(), kPairBodyLimit);
  }
  // An object that does not end within the limit: 400 from the decoder.
  {
    base::Json big = valid_pairing();
    // The padding alone is as long as the limit, so the closing quote and brace always fall
    // outside what is read, and the decoder sees a cut-off object.
    big["padding"] = std::string(kPairBodyLimit, 'x');
    const Response r = pair(big);
    EXPECT_EQ(r.status, 400);
    EXPECT_THAT(r.body, ::testing::StartsWith(R"({"error":")"));
  }
  // Exactly at the limit: accepted.
  {
    base::Json fit = valid_pairing();
    fit["padding"] = "";
    // Measured with an empty padding member already in place, so its name, quotes and comma are
    // counted. Each x then adds exactly one byte, as it needs no escaping.
    const std::size_t room = kPairBodyLimit - base::to_compact(fit).size();
    fit["padding"] = std::string(room, 'x');
    ASSERT_EQ(base::to_compact(fit).size(), kPairBodyLimit);
    EXPECT_EQ(pair(fit).status, 200);
  }
}

TEST_F(PairTest, UnreadableBody) {
  // The second argument makes the reader fail after the partial text. The answer must report the
  // failed read rather than a decoding error for the half object, and it does not repeat the
  // reader's own message.
  StringBodyReader reader("{\"work", std::string("connection reset"));
  Request request{.method = "POST",
                  .target = "/pair",
                  .headers = {{"Origin", "http://localhost:1"}},
                  .body = &reader,
                  .local_port = kPort};
  const Response r = handle(api_, request);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":"unreadable body"})");
  EXPECT_EQ(r.headers, cors_headers("http://localhost:1"));
}

TEST_F(PairTest, RepairingReplacesAndDefaultRules) {
  ASSERT_EQ(pair(valid_pairing()).status, 200);
  base::Json second = valid_pairing();
  second["workspace_id"] = kWorkspaceB;
  second["token"] = "tsk_b";
  ASSERT_EQ(pair(second).status, 200);
  // B's pairing did not mention make_default, so it leaves the existing default alone; only the
  // first pairing of an empty record takes that place by itself.
  EXPECT_EQ(daemon_->snapshot().default_workspace_id, kWorkspaceA);  // a default exists

  // The same id paired again replaces the token and the name, which is trimmed, and the device
  // name, which is one value for the whole record and not per workspace.
  base::Json again = valid_pairing();
  again["token"] = "tsk_new";
  again["workspace_name"] = "  Renamed ";
  again["device_name"] = "Other Mac";
  ASSERT_EQ(pair(again).status, 200);
  auto c = daemon_->snapshot();
  EXPECT_EQ(c.tokens.at(kWorkspaceA), "tsk_new");
  EXPECT_EQ(c.workspace_names.at(kWorkspaceA), "Renamed");
  EXPECT_EQ(c.device_name, "Other Mac");
  EXPECT_EQ(c.default_workspace_id, kWorkspaceA);

  // False acts like leaving the member out: it does not take the default from A. Only true moves
  // it to B.
  second["make_default"] = false;
  ASSERT_EQ(pair(second).status, 200);
  EXPECT_EQ(daemon_->snapshot().default_workspace_id, kWorkspaceA);
  second["make_default"] = true;
  ASSERT_EQ(pair(second).status, 200);
  EXPECT_EQ(daemon_->snapshot().default_workspace_id, kWorkspaceB);

  // And it is on disk.
  EXPECT_EQ(Daemon::load(dir_.path())->snapshot(), daemon_->snapshot());
}

TEST_F(PairTest, WriteFailureAnswers500AndKeepsTheChange) {
  // A plain file stands where the daemon's folder would have to be, so the record cannot be
  // written below it.
  testing::write_file(dir_.path() / "blocker", "a file where a folder should be");
  // Constructed directly with a path and an empty record, so no load from the blocked path is
  // needed first.
  auto daemon = std::make_shared<Daemon>(dir_.path() / "blocker" / "daemon.json", StoredConfig{});
  api_.daemon = daemon;
  int hook_runs = 0;
  api_.credentials_changed = [&](const CredentialsChange&) { ++hook_runs; };
  const Response r = pair(valid_pairing());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.headers, cors_headers("http://localhost:3000"));
  const auto j = base::parse_json(r.body);
  ASSERT_TRUE(j);
  EXPECT_NE((*j)["error"].get<std::string>(), "");
  // The failed write does not undo the change in memory: the new token is in use although the
  // client was told 500.
  EXPECT_EQ(daemon->snapshot().tokens.at(kWorkspaceA), "tsk_secret");
  // The hook stays silent because the pairing was not reported as a success, even though the token
  // in memory did change.
  EXPECT_EQ(hook_runs, 0);
}

TEST_F(PairTest, HookRunsAfterTheChangeAndOnlyOnSuccess) {
  std::vector<std::optional<std::string>> seen;  // the stored token when the hook ran
  // Reads the record from inside the hook. Finding the new token there shows that the change is
  // made before the hook runs, and that a hook may take a snapshot itself.
  api_.credentials_changed = [&](const CredentialsChange& change) {
    EXPECT_EQ(change, (CredentialsChange{CredentialsChange::Kind::workspace_paired, 1}));
    const auto c = daemon_->snapshot();
    const auto it = c.tokens.find(kWorkspaceA);
    seen.push_back(it == c.tokens.end() ? std::nullopt : std::optional(it->second));
  };
  base::Json bad = valid_pairing();
  bad["token"] = "nope";
  EXPECT_EQ(pair(bad).status, 422);
  EXPECT_EQ(pair(valid_pairing(), "https://evil.example").status, 403);
  EXPECT_EQ(call("OPTIONS", "/pair", {{"Origin", "http://localhost:1"}}).status, 204);
  // None of the three requests above may run the hook: a refused value, a foreign origin and a
  // preflight.
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(pair(valid_pairing()).status, 200);
  // ASSERT, because the next line reads the first element.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "tsk_secret");
}

TEST_F(PairTest, TheServiceOriginsMayPair) {
  EXPECT_EQ(pair(valid_pairing(), "https://app.teskaron.test").status, 200);
  EXPECT_EQ(pair(valid_pairing(), "https://teskaron.test").status, 200);
  // This one begins with an allowed origin, so it would pass if configured origins were compared
  // by prefix.
  EXPECT_EQ(pair(valid_pairing(), "https://teskaron.test.evil.example").status, 403);
}

// Release builds: a page on some local port is not the web application.
TEST_F(PairTest, LoopbackPagesArePagesLikeAnyOtherWhenNotAllowed) {
  // Changed after SetUp, which works because each call passes api_ to the dispatch anew.
  api_.settings.allow_loopback_origins = false;
  for (const char* origin : {"http://localhost:3000", "http://127.0.0.1:8080"}) {
    SCOPED_TRACE(origin);
    EXPECT_EQ(call("OPTIONS", "/pair", {{"Origin", origin}}).status, 403);
    const Response r = pair(valid_pairing(), origin);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, R"({"error":"origin not allowed"})");
    // The 403 must come before the record is touched, not merely replace the answer afterwards.
    EXPECT_TRUE(daemon_->snapshot().tokens.empty());
  }
  // The configured origin still pairs, so the switch affects loopback pages alone.
  EXPECT_EQ(pair(valid_pairing(), "https://app.teskaron.test").status, 200);
}

// The JSON library starts its exception texts with a bracketed tag that contains this string.
// Clients get the message without it.
TEST_F(PairTest, DecoderMessagesCarryNoLibraryTag) {
  const Response r = pair_text("not json");
  EXPECT_THAT(r.body, ::testing::Not(::testing::HasSubstr("json.exception")));
}

}  // namespace
}  // namespace app_lib::daemon
