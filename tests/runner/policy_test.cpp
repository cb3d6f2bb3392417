// The job policy: its check against a table of jobs and policies on real folders (links
// out, "..", a listed folder removed, enabled folders), its JSON, the time limits, and
// runner.json as the store keeps it (other members kept, damaged files never rewritten).
#include "runner/policy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "base/files.h"
#include "runner/activity.h"
#include "support/test_support.h"

namespace app_lib::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A failed read gives a marker text instead of an error. It equals none of the contents these
// tests write, so a comparison fails and shows what happened.
std::string slurp(const fs::path& p) {
  auto read = base::read_file_bytes(p);
  return read ? *read : std::string("<unreadable>");
}

// Uses real folders and links because the check resolves them on disk; made-up paths would not
// exercise links or "..". The enabled folders hold configuration files for the two agents.
class PolicyCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(allowed_ / "sub" / "deeper");
    fs::create_directories(outside_);
    // Listed once, then removed.
    fs::create_directories(gone_);
    // The path stays in gone_ after the folder is removed, so a policy can list a folder that was
    // once real.
    fs::remove(gone_);
    // The first link leaves the allowed folder and the second enters it from beside. A check on
    // the written path alone would get both wrong: it would accept the first and refuse the
    // second.
    fs::create_symlink(outside_, allowed_ / "link-out");
    fs::create_symlink(allowed_, root_ / "link-in");
    // This subfolder has no configuration of its own, so it can count as enabled only through its
    // parent.
    fs::create_directories(enabled_ / "below");
    // For Claude Code the folder is enabled by a teskaron entry under mcpServers in .mcp.json.
    std::ofstream(enabled_ / ".mcp.json")
        << R"({"mcpServers":{"teskaron":{"headers":{"X-Teskaron-Connection":"tsc_AAAAAAAAAAAA"}}}})";
    fs::create_directories(codex_enabled_ / ".codex");
    // For Codex the same role is played by a teskaron table in .codex/config.toml.
    std::ofstream(codex_enabled_ / ".codex" / "config.toml")
        << "# >>> Teskaron MCP (managed by Teskaron)\n[mcp_servers.teskaron]\nurl = \"http://127.0.0.1:8791/mcp\"\n"
           "http_headers = { \"X-Teskaron-Connection\" = \"tsc_BBBBBBBBBBBB\" }\n# <<< Teskaron MCP\n";
    // A .mcp.json without the Teskaron entry enables nothing.
    fs::create_directories(other_mcp_);
    std::ofstream(other_mcp_ / ".mcp.json") << R"({"mcpServers":{"other":{"url":"http://x"}}})";
  }

  // An empty list is allowed and differs from the default: with the listed scope it permits no
  // folder at all, while the default scope permits any.
  RunnerPolicy listed(std::vector<std::string> folders) {
    RunnerPolicy p;
    p.folders = FolderScope::listed;
    p.listed_folders = std::move(folders);
    return p;
  }

  testing::TempDir dir_;
  // Canonical from the start, so that expected folders compare as strings.
  fs::path root_ = fs::canonical(dir_.path());
  // These paths are built from root_, so they must stay declared after it; members are initialised
  // in declaration order.
  fs::path allowed_ = root_ / "allowed";
  fs::path outside_ = root_ / "outside";
  fs::path gone_ = root_ / "gone";
  fs::path enabled_ = root_ / "enabled";
  fs::path codex_enabled_ = root_ / "codex-enabled";
  fs::path other_mcp_ = root_ / "other-mcp";
};

// Runs each row through check_job without starting anything. Every row checks the resolved folder,
// and refused rows also check the rule and the exact message.
TEST_F(PolicyCheck, TableOfJobsAgainstPolicies) {
  RunnerPolicy any;
  RunnerPolicy no_claude;
  no_claude.allow_claude_code = false;
  RunnerPolicy no_codex;
  no_codex.allow_codex_app = false;
  RunnerPolicy two_at_once;
  two_at_once.max_jobs = 2;
  RunnerPolicy one_per_folder;
  one_per_folder.one_job_per_folder = true;
  RunnerPolicy enabled;
  enabled.folders = FolderScope::enabled;
  // Listed through a link: the link's target is what is allowed.
  const RunnerPolicy via_link = listed({(root_ / "link-in").string()});
  // The stored entry is allowed/sub/.., which means the allowed folder itself. The listed side has
  // to be resolved just as the job's side is.
  const RunnerPolicy with_dots = listed({(allowed_ / "sub" / "..").string()});
  RunnerPolicy gone = listed({gone_.string()});

  const std::string a = allowed_.string();
  const std::string out = outside_.string();
  // The running list holds the folders of jobs already under way, one entry per job, so the same
  // folder may appear more than once. Message and folder can differ: a job sent to
  // allowed/link-out is named that way in the refusal but resolves to the outside folder.
  struct Case {
    const char* name;
    RunnerPolicy policy;
    std::string kind;
    std::string cwd;
    std::vector<std::string> running;
    std::optional<std::string> rule;  // nothing: the job may start
    std::string message;
    std::string folder;  // what the check resolved the folder to
  };
  const std::string outside_text = "이 기기의 작업 허용 범위에 없는 폴더입니다: ";
  // Several rows sit just beside a boundary. "allowed-not" begins with the same characters as
  // "allowed" but is no subfolder, so a plain prefix test would wrongly accept it.
  // allowed/sub/../../outside leaves the folder after starting inside it. A relative path is
  // refused even when "/" is listed, since it has no fixed place.
  const std::vector<Case> cases = {
      {"defaults allow any folder", any, "claude_code", out, {}, {}, "", out},
      {"defaults allow a folder that does not exist", any, "codex_app", "/no/such/folder", {}, {}, "",
       "/no/such/folder"},
      {"defaults allow many at once", any, "claude_code", a, {a, a, a}, {}, "", a},
      {"listed folder itself", listed({a}), "claude_code", a, {}, {}, "", a},
      {"inside a listed folder", listed({a}), "codex_app", a + "/sub/deeper", {}, {}, "", a + "/sub/deeper"},
      {"outside", listed({a}), "claude_code", out, {}, std::string(kRuleFolders), outside_text + out, out},
      {"a sibling whose name starts alike", listed({a}), "claude_code", a + "-not", {}, std::string(kRuleFolders),
       outside_text + a + "-not", a + "-not"},
      {"through a symbolic link out", listed({a}), "claude_code", a + "/link-out", {}, std::string(kRuleFolders),
       outside_text + a + "/link-out", out},
      {"with .. out", listed({a}), "claude_code", a + "/sub/../../outside", {}, std::string(kRuleFolders),
       outside_text + a + "/sub/../../outside", out},
      {"with .. staying inside", listed({a}), "claude_code", a + "/sub/deeper/..", {}, {}, "", a + "/sub"},
      {"a listed folder given through a link", via_link, "claude_code", a + "/sub", {}, {}, "", a + "/sub"},
      {"a listed folder given with ..", with_dots, "claude_code", a + "/sub", {}, {}, "", a + "/sub"},
      {"a listed folder below a link", listed({(root_ / "link-in" / "sub").string()}), "claude_code",
       a + "/sub/deeper", {}, {}, "", a + "/sub/deeper"},
      {"a listed folder below a link does not allow its parent", listed({(root_ / "link-in" / "sub").string()}),
       "claude_code", a, {}, std::string(kRuleFolders), outside_text + a, a},
      {"a listed folder with a trailing slash", listed({a + "/"}), "claude_code", a + "/sub", {}, {}, "", a + "/sub"},
      {"a listed folder removed", gone, "claude_code", gone_.string(), {}, std::string(kRuleFolders),
       outside_text + gone_.string(), gone_.string()},
      {"no folders listed", listed({}), "claude_code", a, {}, std::string(kRuleFolders), outside_text + a, a},
      {"a relative folder", listed({"/"}), "claude_code", "relative/path", {}, std::string(kRuleFolders),
       outside_text + "relative/path", "relative/path"},
      {"enabled folder", enabled, "claude_code", enabled_.string(), {}, {}, "", enabled_.string()},
      {"below an enabled folder", enabled, "claude_code", (enabled_ / "below").string(), {}, {}, "",
       (enabled_ / "below").string()},
      {"enabled for Codex", enabled, "codex_app", codex_enabled_.string(), {}, {}, "", codex_enabled_.string()},
      {"not enabled", enabled, "claude_code", out, {}, std::string(kRuleFolders), outside_text + out, out},
      {"another MCP server only", enabled, "claude_code", other_mcp_.string(), {}, std::string(kRuleFolders),
       outside_text + other_mcp_.string(), other_mcp_.string()},
      {"Claude Code not allowed", no_claude, "claude_code", a, {}, std::string(kRuleAgents),
       "이 기기의 작업 허용 범위에서 허용하지 않은 에이전트입니다: Claude Code", a},
      {"Codex not allowed", no_codex, "codex_app", a, {}, std::string(kRuleAgents),
       "이 기기의 작업 허용 범위에서 허용하지 않은 에이전트입니다: Codex", a},
      {"the other agent still allowed", no_codex, "claude_code", a, {}, {}, "", a},
      {"an unknown agent is left to the start", no_codex, "cursor", a, {}, {}, "", a},
      {"below N", two_at_once, "claude_code", a, {out}, {}, "", a},
      {"N reached", two_at_once, "claude_code", a, {out, out}, std::string(kRuleMaxJobs),
       "이 기기에서 동시에 실행할 수 있는 작업 수(2)를 넘었습니다.", a},
      {"the same folder twice", one_per_folder, "claude_code", a, {a}, std::string(kRuleOneJobPerFolder),
       "이 폴더에서는 이미 작업이 실행 중입니다(한 폴더에 작업 하나): " + a, a},
      {"the same folder through a link", one_per_folder, "claude_code", (root_ / "link-in").string(), {a},
       std::string(kRuleOneJobPerFolder), "이 폴더에서는 이미 작업이 실행 중입니다(한 폴더에 작업 하나): " + a, a},
      {"another folder beside", one_per_folder, "claude_code", a + "/sub", {a}, {}, "", a + "/sub"},
  };
  for (const auto& c : cases) {
    // No test for enabled folders is supplied in the last argument, so the enabled rows rest on
    // the configuration files written in SetUp.
    const PolicyPlace got = check_job(c.policy, {c.kind, c.cwd}, c.running, {});
    // Checked for refused jobs as well, so the resolved folder has to be filled in whatever the
    // verdict.
    EXPECT_EQ(got.folder, c.folder) << c.name;
    if (!c.rule) {
      // The message is read only if this check fails, and then a refusal exists, so the access
      // through it is valid.
      EXPECT_FALSE(got.refusal) << c.name << ": " << got.refusal->message;
      continue;
    }
    // Stops the test here because the next lines read through the refusal.
    ASSERT_TRUE(got.refusal) << c.name;
    EXPECT_EQ(got.refusal->rule, *c.rule) << c.name;
    EXPECT_EQ(got.refusal->message, c.message) << c.name;
  }
  // The folder rule is decided before the count: a folder outside is named as such.
  RunnerPolicy listed_and_one = listed({});
  listed_and_one.max_jobs = 1;
  const PolicyPlace both = check_job(listed_and_one, {"claude_code", out}, {a}, {});
  ASSERT_TRUE(both.refusal);
  EXPECT_EQ(both.refusal->rule, kRuleFolders);
}

TEST_F(PolicyCheck, EnabledFoldersComeFromTheGivenTestAndItsParents) {
  RunnerPolicy p;
  p.folders = FolderScope::enabled;
  std::vector<std::string> asked;
  // Records every folder it is asked about and enables only the allowed one, which makes both the
  // order and the end of the search visible.
  const EnabledFolderTest test = [&](const std::string& folder) {
    asked.push_back(folder);
    return folder == allowed_.string();
  };
  EXPECT_FALSE(check_place(p, {"claude_code", (allowed_ / "sub" / "deeper").string()}, test).refusal);
  // The search starts at the job's folder and goes up one parent at a time. It stops at the first
  // yes: three questions for allowed/sub/deeper, and none about the folders above allowed.
  EXPECT_EQ(asked, (std::vector<std::string>{(allowed_ / "sub" / "deeper").string(), (allowed_ / "sub").string(),
                                             allowed_.string()}));
  EXPECT_TRUE(check_place(p, {"claude_code", outside_.string()}, test).refusal);
  EXPECT_TRUE(has_teskaron_entry(enabled_.string()));
  // has_teskaron_entry looks at one folder only. The folder below an enabled one has no entry of
  // its own and passes the policy only because check_place also asks about its parents.
  EXPECT_FALSE(has_teskaron_entry((enabled_ / "below").string()));
  EXPECT_FALSE(has_teskaron_entry(other_mcp_.string()));
}

TEST(PolicyTime, LimitsOnRunningAndSilentTime) {
  RunnerPolicy p;
  // Without limits in the policy even a thousand hours, running and silent, are accepted.
  EXPECT_FALSE(check_time(p, 1000h, 1000h));
  p.max_run_minutes = 120;
  p.max_silent_minutes = 10;
  // One minute under each limit still passes; the next checks show that reaching the limit exactly
  // is already enough.
  EXPECT_FALSE(check_time(p, 119min, 9min));
  // Exactly 120 minutes running is over the limit. The message shows the limit in hours, as 2시간,
  // and not as 120 minutes.
  auto run = check_time(p, 120min, 0s);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->rule, kRuleMaxRunMinutes);
  EXPECT_EQ(run->message, "작업 시간 제한(2시간)을 넘겨 기기에서 중지했습니다.");
  // Running time is well below 120 minutes here, so the rule reported must come from the ten
  // silent minutes.
  auto silent = check_time(p, 11min, 10min);
  ASSERT_TRUE(silent);
  EXPECT_EQ(silent->rule, kRuleMaxSilentMinutes);
  EXPECT_EQ(silent->message, "응답 없는 시간 제한(10분)을 넘겨 기기에서 중지했습니다.");
  // A shorter minute (tests): the same limits in milliseconds.
  EXPECT_TRUE(check_time(p, 0s, 100ms, 10ms));
  // Below an hour only minutes are shown, whole hours drop the minutes, and 90 is split into one
  // hour and 30.
  EXPECT_EQ(minutes_text(45), "45분");
  EXPECT_EQ(minutes_text(60), "1시간");
  EXPECT_EQ(minutes_text(90), "1시간 30분");
}

TEST(PolicyJsonTest, RoundTripsAndRefusesWhatItCannotRead) {
  RunnerPolicy p;
  // Pins the exact text: members in sorted order, and null for a limit that is not set. The record
  // files embed a policy beginning with the agents member, which the runner test searches for.
  EXPECT_EQ(base::to_compact(policy_json(p)),
            R"({"agents":{"claude_code":true,"codex_app":true},"folders":"any","listed_folders":[],"max_jobs":null,)"
            R"("max_run_minutes":null,"max_silent_minutes":null,"one_job_per_folder":false})");
  p.folders = FolderScope::listed;
  // One name has characters outside ASCII, which must come back unchanged along with every other
  // member.
  p.listed_folders = {"/srv/a", "/home/u/프로젝트"};
  p.allow_codex_app = false;
  p.max_jobs = 3;
  p.one_job_per_folder = true;
  p.max_run_minutes = 120;
  p.max_silent_minutes = 5;
  auto back = policy_from_json(policy_json(p));
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, p);
  // Printed for a terminal, a folder's name cannot steer it.
  RunnerPolicy hostile;
  hostile.listed_folders = {"/srv/\x1b]0;owned\x07x"};
  const std::string text = policy_text(hostile);
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_NE(text.find("/srv/\\u001b]0;owned\\u0007x"), std::string::npos) << text;
  // Missing members take their defaults; unknown ones are ignored.
  auto sparse = policy_from_json(base::Json::parse(R"({"max_jobs":2,"future":{"x":1}})"));
  ASSERT_TRUE(sparse.ok());
  EXPECT_EQ(sparse->max_jobs, 2);
  EXPECT_EQ(sparse->folders, FolderScope::any);
  // Each text is valid JSON, so the refusal has to come from policy_from_json and not from the
  // parser. Wrong types are not converted, folders must be absolute and not empty, and numbers
  // must be whole, positive and within range. Zero is refused as well; having no limit is written
  // as null.
  for (const char* bad : {R"([])", R"({"folders":"some"})", R"({"folders":1})", R"({"listed_folders":"/a"})",
                          R"({"listed_folders":["relative"]})", R"({"listed_folders":[""]})",
                          R"({"agents":{"codex_app":"no"}})", R"({"agents":[]})", R"({"max_jobs":0})",
                          R"({"max_jobs":-1})", R"({"max_jobs":1.5})", R"({"max_jobs":"2"})",
                          R"({"max_run_minutes":10000000})", R"({"one_job_per_folder":1})"}) {
    EXPECT_FALSE(policy_from_json(base::Json::parse(bad)).ok()) << bad;
  }
}

// Every test gets a new temporary folder, which is what the store takes; the file inside it does
// not exist until something writes it.
class PolicyStoreTest : public ::testing::Test {
 protected:
  fs::path file() const { return dir_.path() / "runner.json"; }
  testing::TempDir dir_;
};

TEST_F(PolicyStoreTest, NoFileHoldsTheDefaultsAndAChangeKeepsTheOtherMembers) {
  PolicyStore store(dir_.path());
  auto initial = store.current();
  ASSERT_TRUE(initial.ok());
  EXPECT_EQ(*initial, RunnerPolicy{});
  EXPECT_FALSE(store.problem());
  // Reading the policy must not create the file; only a change writes it.
  EXPECT_FALSE(fs::exists(file()));

  // Written behind the store's back, after it has already reported the defaults. The change that
  // follows has to start from this content, or the members it does not know would be lost.
  std::ofstream(file()) << R"({"paused":true,"later":{"kept":1},"policy":{"future":"kept","max_jobs":4}})";
  // Edits two members of the policy that is in the file: max_jobs goes from 4 to 2, and Claude
  // Code is switched off.
  auto changed = store.change([](RunnerPolicy& p) {
    p.max_jobs = 2;
    p.allow_claude_code = false;
    return base::Status{};
  });
  ASSERT_TRUE(changed.ok()) << changed.error();
  EXPECT_EQ(changed->max_jobs, 2);
  const auto object = base::Json::parse(slurp(file()));
  EXPECT_EQ(object["paused"], true);
  EXPECT_EQ(object["later"], base::Json::parse(R"({"kept":1})"));
  // Unknown members survive inside the policy object too, not only beside it.
  EXPECT_EQ(object["policy"]["future"], "kept");
  EXPECT_EQ(object["policy"]["max_jobs"], 2);
  EXPECT_EQ(object["policy"]["agents"]["claude_code"], false);
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  // The stream above created the file with default permissions; after the change only the owner
  // may read and write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(read_paused(dir_.path()));
  EXPECT_EQ(store.current()->max_jobs, 2);

  // The pause switch keeps the policy, and the store sees a change made by another.
  ASSERT_TRUE(write_paused(dir_.path(), false).ok());
  EXPECT_EQ(store.current()->max_jobs, 2);
  EXPECT_FALSE(read_paused(dir_.path()));
  // A second store on the same folder stands for another writer. The first one sees the limit
  // disappear without being told, so it cannot be answering from what it read earlier.
  PolicyStore other(dir_.path());
  ASSERT_TRUE(other.change([](RunnerPolicy& p) {
                     p.max_jobs.reset();
                     return base::Status{};
                   })
                  .ok());
  EXPECT_FALSE(store.current()->max_jobs);
  EXPECT_EQ(base::Json::parse(slurp(file()))["later"], base::Json::parse(R"({"kept":1})"));

  // A change that fails writes nothing.
  const std::string before = slurp(file());
  // The edit reports a failure, so the change is dropped as a whole and the file stays the same
  // byte for byte.
  EXPECT_FALSE(store.change([](RunnerPolicy&) { return base::Status(base::fail("no")); }).ok());
  EXPECT_EQ(slurp(file()), before);
}

TEST_F(PolicyStoreTest, AnUnreadableFileRefusesEveryJobAndIsNeverRewrittenOver) {
  // The texts fail at different depths: some are not JSON, one is JSON but not an object, and the
  // others are objects whose policy has the wrong type or a bad value.
  const std::vector<std::string> damaged = {"{", "[1]", "{\"policy\":{\"folders\":\"everywhere\"}}",
                                            "{\"policy\":[]}", "{\"policy\":{\"max_jobs\":0}}", "not json"};
  for (const auto& text : damaged) {
    std::ofstream(file(), std::ios::trunc) << text;
    PolicyStore store(dir_.path());
    auto current = store.current();
    ASSERT_FALSE(current.ok()) << text;
    const std::string prefix =
        "작업 허용 범위 파일을 읽을 수 없어 이 기기는 작업을 받지 않습니다: " + file().string() + ": ";
    EXPECT_TRUE(current.error().starts_with(prefix)) << current.error();
    // The reason given by problem() is the same text that current() fails with, so both can be
    // shown without contradicting each other.
    EXPECT_EQ(store.problem(), current.error());
    // Even an edit that alters nothing must fail. Writing would replace a text that someone may
    // still want to mend with one built from defaults.
    EXPECT_FALSE(store.change([](RunnerPolicy&) { return base::Status{}; }).ok()) << text;
    EXPECT_FALSE(store.set_paused(true).ok()) << text;
    // The free function follows the same rule as the store: pausing is refused too if it would
    // mean overwriting a file that cannot be read.
    EXPECT_FALSE(write_paused(dir_.path(), true).ok()) << text;
    EXPECT_EQ(slurp(file()), text);
  }
  // Mended, it counts again.
  std::ofstream(file(), std::ios::trunc) << R"({"policy":{"max_jobs":1}})";
  PolicyStore store(dir_.path());
  ASSERT_TRUE(store.current().ok());
  EXPECT_EQ(store.current()->max_jobs, 1);

  // A FIFO, a folder or an unreadable file in its place is refused without waiting.
  fs::remove(file());
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. A
  // plain open would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  EXPECT_FALSE(store.current().ok());
  EXPECT_FALSE(store.set_paused(true).ok());
  // read_paused has no way to report an error and answers false for a file it cannot read. Jobs
  // are still refused, because the policy in the same file is unreadable too.
  EXPECT_FALSE(read_paused(dir_.path()));
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_FALSE(store.current().ok());
  fs::remove(file());
  // One byte over the limit is refused for its size alone, whatever the content.
  std::ofstream(file()) << std::string(kRunnerFileLimit + 1, ' ');
  EXPECT_FALSE(store.current().ok());
  fs::remove(file());
  // With the file gone the defaults apply again. The same store object is used throughout, so an
  // earlier failure must not stick to it.
  EXPECT_TRUE(store.current().ok());
}

TEST_F(PolicyStoreTest, WhyAFileCannotBeReadIsSaidInTheSameWordsEachTime) {
  // Each case puts something different in the file's place, and the detail is the reason expected
  // after the common beginning of the message.
  struct Case {
    const char* name;
    std::function<void()> make;
    std::string detail;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0); }, "not a regular file"},
      {"folder", [&] { fs::create_directory(file()); }, "not a regular file"},
      {"one byte too large", [&] { std::ofstream(file()) << std::string(kRunnerFileLimit + 1, ' '); },
       "larger than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, be it a FIFO, a folder or a file. On the first pass
    // there is nothing to remove, which is not an error.
    fs::remove_all(file());
    c.make();
    PolicyStore store(dir_.path());
    // The store and read_runner_file must both give the text that policy_file_problem builds, so
    // the wording cannot drift apart between the two ways of reading.
    EXPECT_EQ(store.problem(), policy_file_problem(file(), c.detail));
    auto read = read_runner_file(file());
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error(), policy_file_problem(file(), c.detail));
  }
  fs::remove_all(file());
  // A file of the limit exactly is read.
  std::ofstream(file()) << std::string(kRunnerFileLimit - 2, ' ') << "{}";
  EXPECT_TRUE(read_runner_file(file()).ok());
}

}  // namespace
}  // namespace app_lib::runner
