// The /enable route: local agents enable a folder through the loopback API.
#include "daemon/folder_routes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "support/test_support.h"

namespace app_lib::daemon {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

constexpr const char* kWorkspace = "6f1c2b8e-4a1d-4c2e-9b7a-1234567890ab";

// Calls handle() directly with an in-memory request, without a socket or a server. After a request
// the tests look at three things: the response, the project folder on disk and the daemon's
// snapshot.
class EnableRoute : public ::testing::Test {
 protected:
  // The home directory starts without any client's directory, so a test that relies on detection
  // has to create one itself.
  void SetUp() override {
    home_ = dir_.path() / "home";
    folder_ = dir_.path() / "project";
    fs::create_directories(home_);
    fs::create_directories(folder_);
    daemon_ = Daemon::load(dir_.path() / "cfg");
    ASSERT_TRUE(daemon_->update(PairingChange{kWorkspace, "tsk_a", "A", "Mac", true}));
    // api_ and the fixture share one daemon, so daemon_->snapshot() shows what the route changed.
    api_.daemon = daemon_;
    api_.settings.web_app_origin = "https://app.teskaron.test";
    api_.settings.main_site_origin = "https://teskaron.test";
    api_.settings.allow_loopback_origins = true;  // the tests' pages are on localhost
    api_.home = home_.string();
  }

  // Covers well-formed JSON bodies sent with POST; cases that need broken JSON or another method
  // go to post_raw directly.
  Response post(const base::Json& body, HttpHeaders headers = {}) { return post_raw(base::to_compact(body), std::move(headers)); }

  Response post_raw(std::string body, HttpHeaders headers = {}, std::string method = "POST") {
    // The request holds just a pointer to the reader, so the reader is a local that stays alive
    // for the whole handle() call.
    StringBodyReader reader(std::move(body));
    Request request{.method = std::move(method),
                    .target = "/enable",
                    .headers = std::move(headers),
                    .body = &reader,
                    .local_port = 8791};
    return handle(api_, request);
  }

  // Lists directories as well as files, relative to the folder: an enabled folder could give
  // ".codex" and ".codex/config.toml". An empty result thus also rules out a leftover empty
  // directory. Sorting is needed because the iteration order of a directory is unspecified.
  std::vector<std::string> folder_entries() {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder_)) out.push_back(fs::relative(e.path(), folder_).string());
    std::sort(out.begin(), out.end());
    return out;
  }

  TempDir dir_;
  fs::path home_, folder_;
  std::shared_ptr<Daemon> daemon_;
  Api api_;
};

TEST_F(EnableRoute, EnablesTheNamedClientsAndAnswersTheKeyAndFiles) {
  // The clients are named in the opposite order to the files expected below, which shows that the
  // order of the answer does not follow the request.
  const Response r = post({{"folder", folder_.string()}, {"clients", {"codex", "claude"}}});
  ASSERT_EQ(r.status, 200) << r.body;
  const auto body = base::Json::parse(r.body);
  const std::string key = body["connection_key"];
  EXPECT_TRUE(key.starts_with("tsc_"));
  EXPECT_EQ(body["files"], (base::Json{(folder_ / ".mcp.json").string(), (folder_ / ".codex/config.toml").string()}));
  EXPECT_EQ(body["note"], "다음 세션부터 적용됩니다");
  EXPECT_EQ(body["ok"], true);
  // Members in ascending order, compact.
  EXPECT_THAT(r.body, ::testing::StartsWith(R"({"connection_key":")"));
  EXPECT_THAT(r.body, ::testing::EndsWith(R"(],"note":"다음 세션부터 적용됩니다","ok":true})"));
  // The whole list is compared, so an additional header would fail the test as well.
  EXPECT_EQ(r.headers, (HttpHeaders{{"Content-Type", "application/json"}}));
  // The request carried neither agent member, so enabling alone must not leave a pending choice.
  EXPECT_TRUE(daemon_->snapshot().pending_agent_choices.empty());
}

TEST_F(EnableRoute, EmptyClientListMeansTheDetectedOnes) {
  fs::create_directories(home_ / ".codex");  // only Codex is installed
  // One body leaves the member out and the other sends an empty list. The second runs on a folder
  // the first has already enabled, so the file must be listed again even though it exists by then.
  for (const auto& body : {base::Json{{"folder", folder_.string()}},
                           base::Json{{"folder", folder_.string()}, {"clients", base::Json::array()}}}) {
    const Response r = post(body);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(base::Json::parse(r.body)["files"], (base::Json{(folder_ / ".codex/config.toml").string()}));
  }
  EXPECT_FALSE(fs::exists(folder_ / ".mcp.json"));
}

// The cases share one folder and one daemon with no cleanup between them. That works because a
// refusal leaves both untouched; a case that did write would also make the later ones fail.
TEST_F(EnableRoute, RefusalsWriteNothing) {
  struct Case {
    const char* name;
    std::string method;
    // The NUL case builds its suffix with an explicit length of 11, the NUL plus the 10 characters
    // of "/elsewhere". Without the length the suffix would end at the NUL and be empty, and the
    // request would name the existing folder and succeed.
    std::string body;
    HttpHeaders headers;
    int status;
    // A prefix, because the message for a malformed request goes on with a detail that differs
    // from case to case.
    std::string error_prefix;
  } cases[] = {
      {"unpaired workspace", "POST",
       base::to_compact(base::Json{{"folder", folder_.string()}, {"clients", {"claude"}},
                                   {"workspace_id", "00000000-0000-4000-8000-000000000009"},
                                   {"agent_node_id", "n1"}}),
       {}, 409,
       "이 워크스페이스는 아직 이 기기에 연결되지 않았습니다. Teskaron 데스크탑 설정에서 먼저 연결하세요."},
      {"foreign origin, JSON", "POST", base::to_compact(base::Json{{"folder", folder_.string()}, {"clients", {"claude"}}}),
       {{"Origin", "https://evil.example"}, {"Content-Type", "application/json"}}, 403, "origin not allowed"},
      {"foreign origin, form", "POST", base::to_compact(base::Json{{"folder", folder_.string()}, {"clients", {"claude"}}}),
       {{"Origin", "https://evil.example"}, {"Content-Type", "text/plain"}}, 403, "origin not allowed"},
      {"GET", "GET", "", {}, 405, "POST only"},
      {"OPTIONS", "OPTIONS", "", {{"Origin", "http://localhost:3000"}}, 405, "POST only"},
      {"not JSON", "POST", "folder=/tmp", {}, 400, "잘못된 요청: "},
      {"no folder", "POST", R"({"clients":["claude"]})", {}, 400, "잘못된 요청: "},
      {"clients not a list", "POST", R"({"folder":"/x","clients":"claude"})", {}, 400, "잘못된 요청: "},
      {"duplicate member", "POST", R"({"folder":"/x","folder":"/y"})", {}, 400, "잘못된 요청: "},
      {"NUL inside the folder path", "POST",
       base::to_compact(base::Json{{"folder", folder_.string() + std::string("\0/elsewhere", 11)},
                                   {"clients", {"claude"}}}),
       {}, 422, "폴더 경로에 NUL 문자가 들어 있어 사용할 수 없습니다"},
      {"missing folder on disk", "POST", base::to_compact(base::Json{{"folder", (folder_ / "nope").string()}, {"clients", {"claude"}}}),
       {}, 422, "폴더를 찾을 수 없습니다"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Response r = post_raw(c.body, c.headers, c.method);
    EXPECT_EQ(r.status, c.status);
    const auto body = base::Json::parse(r.body);
    EXPECT_THAT(body["error"].get<std::string>(), ::testing::StartsWith(c.error_prefix));
    // The JSON library's own exception texts carry this marker, so its absence shows they are not
    // passed on to the caller as they are.
    EXPECT_THAT(body["error"].get<std::string>(), ::testing::Not(::testing::HasSubstr("json.exception")));
    EXPECT_EQ(r.headers, (HttpHeaders{{"Content-Type", "application/json"}}));
    // Also covers the missing folder: its path lies inside this one, so creating it on demand
    // would show up here.
    EXPECT_TRUE(folder_entries().empty());
    EXPECT_TRUE(daemon_->snapshot().pending_agent_choices.empty());
  }
}

TEST_F(EnableRoute, LoopbackPagesMayNotEnableWhenNotAllowed) {
  const auto body = base::Json{{"folder", folder_.string()}, {"clients", {"claude"}}};
  // Body and origin are the same in both requests, so the setting alone decides between 403 and
  // 200.
  api_.settings.allow_loopback_origins = false;
  const Response refused = post(body, {{"Origin", "http://localhost:3000"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_TRUE(folder_entries().empty());
  api_.settings.allow_loopback_origins = true;
  EXPECT_EQ(post(body, {{"Origin", "http://localhost:3000"}}).status, 200);
  EXPECT_FALSE(folder_entries().empty());
}

// The cases run in order on one daemon, and the last two depend on what the earlier ones stored:
// both must still find {"agent_node_id":""} from the fourth case.
TEST_F(EnableRoute, AgentChoices) {
  struct Case {
    const char* name;
    base::Json extra;
    std::optional<std::string> stored;  // nullopt: the earlier choice stays
  } cases[] = {
      {"existing agent", {{"agent_node_id", "node-1"}}, R"({"agent_node_id":"node-1"})"},
      {"new agent", {{"new_agent_name", "리뷰 봇"}}, R"({"new_agent_name":"리뷰 봇"})"},
      {"both: the existing agent wins", {{"agent_node_id", "node-2"}, {"new_agent_name", "x"}}, R"({"agent_node_id":"node-2"})"},
      {"empty id is a choice too", {{"agent_node_id", ""}}, R"({"agent_node_id":""})"},
      {"neither: nothing touched", base::Json::object(), std::nullopt},
      {"nulls count as absent", {{"agent_node_id", nullptr}, {"new_agent_name", nullptr}}, std::nullopt},
  };
  // Empty until the first case has stored something, so a case that expects the earlier choice to
  // stay cannot come first.
  std::string previous;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Folder, client and workspace are the same in each round, so a changed connection key could
    // not be put down to a changed request.
    base::Json body{{"folder", folder_.string()}, {"clients", {"claude"}}, {"workspace_id", kWorkspace}};
    // Merges the case's members into the common ones. The nulls stay in the body as explicit null
    // members, which is different from leaving them out.
    body.update(c.extra);
    const Response r = post(body);
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string key = base::Json::parse(r.body)["connection_key"];
    const auto choices = daemon_->snapshot().pending_agent_choices;
    ASSERT_EQ(choices.size(), 1u);  // the folder keeps its key
    // Looks the choice up under the key from this answer; one filed under another key would make
    // at() throw.
    const std::string now = choices.at(key);
    EXPECT_EQ(now, c.stored ? *c.stored : previous);
    previous = now;
  }
}

TEST(DecodeEnableRequest, Members) {
  // An explicit null workspace reads as absent, and a member the decoder does not know is no
  // error.
  auto r = decode_enable_request(R"({"folder":"/p","clients":[],"workspace_id":null,"extra":{"a":1}})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->folder, "/p");
  EXPECT_FALSE(r->workspace_id.has_value());
  // A present member of the wrong type is refused rather than dropped: a number in the client
  // list, a number as workspace id, and below them a body that is not an object.
  EXPECT_FALSE(decode_enable_request(R"({"folder":"/p","clients":[1]})").ok());
  EXPECT_FALSE(decode_enable_request(R"({"folder":"/p","workspace_id":5})").ok());
  EXPECT_FALSE(decode_enable_request(R"([])").ok());
}

}  // namespace
}  // namespace app_lib::daemon
