#include "base/subprocess.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace app_lib::base {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

#if defined(__linux__)
constexpr bool kLinux = true;
#else
constexpr bool kLinux = false;
#endif

class SubprocessTest : public ::testing::Test {
 protected:
  void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }
};

Command shell(std::string script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", std::move(script)};
  return c;
}

std::string read_all(UniqueFd& fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = fd.read_some(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

TEST_F(SubprocessTest, PipesCarryAllThreeStreams) {
  Command c = shell("read line; echo \"out:$line\"; echo \"err:$line\" >&2; exit 7");
  c.stdin_mode = c.stdout_mode = c.stderr_mode = Stdio::piped;
  auto child = Subprocess::spawn(c);
  ASSERT_TRUE(child) << child.error();
  UniqueFd in = child->take_stdin();
  UniqueFd out = child->take_stdout();
  UniqueFd err = child->take_stderr();
  ASSERT_TRUE(in.valid() && out.valid() && err.valid());
  EXPECT_FALSE(child->take_stdin().valid());  // taken once
  ASSERT_TRUE(in.write_all("안녕\n"));
  in.reset();
  EXPECT_EQ(read_all(out), "out:안녕\n");
  EXPECT_EQ(read_all(err), "err:안녕\n");
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->success());
  EXPECT_EQ(status->code(), 7);
  EXPECT_EQ(status->to_string(), "exit status: 7");
}

TEST_F(SubprocessTest, WorkDirEnvironmentAndNullStreams) {
  testing::TempDir dir;
  testing::ScopedEnv inherited("TESKARON_SUBPROCESS_INHERITED", "from-parent");
  testing::ScopedEnv replaced("TESKARON_SUBPROCESS_REPLACED", "old");
  Command c = shell(
      "pwd -P; echo \"$TESKARON_SUBPROCESS_INHERITED $TESKARON_SUBPROCESS_REPLACED "
      "$TESKARON_SUBPROCESS_ADDED\"; readlink /proc/$$/fd/0 /proc/$$/fd/2; "
      "env | grep -c '^TESKARON_SUBPROCESS_REPLACED='");
  c.work_dir = dir.path();
  c.env = {{"TESKARON_SUBPROCESS_ADDED", "값"}, {"TESKARON_SUBPROCESS_REPLACED", "new"}};
  c.stdin_mode = Stdio::null;
  c.stdout_mode = Stdio::piped;
  c.stderr_mode = Stdio::null;
  auto child = Subprocess::spawn(c);
  ASSERT_TRUE(child) << child.error();
  UniqueFd out = child->take_stdout();
  EXPECT_FALSE(child->take_stdin().valid());
  const std::string canonical = std::filesystem::canonical(dir.path()).string();
  EXPECT_EQ(read_all(out), canonical + "\nfrom-parent new 값\n/dev/null\n/dev/null\n1\n");
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_EQ(status->to_string(), "exit status: 0");
}

// A setting the program made in its own environment for a library reaches no child (the
// rest of the environment does); a Command that sets it again passes it on.
TEST_F(SubprocessTest, AWithheldVariableReachesNoChildUnlessTheCommandSetsIt) {
  testing::ScopedEnv own("TESKARON_SUBPROCESS_WITHHELD", "the program's own");
  testing::ScopedEnv other("TESKARON_SUBPROCESS_KEPT", "the user's");
  withhold_from_children("TESKARON_SUBPROCESS_WITHHELD");
  withhold_from_children("TESKARON_SUBPROCESS_WITHHELD");
  auto run = [](std::vector<std::pair<std::string, std::string>> env) {
    Command c = shell("env | grep '^TESKARON_SUBPROCESS_' | sort");
    c.env = std::move(env);
    c.stdout_mode = Stdio::piped;
    auto child = Subprocess::spawn(c);
    EXPECT_TRUE(child) << child.error();
    if (!child) return std::string();
    UniqueFd out = child->take_stdout();
    std::string text = read_all(out);
    EXPECT_TRUE(child->wait());
    return text;
  };
  EXPECT_EQ(run({}), "TESKARON_SUBPROCESS_KEPT=the user's\n");
  EXPECT_EQ(run({{"TESKARON_SUBPROCESS_WITHHELD", "chosen"}}),
            "TESKARON_SUBPROCESS_KEPT=the user's\nTESKARON_SUBPROCESS_WITHHELD=chosen\n");
}

TEST_F(SubprocessTest, SpawnErrorsCarryTheSystemText) {
  testing::TempDir dir;
  Command missing;
  missing.program = dir.path() / "no-such-program";
  auto child = Subprocess::spawn(missing);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");

  Command bad_dir = shell("exit 0");
  bad_dir.work_dir = dir.path() / "missing-folder";
  child = Subprocess::spawn(bad_dir);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");

  testing::write_file(dir.path() / "not-executable", "#!/bin/sh\nexit 0\n");
  Command no_exec;
  no_exec.program = dir.path() / "not-executable";
  child = Subprocess::spawn(no_exec);
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "Permission denied (os error 13)");
}

// A bounded wait: nothing while the child runs, its status (reaped) once it has ended,
// and the wait ends with the child rather than at its limit.
TEST_F(SubprocessTest, WaitForEndsWithTheChildOrAtItsLimit) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", "read line; exit 7"};
  c.stdin_mode = Stdio::piped;
  auto child = Subprocess::spawn(c);
  ASSERT_TRUE(child) << child.error();
  auto running = child->wait_for(50ms);
  ASSERT_TRUE(running) << running.error();
  EXPECT_FALSE(running->has_value());
  auto zero = child->wait_for(0ms);
  ASSERT_TRUE(zero);
  EXPECT_FALSE(zero->has_value());

  UniqueFd input = child->take_stdin();
  ASSERT_TRUE(input.write_all("go\n"));
  const auto asked = std::chrono::steady_clock::now();
  auto ended = child->wait_for(60s);
  ASSERT_TRUE(ended) << ended.error();
  ASSERT_TRUE(ended->has_value());
  EXPECT_EQ((*ended)->code(), 7);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 30s) << "waited for the limit, not the child";
  // Reaped: the same status again, at once.
  auto again = child->wait_for(60s);
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, **ended);
}

TEST_F(SubprocessTest, TryWaitKillAndSignalText) {
  Command c;
  c.program = "/bin/sleep";
  c.args = {"600"};
  auto child = Subprocess::spawn(c);
  ASSERT_TRUE(child) << child.error();
  auto early = child->try_wait();
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->has_value());
  ASSERT_TRUE(child->kill());
  std::optional<ExitStatus> status;
  for (int i = 0; i < 500 && !status; ++i) {
    auto r = child->try_wait();
    ASSERT_TRUE(r) << r.error();
    status = *r;
    if (!status) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGKILL);
  EXPECT_FALSE(status->code());
  EXPECT_EQ(status->to_string(), "signal: 9 (SIGKILL)");
  // The status is remembered; the reaped child is never signalled again.
  auto again = child->try_wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(**again, *status);
  auto waited = child->wait();
  ASSERT_TRUE(waited);
  EXPECT_EQ(*waited, *status);
  EXPECT_TRUE(child->kill());
}

// A parent that ignores SIGPIPE (and blocks signals) must not pass that on.
TEST_F(SubprocessTest, ChildStartsWithDefaultSignals) {
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  Command c;
  c.program = "/bin/cat";
  c.args = {"/proc/self/status"};
  c.stdout_mode = Stdio::piped;
  auto child = Subprocess::spawn(c);
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(child) << child.error();
  UniqueFd out = child->take_stdout();
  const std::string status = read_all(out);
  auto mask = [&](const std::string& field) {
    const auto at = status.find(field + ":\t");
    EXPECT_NE(at, std::string::npos);
    return std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
  };
  const unsigned long long pipe_bit = 1ull << (SIGPIPE - 1);
  const unsigned long long term_bit = 1ull << (SIGTERM - 1);
  EXPECT_EQ(mask("SigIgn") & pipe_bit, 0u) << status;
  EXPECT_EQ(mask("SigBlk") & term_bit, 0u) << status;
  ASSERT_TRUE(child->wait());
}

// Pipes of one child are never inherited by another: the second child sees none of the
// first child's pipe descriptors, and the first child's output ends when it exits even
// while the second still runs.
TEST_F(SubprocessTest, PipesAreNotInheritedByOtherChildren) {
  Command first = shell("cat; echo done");
  first.stdin_mode = first.stdout_mode = first.stderr_mode = Stdio::piped;
  auto a = Subprocess::spawn(first);
  ASSERT_TRUE(a) << a.error();
  UniqueFd a_in = a->take_stdin();
  UniqueFd a_out = a->take_stdout();
  UniqueFd a_err = a->take_stderr();

  Command second;
  second.program = "/bin/sh";
  second.args = {"-c", "ls /proc/$$/fd; echo end; exec sleep 600"};
  second.stdin_mode = Stdio::null;
  second.stdout_mode = Stdio::piped;
  auto b = Subprocess::spawn(second);
  ASSERT_TRUE(b) << b.error();
  UniqueFd b_out = b->take_stdout();
  std::string listing;
  char buf[512];
  while (listing.find("end\n") == std::string::npos) {
    auto n = b_out.read_some(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0);
    listing.append(buf, *n);
  }
  for (int fd : {a_in.get(), a_out.get(), a_err.get()}) {
    EXPECT_THAT("\n" + listing, Not(HasSubstr("\n" + std::to_string(fd) + "\n"))) << listing;
  }

  a_in.reset();
  EXPECT_EQ(read_all(a_out), "done\n");  // would hang if `b` held a's pipe ends
  ASSERT_TRUE(a->wait());
  ASSERT_TRUE(b->kill());
  auto b_status = b->wait();
  ASSERT_TRUE(b_status);
  EXPECT_EQ(b_status->signal(), SIGKILL);
}

// Libraries open descriptors without close-on-exec; the child must not get them.
TEST_F(SubprocessTest, ChildSeesOnlyTheStandardDescriptors) {
  if (!std::filesystem::exists("/proc/self/fd")) GTEST_SKIP() << "no /proc here";
  // The listing itself holds a descriptor on the folder it reads (3).
  auto listing = [&] {
    Command c = shell("cd /proc/$$/fd && echo *");  // the shell's own descriptors
    c.stdin_mode = Stdio::null;
    c.stdout_mode = Stdio::piped;
    auto child = Subprocess::spawn(c);
    if (!child) return child.error();
    UniqueFd out = child->take_stdout();
    std::string text = read_all(out);
    (void)child->wait();
    return text;
  };
  EXPECT_EQ(listing(), "0 1 2 3\n");
  const int leaky_file = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  const int leaky_socket = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaky_file, 3);
  ASSERT_GE(leaky_socket, 3);
  EXPECT_EQ(listing(), "0 1 2 3\n");
  ::close(leaky_file);
  ::close(leaky_socket);
}

TEST_F(SubprocessTest, NulInsideAnArgumentIsRefused) {
  Command c = shell(std::string("echo a\0b", 8));
  auto child = Subprocess::spawn(c);
  ASSERT_FALSE(child);
  EXPECT_THAT(child.error(), HasSubstr("NUL"));
  Command d = shell("exit 0");
  d.work_dir = std::string("/tmp\0/etc", 9);
  EXPECT_FALSE(Subprocess::spawn(d));
}

// A child that leads its own group is killed together with what it started.
TEST_F(SubprocessTest, KillEndsTheChildsGroup) {
  Command c = shell("sleep 600 & echo $!; wait");
  c.stdout_mode = Stdio::piped;
  c.own_process_group = true;
  auto child = Subprocess::spawn(c);
  ASSERT_TRUE(child) << child.error();
  UniqueFd out = child->take_stdout();
  std::string line;
  char ch;
  while (line.find('\n') == std::string::npos) {
    auto n = out.read_some(&ch, 1);
    ASSERT_TRUE(n && *n == 1);
    line += ch;
  }
  const pid_t grandchild = std::stoi(line);
  ASSERT_TRUE(child->kill());
  ASSERT_TRUE(child->wait());
  // Killed, the grandchild is re-parented: gone, or a zombie left for init to reap.
  auto ended = [&] {
    if (::kill(grandchild, 0) != 0 && errno == ESRCH) return true;
    std::string stat;
    try {
      stat = testing::read_file("/proc/" + std::to_string(grandchild) + "/stat");
    } catch (const std::exception&) {
      return true;  // gone meanwhile
    }
    const auto close_paren = stat.rfind(')');
    return close_paren != std::string::npos && stat.substr(close_paren + 2, 1) == "Z";
  };
  bool gone = false;
  for (int i = 0; i < 500 && !gone; ++i) {
    gone = ended();
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

// Writing to a child that has exited fails with the system text instead of killing the
// program.
TEST_F(SubprocessTest, WriteToExitedChildFails) {
  Command c = shell("exit 0");
  c.stdin_mode = Stdio::piped;
  auto child = Subprocess::spawn(c);
  ASSERT_TRUE(child);
  UniqueFd in = child->take_stdin();
  ASSERT_TRUE(child->wait());
  const Status written = in.write_all(std::string(100000, 'x'));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error(), "Broken pipe (os error 32)");
}

// Destroying a running child kills and reaps it: no zombie is left.
TEST_F(SubprocessTest, DestroyingKillsAndReaps) {
  pid_t pid;
  {
    Command c;
    c.program = "/bin/sleep";
    c.args = {"600"};
    auto child = Subprocess::spawn(c);
    ASSERT_TRUE(child);
    pid = child->pid();
    Subprocess moved = std::move(*child);
    EXPECT_EQ(moved.pid(), pid);
  }
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST_F(SubprocessTest, RelativeProgramResolvesAgainstParentDirectory) {
  testing::TempDir dir;
  testing::write_file(dir.path() / "bin/tool", "#!/bin/sh\npwd -P\n");
  std::filesystem::permissions(dir.path() / "bin/tool", std::filesystem::perms::owner_all);
  std::filesystem::create_directories(dir.path() / "work");
  const auto old_cwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  Command c;
  c.program = "bin/tool";
  c.work_dir = dir.path() / "work";
  c.stdout_mode = Stdio::piped;
  auto child = Subprocess::spawn(c);
  std::filesystem::current_path(old_cwd);
  ASSERT_TRUE(child) << child.error();
  UniqueFd out = child->take_stdout();
  EXPECT_EQ(read_all(out), std::filesystem::canonical(dir.path() / "work").string() + "\n");
  ASSERT_TRUE(child->wait());
}

// A child that must end with the program is killed when the thread that started it
// ends (and so whenever the program ends, a kill -9 included); one that need not lives
// on. The death signal is the kernel's, asked for in the child before the program runs.
TEST_F(SubprocessTest, AChildStartedToEndWithItsParentEndsWithTheStartingThread) {
  if (!kLinux) GTEST_SKIP() << "the death signal and start marks are Linux's";
  for (const bool end_with_parent : {true, false}) {
    SCOPED_TRACE(end_with_parent ? "ends with its parent" : "plain");
    Command c = shell("echo ready; exec sleep 600");
    c.stdout_mode = Stdio::piped;
    c.end_with_parent = end_with_parent;
    std::optional<Subprocess> child;
    std::thread([&] {
      auto spawned = Subprocess::spawn(c);
      ASSERT_TRUE(spawned) << spawned.error();
      // The thread ends once the program runs (the signal is asked for by then).
      UniqueFd out = spawned->take_stdout();
      char buf[6];
      auto n = out.read_some(buf, sizeof buf);
      ASSERT_TRUE(n && *n == 6);
      child = std::move(*spawned);
    }).join();
    ASSERT_TRUE(child);
    if (end_with_parent) {
      auto status = child->wait();
      ASSERT_TRUE(status) << status.error();
      EXPECT_EQ(status->signal(), SIGKILL) << status->to_string();
    } else {
      std::this_thread::sleep_for(300ms);
      auto status = child->try_wait();
      ASSERT_TRUE(status);
      EXPECT_FALSE(status->has_value());
      ASSERT_TRUE(child->kill());
    }
  }
}

// Through the helper the program's arguments, environment, folder and streams are the
// same, and a program that cannot run fails the spawn as it does without the helper.
TEST_F(SubprocessTest, TheHelperChangesNothingTheChildSeesOrTheErrors) {
  if (!kLinux) GTEST_SKIP() << "the death signal and start marks are Linux's";
  testing::TempDir dir;
  Command c = shell("printf '%s|%s|%s' \"$0\" \"$TESKARON_TEST_VALUE\" \"$(pwd -P)\"");
  c.args.push_back("zero");
  c.env = {{"TESKARON_TEST_VALUE", "값"}};
  c.work_dir = dir.path();
  c.stdout_mode = Stdio::piped;
  c.end_with_parent = true;
  auto child = Subprocess::spawn(c);
  ASSERT_TRUE(child) << child.error();
  UniqueFd out = child->take_stdout();
  EXPECT_EQ(read_all(out), "zero|값|" + std::filesystem::canonical(dir.path()).string());
  EXPECT_TRUE(child->wait()->success());

  Command missing;
  missing.program = dir.path() / "no-such-program";
  missing.end_with_parent = true;
  auto failed = Subprocess::spawn(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No such file or directory (os error 2)");
  testing::write_file(dir.path() / "not-executable", "#!/bin/sh\nexit 0\n");
  missing.program = dir.path() / "not-executable";
  failed = Subprocess::spawn(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Permission denied (os error 13)");
}

// A parent that ended before the death signal was set would leave the program running
// for ever: the helper then runs nothing.
TEST_F(SubprocessTest, TheHelperRunsNothingWhenItsParentIsNotTheOneNamed) {
  if (!kLinux) GTEST_SKIP() << "the death signal and start marks are Linux's";
  testing::TempDir dir;
  Command c;
  c.program = std::filesystem::path(TESKARON_TEST_HELPER_DIR) / std::string(kExecWithParentHelper);
  c.args = {"999999999", "/bin/sh", "-c", "touch ran"};  // not this process
  c.work_dir = dir.path();
  auto child = Subprocess::spawn(c);
  ASSERT_TRUE(child) << child.error();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->code(), 125);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "ran"));
}

// Children started through a spawner outlive the thread that asked for them, and end
// with the spawner.
TEST_F(SubprocessTest, ASpawnersChildrenEndWithTheSpawnerNotWithTheAskingThread) {
  if (!kLinux) GTEST_SKIP() << "the death signal and start marks are Linux's";
  auto spawner = std::make_unique<ChildSpawner>("test");
  Command c = shell("exec sleep 600");
  c.end_with_parent = true;
  std::optional<Subprocess> child;
  std::thread([&] {
    auto spawned = spawner->spawn(c);
    ASSERT_TRUE(spawned) << spawned.error();
    child = std::move(*spawned);
  }).join();
  ASSERT_TRUE(child);
  std::this_thread::sleep_for(300ms);
  ASSERT_FALSE(child->try_wait()->has_value());
  spawner.reset();
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGKILL);
}

// The start mark tells a live process apart; an ended one has none, and only a process
// whose id and mark both match is killed.
TEST_F(SubprocessTest, StartMarksAndKillingOnlyTheSameProcess) {
  if (!kLinux) GTEST_SKIP() << "the death signal and start marks are Linux's";
  const auto own = process_start_mark(::getpid());
  ASSERT_TRUE(own);
  EXPECT_EQ(process_start_mark(::getpid()), own);

  // Start times count in clock ticks: a child started within this process's first tick
  // would carry the same mark, and the test would compare nothing.
  std::this_thread::sleep_for(50ms);
  auto child = Subprocess::spawn(shell("exec sleep 600"));
  ASSERT_TRUE(child) << child.error();
  const auto mark = process_start_mark(child->pid());
  ASSERT_TRUE(mark);
  EXPECT_NE(mark, own);
  EXPECT_FALSE(kill_process_if_same({.pid = child->pid(), .start = *own}));  // another start
  EXPECT_FALSE(kill_process_if_same({.pid = child->pid(), .start = ""}));
  std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(child->try_wait()->has_value());
  EXPECT_TRUE(kill_process_if_same({.pid = child->pid(), .start = *mark}));
  auto status = child->wait();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal(), SIGKILL);
  EXPECT_FALSE(process_start_mark(child->pid()));  // reaped
  EXPECT_FALSE(kill_process_if_same({.pid = child->pid(), .start = *mark}));
}

TEST(ExitStatusText, NormalExitAndSignals) {
  EXPECT_EQ(ExitStatus::from_wait_status(0).to_string(), "exit status: 0");
  EXPECT_TRUE(ExitStatus::from_wait_status(0).success());
  EXPECT_EQ(ExitStatus::from_wait_status(1 << 8).to_string(), "exit status: 1");
  EXPECT_EQ(ExitStatus::from_wait_status(SIGTERM).to_string(), "signal: 15 (SIGTERM)");
  EXPECT_EQ(ExitStatus::from_wait_status(SIGSEGV | 0x80).to_string(),
            "signal: 11 (SIGSEGV) (core dumped)");
}

// The wait that does not reap: it blocks until the child ends, the child stays killable
// meanwhile through its Subprocess, and try_wait reaps it afterwards.
TEST(Subprocess, WaitUntilEndedBlocksWithoutReaping) {
  auto child = Subprocess::spawn(shell("sleep 30"));
  ASSERT_TRUE(child) << child.error();
  UniqueFd exit_fd = open_exit_watch(child->pid());
  if (exit_fd.valid()) {
    pollfd p{exit_fd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 50), 0);  // still running
  }
  const pid_t pid = child->pid();
  std::thread killer([&] {
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(child->kill());
  });
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(wait_until_ended(pid));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 90ms);
  killer.join();
  if (exit_fd.valid()) {
    pollfd p{exit_fd.get(), POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 1000), 1);
  }
  auto status = child->try_wait();
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(*status);
  EXPECT_EQ((*status)->signal(), SIGKILL);
  // Reaped now: there is nothing left to wait for.
  EXPECT_FALSE(wait_until_ended(pid));
}

}  // namespace
}  // namespace app_lib::base
