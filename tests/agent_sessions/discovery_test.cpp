/*
 * Tests how the command-line tools `claude` and `codex` are located on disk and how the commands
 * that launch them are put together. Most tests build a small file tree in a fresh temporary
 * folder, describe it to the code under test through an AgentEnvironment whose folders all lie in
 * that tree, and compare the result with an expected path or command. Tools installed on the
 * machine therefore do not influence those searches. Two tests touch process-wide state instead,
 * namely the current directory and environment variables. The command tests inspect the program,
 * arguments, work folder and stream modes without starting the command.
 */
#include "agent_sessions/discovery.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace app_lib::agent_sessions {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// What make_entry puts at a path. The kinds beyond a plain file probe which things a search
// accepts: a missing execute bit, a folder with the tool's name, and links with and without a
// target.
enum class Kind { file, noexec, dir, link_to_file, dangling_link };

struct Entry {
  std::string path;  // relative to the test root
  // The default lets a table row such as {"p1/claude"} mean an ordinary executable file.
  Kind kind = Kind::file;
};

// Creates one entry, with its missing parent folders. The filesystem calls use the throwing
// overloads, so a failed setup step ends the test instead of leaving a half-built tree.
void make_entry(const fs::path& root, const Entry& e) {
  const fs::path p = root / e.path;
  fs::create_directories(p.parent_path());
  switch (e.kind) {
    case Kind::file:
      testing::write_file(p, "#!/bin/sh\nexit 0\n");
      fs::permissions(p, fs::perms::owner_all);
      break;
    case Kind::noexec:
      testing::write_file(p, "#!/bin/sh\nexit 0\n");
      // Replaces the whole permission set, so no execute bit remains for anyone.
      fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write);
      break;
    case Kind::dir:
      fs::create_directories(p);
      break;
    case Kind::link_to_file:
      // The target sits at the root under a name no search looks for, so a hit can only come
      // through the link.
      testing::write_file(root / "target-file", "x");
      fs::create_symlink(root / "target-file", p);
      break;
    case Kind::dangling_link:
      // Creating a link does not require its target to exist. The link stays dangling as long as
      // no entry is called "nothing-here".
      fs::create_symlink(root / "nothing-here", p);
      break;
  }
}

// Builds an environment whose folders all live below `root`: PATH elements and fixed
// folders are given relative to it (an empty PATH element stays empty).
AgentEnvironment env_below(const fs::path& root, std::optional<std::vector<std::string>> path,
                           bool with_home) {
  AgentEnvironment env;
  // No vector leaves env.path unset, which differs from a PATH that is set but has empty elements.
  if (path) {
    std::string joined;
    for (std::size_t i = 0; i < path->size(); ++i) {
      // The separator is added for empty elements too, so {"p1", "", "p2"} becomes
      // "<root>/p1::<root>/p2" and the gap survives.
      if (i > 0) joined += ':';
      if (!(*path)[i].empty()) joined += (root / (*path)[i]).string();
    }
    env.path = joined;
  }
  if (with_home) env.home = (root / "home").string();
  // The order matters: the search tries these folders in sequence, and the cases expect
  // usr-local-bin to win over usr-bin.
  env.fixed_dirs = {(root / "opt-homebrew-bin").string(), (root / "usr-local-bin").string(),
                    (root / "usr-bin").string()};
  env.applications_dir = (root / "Applications").string();
  return env;
}

// One row of the search table: what exists on disk, what the environment says, and which path must
// be found. An empty `expected` means the search must find nothing.
struct FindCase {
  std::string name;
  std::vector<Entry> entries;
  std::optional<std::vector<std::string>> path;
  bool with_home = true;
  std::optional<std::string> expected;  // relative to the root
};

TEST(FindExecutable, SearchOrder) {
  // Each row places copies so that only the rule in its name decides the winner. In "home folders
  // in order", for example, .npm-global/bin has to beat .claude/local although both hold the tool.
  // In the link row the expected path is the link itself, not the file it points to.
  const std::vector<FindCase> cases = {
      {"first PATH directory wins",
       {{"p1/claude"}, {"p2/claude"}},
       std::vector<std::string>{"p1", "p2"},
       true,
       "p1/claude"},
      {"later PATH directory when earlier lacks it",
       {{"p2/claude"}, {"usr-bin/claude"}},
       std::vector<std::string>{"p1", "p2"},
       true,
       "p2/claude"},
      {"fixed folders after PATH, in order",
       {{"usr-local-bin/claude"}, {"usr-bin/claude"}, {"home/.local/bin/claude"}},
       std::vector<std::string>{"p1"},
       true,
       "usr-local-bin/claude"},
      {"PATH unset: .bun/bin after everything else",
       {{"home/.bun/bin/claude"}},
       std::nullopt,
       true,
       "home/.bun/bin/claude"},
      {"home folders in order",
       {{"home/.claude/local/claude"}, {"home/.npm-global/bin/claude"}},
       std::nullopt,
       true,
       "home/.npm-global/bin/claude"},
      {"home folders skipped without a home",
       {{"home/.local/bin/claude"}},
       std::nullopt,
       false,
       std::nullopt},
      {"a directory named claude does not qualify",
       {{"p1/claude", Kind::dir}, {"p2/claude"}},
       std::vector<std::string>{"p1", "p2"},
       true,
       "p2/claude"},
      {"a file without execute permission qualifies",
       {{"p1/claude", Kind::noexec}, {"p2/claude"}},
       std::vector<std::string>{"p1", "p2"},
       true,
       "p1/claude"},
      {"a link to a file qualifies",
       {{"p1/claude", Kind::link_to_file}},
       std::vector<std::string>{"p1"},
       true,
       "p1/claude"},
      {"a dangling link does not",
       {{"p1/claude", Kind::dangling_link}, {"usr-bin/claude"}},
       std::vector<std::string>{"p1"},
       true,
       "usr-bin/claude"},
      {"nothing anywhere", {{"p1/other"}}, std::vector<std::string>{"p1"}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root per row keeps entries of earlier rows from being found by later ones.
    testing::TempDir dir;
    for (const auto& e : c.entries) make_entry(dir.path(), e);
    const auto found = find_executable("claude", env_below(dir.path(), c.path, c.with_home));
    if (c.expected) {
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, dir.path() / *c.expected);
    } else {
      // The streamed *found is evaluated only when the check fails, which is when a value is
      // present.
      EXPECT_FALSE(found) << *found;
    }
  }
}

// An empty PATH element stands for the current directory: the bare name is the result.
TEST(FindExecutable, EmptyPathElementIsTheCurrentDirectory) {
  testing::TempDir dir;
  make_entry(dir.path(), {"cwd/claude"});
  make_entry(dir.path(), {"p2/claude"});
  // The current directory belongs to the whole process, so it is saved here and put back once both
  // searches have run.
  const auto old_cwd = fs::current_path();
  fs::current_path(dir.path() / "cwd");
  const auto found = find_executable(
      "claude", env_below(dir.path(), std::vector<std::string>{"p1", "", "p2"}, true));
  // Neither the current directory nor p2 holds "other", so an empty element must not yield a bare
  // name without a file behind it.
  const auto missing =
      find_executable("other", env_below(dir.path(), std::vector<std::string>{"", "p2"}, true));
  // Restored before the assertions, because a failing ASSERT returns at once and would leave later
  // tests in a folder that is being removed.
  fs::current_path(old_cwd);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, fs::path("claude"));
  EXPECT_FALSE(missing);
}

// Covers three states of the process environment: HOME set, where it beats USERPROFILE; only
// USERPROFILE set; and neither set. In the last, home and path must be absent rather than empty
// strings.
TEST(AgentEnvironment, HomeFallsBackToUserProfile) {
  testing::ScopedEnv path("PATH", "/a:/b");
  {
    testing::ScopedEnv home("HOME", "/home/x");
    testing::ScopedEnv profile("USERPROFILE", "/profile");
    const auto env = AgentEnvironment::from_process();
    EXPECT_EQ(env.path, "/a:/b");
    EXPECT_EQ(env.home, "/home/x");
  }
  {
    testing::ScopedEnv home("HOME", std::nullopt);
    testing::ScopedEnv profile("USERPROFILE", "/profile");
    EXPECT_EQ(AgentEnvironment::from_process().home, "/profile");
  }
  {
    testing::ScopedEnv home("HOME", std::nullopt);
    testing::ScopedEnv profile("USERPROFILE", std::nullopt);
    testing::ScopedEnv no_path("PATH", std::nullopt);
    const auto env = AgentEnvironment::from_process();
    EXPECT_FALSE(env.home);
    EXPECT_FALSE(env.path);
  }
}

constexpr const char* kVersions = "home/Library/Application Support/Claude/claude-code/";
constexpr const char* kInBundle = "/claude.app/Contents/MacOS/claude";

// Gives the path of a per-version copy relative to the test root. "2.0.10" becomes
// "home/Library/Application Support/Claude/claude-code/2.0.10/claude.app/Contents/MacOS/claude".
// It starts with "home" because env_below uses that folder as the home.
std::string version_entry(const std::string& version) {
  return kVersions + version + kInBundle;
}

TEST(FindClaudeExecutable, NewestPerVersionCopyWins) {
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string expected;
  };
  // Versions compare piece by piece as numbers: 2.0.10 beats 2.0.9 because 10 > 9, though as text
  // it would sort lower. 18446744073709551615 is the largest unsigned 64-bit value and still
  // counts, while 99999999999999999999 exceeds it, becomes 0 and loses to 1. In the last row,
  // folder 5 holds only "claude-not", so the search falls through to PATH.
  const std::vector<Case> cases = {
      {"numeric comparison, names ignored, a folder without the executable ignored",
       {{version_entry("2.0.9")},
        {version_entry("2.0.10")},
        {version_entry("latest")},
        {std::string(kVersions) + "9.9.9/claude.app/Contents/MacOS", Kind::dir},
        {"p1/claude"}},
       version_entry("2.0.10")},
      {"a shorter key that is a prefix is smaller",
       {{version_entry("2.1")}, {version_entry("2.1.0")}},
       version_entry("2.1.0")},
      {"a piece too large for 64 bits counts as 0",
       {{version_entry("99999999999999999999")}, {version_entry("1")}},
       version_entry("1")},
      {"the largest 64-bit piece still parses",
       {{version_entry("18446744073709551615")}, {version_entry("9")}},
       version_entry("18446744073709551615")},
      {"a directory in place of the executable is ignored",
       {{version_entry("3.0"), Kind::dir}, {version_entry("1.0")}},
       version_entry("1.0")},
      {"no usable copy: the PATH search",
       {{version_entry("5") + "-not"}, {"p1/claude"}},
       "p1/claude"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    for (const auto& e : c.entries) make_entry(dir.path(), e);
    const auto found =
        find_claude_executable(env_below(dir.path(), std::vector<std::string>{"p1"}, true));
    ASSERT_TRUE(found);
    EXPECT_EQ(*found, dir.path() / c.expected);
  }
}

TEST(FindClaudeExecutable, WithoutHomeSearchesPath) {
  testing::TempDir dir;
  // This copy exists on disk but is reachable only through the home folder, which the environment
  // below leaves out.
  make_entry(dir.path(), {version_entry("2.0.0")});
  make_entry(dir.path(), {"p1/claude"});
  const auto found =
      find_claude_executable(env_below(dir.path(), std::vector<std::string>{"p1"}, false));
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir.path() / "p1/claude");
  // With PATH unset as well, p1/claude is out of reach and the fixed folders are empty, so nothing
  // is found.
  EXPECT_FALSE(find_claude_executable(env_below(dir.path(), std::nullopt, false)));
}

TEST(FindCodexExecutable, DesktopApplicationsFirst) {
  const std::string chatgpt = "Applications/ChatGPT.app/Contents/Resources/codex";
  const std::string codex = "Applications/Codex.app/Contents/Resources/codex";
  struct Case {
    std::vector<std::string> files;
    bool with_home;
    std::optional<std::string> expected;
  };
  // The rows remove the current winner step by step, exposing the order: ChatGPT then Codex in the
  // shared applications folder, the same pair under the home folder, then the ordinary search. The
  // fifth row repeats the fourth without a home, so the copy there is skipped and p1/codex wins.
  const std::vector<Case> cases = {
      {{chatgpt, codex, "home/" + chatgpt, "p1/codex"}, true, chatgpt},
      {{codex, "home/" + chatgpt, "p1/codex"}, true, codex},
      {{"home/" + chatgpt, "home/" + codex, "p1/codex"}, true, "home/" + chatgpt},
      {{"home/" + codex, "p1/codex"}, true, "home/" + codex},
      {{"home/" + codex, "p1/codex"}, false, "p1/codex"},
      {{"home/.bun/bin/codex"}, true, "home/.bun/bin/codex"},
      {{}, true, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    testing::TempDir dir;
    for (const auto& f : cases[i].files) make_entry(dir.path(), {f});
    const auto found = find_codex_app_server_executable(
        env_below(dir.path(), std::vector<std::string>{"p1"}, cases[i].with_home));
    if (cases[i].expected) {
      ASSERT_TRUE(found);
      EXPECT_EQ(*found, dir.path() / *cases[i].expected);
    } else {
      EXPECT_FALSE(found);
    }
  }
}

// The arguments must arrive unchanged and in order, and the command carries no environment entries
// of its own.
TEST(PipedCommand, AllStreamsPipedInTheWorkFolder) {
  const auto c = piped_command("/bin/tool", {"a", "b"}, "/work");
  EXPECT_EQ(c.program, fs::path("/bin/tool"));
  EXPECT_THAT(c.args, ElementsAre("a", "b"));
  EXPECT_EQ(c.work_dir, fs::path("/work"));
  EXPECT_TRUE(c.env.empty());
  EXPECT_EQ(c.stdin_mode, base::Stdio::piped);
  EXPECT_EQ(c.stdout_mode, base::Stdio::piped);
  EXPECT_EQ(c.stderr_mode, base::Stdio::piped);
}

// Serves both as the transcript's file name, with ".jsonl" added, and as the last argument of the
// expected command.
constexpr const char* kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

TEST(BuildClaudeCommand, SessionIdOrResume) {
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    bool with_home;
    std::string flag;
  };
  const std::string transcript = std::string(kSession) + ".jsonl";
  // Resuming requires a file named after the session exactly one folder below projects; everything
  // else starts a new session under the given id. The folder "-work-x" does not correspond to the
  // work folder "/some/work" used below, so the session id alone decides the match.
  const std::vector<Case> cases = {
      {"no transcript", {}, true, "--session-id"},
      {"transcript one level deep",
       {{"home/.claude/projects/-work-x/" + transcript}},
       true,
       "--resume"},
      {"transcript directly in projects does not count",
       {{"home/.claude/projects/" + transcript}},
       true,
       "--session-id"},
      {"transcript two levels deep does not count",
       {{"home/.claude/projects/a/b/" + transcript}},
       true,
       "--session-id"},
      {"a folder named like the transcript does not count",
       {{"home/.claude/projects/a/" + transcript, Kind::dir}},
       true,
       "--session-id"},
      {"another session's transcript does not count",
       {{"home/.claude/projects/a/00000000-0000-0000-0000-000000000000.jsonl"}},
       true,
       "--session-id"},
      {"no home", {{"home/.claude/projects/a/" + transcript}}, false, "--session-id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    // Every row needs a findable tool, since building the command fails without one.
    make_entry(dir.path(), {"p1/claude"});
    for (const auto& e : c.entries) make_entry(dir.path(), e);
    const auto env = env_below(dir.path(), std::vector<std::string>{"p1"}, c.with_home);
    auto command = build_claude_command("/some/work", kSession, env);
    ASSERT_TRUE(command) << command.error();
    EXPECT_EQ(command->program, dir.path() / "p1/claude");
    // ElementsAre checks order and count as well, so the session id has to follow its flag
    // directly.
    EXPECT_THAT(command->args,
                ElementsAre("-p", "--output-format", "stream-json", "--verbose", c.flag, kSession));
    EXPECT_EQ(command->work_dir, fs::path("/some/work"));
    EXPECT_EQ(command->stdin_mode, base::Stdio::piped);
    EXPECT_EQ(command->stdout_mode, base::Stdio::piped);
    EXPECT_EQ(command->stderr_mode, base::Stdio::piped);
  }
}

// The root stays empty, so the search fails and the builder must return an error instead of a
// command. The text is compared in full, so rewording the message means changing this test too.
TEST(BuildClaudeCommand, NotFound) {
  testing::TempDir dir;
  auto command = build_claude_command("/w", kSession,
                                      env_below(dir.path(), std::vector<std::string>{"p1"}, true));
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error(),
            "claude 실행 파일을 찾지 못했습니다. 먼저 앱에서 로그인과 설치를 완료해 주세요.");
}

class BuildCodexCommand : public ::testing::Test {
 protected:
  // Ignoring SIGPIPE makes a write to a closed pipe fail with an error instead of killing the test
  // process. The folders come first because a link cannot be created in a missing one. The
  // variable naming the fakes folder must be set for these tests, as getenv returns null
  // otherwise.
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    fs::create_directories(dir_.path() / "bin");
    fs::create_directories(work_);
    fs::create_symlink(fs::path(std::getenv("TESKARON_FAKES_DIR")) / "codex",
                       dir_.path() / "bin/codex");
  }
  AgentEnvironment env() const {
    return env_below(dir_.path(), std::vector<std::string>{"bin"}, true);
  }

  // Must stay declared before work_, whose initializer calls dir_.path(); members are initialized
  // in declaration order.
  testing::TempDir dir_;
  fs::path work_ = dir_.path() / "work";
};

// A private app-server, whatever the tool's shared daemon would do: its proxy does not
// speak the session's line protocol, and starting it leaves a service behind.
TEST_F(BuildCodexCommand, PrivateAppServerWithoutTheSharedDaemon) {
  // Both contents of the probe file must lead to the same command, showing that the choice does
  // not depend on a probe of the tool.
  for (const char* probe_exit : {"0\n", "1\n"}) {
    SCOPED_TRACE(probe_exit);
    testing::write_file(work_ / "probe-exit", probe_exit);
    auto command = build_codex_app_server_command(work_, env());
    ASSERT_TRUE(command) << command.error();
    // The program is the link's path in bin, not the file it resolves to.
    EXPECT_EQ(command->program, dir_.path() / "bin/codex");
    EXPECT_THAT(command->args, ElementsAre("app-server"));
    EXPECT_EQ(command->work_dir, work_);
    EXPECT_EQ(command->stdin_mode, base::Stdio::piped);
    EXPECT_EQ(command->stdout_mode, base::Stdio::piped);
    EXPECT_EQ(command->stderr_mode, base::Stdio::piped);
    EXPECT_FALSE(fs::exists(work_ / "probe-args"));  // nothing was run
  }
}

TEST_F(BuildCodexCommand, NotFound) {
  fs::remove(dir_.path() / "bin/codex");
  auto command = build_codex_app_server_command(work_, env());
  ASSERT_FALSE(command);
  EXPECT_EQ(command.error(),
            "codex 실행 파일을 찾지 못했습니다. 먼저 앱에서 로그인과 설치를 완료해 주세요.");
}

}  // namespace
}  // namespace app_lib::agent_sessions
