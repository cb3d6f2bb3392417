// The program as a user starts it: headless, with a temporary home folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "daemon/config.h"
#include "support/test_support.h"

namespace app_lib {
namespace {

namespace fs = std::filesystem;

struct Outcome {
  int exit_status = -1;
  std::string out;
};

// Runs the program with HOME set to `home` and no XDG_CONFIG_HOME; its standard output
// (and, with `log`, its diagnostic records on standard error) come through `*out_fd`.
pid_t spawn(const fs::path& home, std::vector<std::string> args, int* out_fd, bool log = false) {
  // A paired device's runner connects at once: keep it on the loopback interface.
  std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                  "TESKARON_RUNNER_REMOTE=ws://127.0.0.1:9/runner"};
  if (log) env.push_back("TESKARON_LOG=info");
  args.insert(args.begin(), TESKARON_BIN);
  std::vector<char*> argv, envp;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (log) posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  pid_t pid = -1;
  if (posix_spawn(&pid, TESKARON_BIN, &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  *out_fd = fds[0];
  return pid;
}

// Reads until `text` has appeared (true) or the output ends or the time runs out.
bool wait_for_text(int fd, std::string_view text, std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (seen.find(text) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// The record written once every service has started; signals are handled from then on.
constexpr std::string_view kStarted = "teskaron daemon started (headless)";

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

Outcome run_to_end(const fs::path& home, std::vector<std::string> args) {
  int fd = -1;
  const pid_t pid = spawn(home, std::move(args), &fd);
  Outcome o;
  o.out = drain(fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  o.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

TEST(Headless, VersionAndHelp) {
  testing::TempDir home;
  auto v = run_to_end(home.path(), {"--version"});
  EXPECT_EQ(v.exit_status, 0);
  EXPECT_EQ(v.out, "teskaron 0.2.34\n");
  auto h = run_to_end(home.path(), {"--help"});
  EXPECT_EQ(h.exit_status, 0);
  EXPECT_NE(h.out.find("--headless"), std::string::npos);
  EXPECT_EQ(run_to_end(home.path(), {"--bogus"}).exit_status, 2);
}

TEST(Headless, CreatesConfigAndExitsZeroOnSigterm) {
  testing::TempDir home;
  int fd = -1;
  const pid_t pid = spawn(home.path(), {"--headless"}, &fd, /*log=*/true);
  ASSERT_GT(pid, 0);
  const fs::path config = home.path() / ".config/app.teskaron.desktop/daemon.json";
  EXPECT_TRUE(wait_for_text(fd, kStarted));
  ASSERT_TRUE(fs::exists(config));
  // Still running: it stays up until asked to stop.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0);
  ::kill(pid, SIGTERM);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  drain(fd);

  EXPECT_EQ(testing::file_mode(config), 0600u);
  auto decoded = daemon::decode_config(testing::read_file(config));
  ASSERT_TRUE(decoded.ok());
  ASSERT_TRUE(decoded->install_id);
  EXPECT_EQ(decoded->install_id->size(), 37u);
}

TEST(Headless, PairedDeviceGetsTheAgentSkillsAtStartUp) {
  struct Case {
    bool paired;
    bool skill_expected;
  };
  for (const Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(c.paired ? "paired" : "not paired");
    testing::TempDir home;
    fs::create_directories(home.path() / ".claude");
    const fs::path folder = home.path() / ".config/app.teskaron.desktop";
    testing::write_file(folder / "daemon.json",
                        c.paired ? R"({"install_id":"inst-0","default_workspace_id":"w","tokens":{"w":"tsk_w"}})"
                                 : R"({"install_id":"inst-0"})");
    int fd = -1;
    const pid_t pid = spawn(home.path(), {"--headless"}, &fd, /*log=*/true);
    ASSERT_GT(pid, 0);
    // The skills are written during start-up, before the program reports it has started.
    EXPECT_TRUE(wait_for_text(fd, kStarted));
    EXPECT_EQ(fs::exists(home.path() / ".claude/skills/teskaron-connect/SKILL.md"), c.skill_expected);
    ::kill(pid, SIGTERM);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    drain(fd);
  }
}

}  // namespace
}  // namespace app_lib
