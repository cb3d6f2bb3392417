// The program as a user starts it: headless, with a temporary home folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/json.h"
#include "base/service_settings.h"
#include "daemon/config.h"
#include "fakes/fake_gateway.h"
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
// `extra_env` ("NAME=value") replaces or adds to the environment.
pid_t spawn(const fs::path& home, std::vector<std::string> args, int* out_fd, bool log = false,
            const std::vector<std::string>& extra_env = {}) {
  // A paired device's runner connects at once: keep it on the loopback interface.
  std::vector<std::string> env = {"HOME=" + home.string(), "PATH=/usr/bin:/bin",
                                  "TESKARON_RUNNER_REMOTE=ws://127.0.0.1:9/runner", testing::test_port_setting()};
  if (log) env.push_back("TESKARON_LOG=info");
  for (const auto& setting : extra_env) {
    const std::string name = setting.substr(0, setting.find('=') + 1);
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
    env.push_back(setting);
  }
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

// Reads until every one of `texts` has appeared (in any order, possibly in one read), or
// the output ends or the time runs out.
bool wait_for_texts(int fd, const std::vector<std::string_view>& texts,
                    std::chrono::seconds limit = std::chrono::seconds(30)) {
  std::string seen;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool all = true;
    for (const auto t : texts) all = all && seen.find(t) != std::string::npos;
    if (all) return true;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    seen.append(buf, static_cast<std::size_t>(n));
  }
}

bool wait_for_text(int fd, std::string_view text, std::chrono::seconds limit = std::chrono::seconds(30)) {
  return wait_for_texts(fd, {text}, limit);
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

// Runs the program to its end; with `log`, its standard error comes with its output.
Outcome run_to_end(const fs::path& home, std::vector<std::string> args, bool log = false) {
  int fd = -1;
  const pid_t pid = spawn(home, std::move(args), &fd, log);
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
  EXPECT_EQ(v.out, std::string("teskaron ") + base::kVersion + "\n");
  auto h = run_to_end(home.path(), {"--help"});
  EXPECT_EQ(h.exit_status, 0);
  EXPECT_NE(h.out.find("--headless"), std::string::npos);
  for (const char* command : {"status [--wide] [--json]", "pause [--now]", "resume", "show ID", "logs ID", "cancel ID"}) {
    EXPECT_NE(h.out.find(command), std::string::npos) << command;
  }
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

// A first instance started headless with its records on `fd`, ended with SIGTERM.
class FirstInstance {
 public:
  explicit FirstInstance(const fs::path& home, const std::vector<std::string>& extra_env = {}) {
    pid_ = spawn(home, {"--headless"}, &fd_, /*log=*/true, extra_env);
    started_ = pid_ > 0 && wait_for_text(fd_, kStarted);
  }
  ~FirstInstance() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (fd_ >= 0) ::close(fd_);
  }
  bool started() const { return started_; }
  int fd() const { return fd_; }
  // Stops it; its exit status.
  int stop() {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  bool running() const {
    int status = 0;
    return pid_ > 0 && ::waitpid(pid_, &status, WNOHANG) == 0;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  bool started_ = false;
};

fs::path instance_socket(const fs::path& home) { return home / ".config/app.teskaron.desktop/instance.sock"; }

// Runs a terminal command to its end in the folder `cwd`; standard output and error together.
Outcome run_to_end_in(const fs::path& home, const fs::path& cwd, std::vector<std::string> args) {
  const fs::path before = fs::current_path();
  fs::current_path(cwd);  // the child starts where the test stands
  Outcome o = run_to_end(home, std::move(args), /*log=*/true);
  fs::current_path(before);
  return o;
}

// Runs a terminal command to its end; standard output and error together.
Outcome run_command(const fs::path& home, std::vector<std::string> args) {
  return run_to_end(home, std::move(args), /*log=*/true);
}

std::string journal_line(const std::string& id, const std::string& status, long long started_ms) {
  return R"({"session_id":")" + id + R"(","label":"workspace:w","runtime_kind":"codex_app","cwd":"/srv/project",)" +
         R"("prompt":"fix it","status":")" + status + R"(","started_at":)" + std::to_string(started_ms) +
         R"(,"ended_at":null,"error":null,"error_code":null,"handoff_status":null})" + "\n";
}

TEST(TerminalCommands, StatusPauseAndResumeReachTheRunningInstanceAndThePauseIsKept) {
  testing::TempDir home;
  const fs::path folder = home.path() / ".config/app.teskaron.desktop";
  // With nothing running, each command says so and ends with 3.
  for (const char* command : {"status", "pause", "resume"}) {
    const auto none = run_command(home.path(), {command});
    EXPECT_EQ(none.exit_status, 3) << command;
    EXPECT_NE(none.out.find("Teskaron is not running for this user"), std::string::npos) << none.out;
  }
  EXPECT_EQ(run_command(home.path(), {"status", "--bogus"}).exit_status, 2);
  EXPECT_FALSE(fs::exists(folder / "daemon.json"));  // a command never starts an instance

  // A paired device whose last run ended with a job still running, and one that finished.
  testing::write_file(folder / "daemon.json",
                      R"({"install_id":"inst-0","default_workspace_id":"w","tokens":{"w":"tsk_w"}})");
  testing::write_file(folder / "activity.jsonl",
                      journal_line("11111111-0000-4000-8000-000000000001", "succeeded", 1'800'000'000'000) +
                          journal_line("22222222-0000-4000-8000-000000000002", "running", 1'800'000'100'000));
  {
    FirstInstance first(home.path());
    ASSERT_TRUE(first.started());
    // The runner takes up the stored workspace within its first rounds; until then the
    // table says it has no connection.
    Outcome table;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      table = run_command(home.path(), {"status", "--wide"});
      if (table.out.find("workspace:w") != std::string::npos) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_EQ(table.exit_status, 0) << table.out;
    for (const char* text : {"Teskaron ", " · pid ", " · up ", "Runner: taking jobs", "CONNECTION", "workspace:w",
                             "JOB", "STATUS", "22222222-0000-4000-8000-000000000002  interrupted", "/srv/project",
                             "codex_app"}) {
      EXPECT_NE(table.out.find(text), std::string::npos) << text << "\n" << table.out;
    }
    // The newest job comes first.
    EXPECT_LT(table.out.find("22222222-"), table.out.find("11111111-"));
    const auto narrow = run_command(home.path(), {"status"});
    EXPECT_EQ(narrow.exit_status, 0) << narrow.out;
    EXPECT_NE(narrow.out.find("22222222  interrupted"), std::string::npos) << narrow.out;
    EXPECT_EQ(narrow.out.find("22222222-"), std::string::npos) << narrow.out;

    auto json = run_command(home.path(), {"status", "--json"});
    ASSERT_EQ(json.exit_status, 0) << json.out;
    auto parsed = base::parse_json(json.out);
    ASSERT_TRUE(parsed.ok()) << json.out;
    EXPECT_EQ((*parsed)["paused"], false);
    ASSERT_EQ((*parsed)["jobs"].size(), 2u);
    EXPECT_EQ((*parsed)["jobs"][0]["status"], "interrupted");
    ASSERT_EQ((*parsed)["connections"].size(), 1u);
    EXPECT_EQ((*parsed)["connections"][0]["label"], "workspace:w");

    const auto paused = run_command(home.path(), {"pause"});
    EXPECT_EQ(paused.exit_status, 0) << paused.out;
    EXPECT_NE(paused.out.find("Paused"), std::string::npos);
    EXPECT_NE(run_command(home.path(), {"status"}).out.find("Runner: paused"), std::string::npos);
    EXPECT_EQ(first.stop(), 0);
  }
  // The switch outlives the instance.
  {
    FirstInstance again(home.path());
    ASSERT_TRUE(again.started());
    auto json = run_command(home.path(), {"status", "--json"});
    auto parsed = base::parse_json(json.out);
    ASSERT_TRUE(parsed.ok()) << json.out;
    EXPECT_EQ((*parsed)["paused"], true);
    EXPECT_EQ(run_command(home.path(), {"resume"}).exit_status, 0);
    parsed = base::parse_json(run_command(home.path(), {"status", "--json"}).out);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ((*parsed)["paused"], false);
  }
  EXPECT_EQ(testing::file_mode(folder / "runner.json"), 0600u);
}

TEST(TerminalCommands, ShowLogsAndCancelByPrefixWithAndWithoutAnInstance) {
  testing::TempDir home;
  const fs::path folder = home.path() / ".config/app.teskaron.desktop";
  const std::string a = "abcd1111-0000-4000-8000-000000000001", b = "abcd2222-0000-4000-8000-000000000002";
  std::string done = journal_line(a, "cancelled", 1'800'000'000'000);
  done.replace(done.find(R"("handoff_status":null})"), 22,
               R"("handoff_status":null,"ended_by":"user","final_message":"반쯤 했습니다."})");
  testing::write_file(folder / "activity.jsonl", journal_line(b, "succeeded", 1'800'000'100'000) + done);
  testing::write_file(folder / ("jobs/" + a + ".jsonl"),
                      R"({"at":1800000000000,"event":"started","prompt":"fix it\nall of it","runtime_kind":"claude_code","cwd":"/srv/project"})"
                      "\n"
                      R"({"agent":{"type":"assistant","message":{"content":[{"type":"text","text":"\u001b[31m보는 중\u009b2J\u202eol"},{"type":"tool_use","name":"Bash","input":{"command":"ls"}}]}},"at":1800000001000})"
                      "\n"
                      R"({"at":1800000065000,"ended_by":"user","event":"ended","status":"cancelled"})"
                      "\n"
                      // As stored by another writer: the controls themselves inside a JSON string.
                      "{\"at\":1800000066000,\"event\":\"note\",\"text\":\"\xE2\x80\xAE\xC2\x9B\"}\n");

  // Without an instance, show and logs read the files; cancel needs the instance.
  const auto shown = run_command(home.path(), {"show", "abcd1"});
  ASSERT_EQ(shown.exit_status, 0) << shown.out;
  for (const char* text : {"Job:          abcd1111-0000-4000-8000-000000000001", "cancelled (stopped by the user)",
                           "fix it\n  all of it", "반쯤 했습니다.", "→ Bash {\"command\":\"ls\"}",
                           "ended: cancelled (stopped by the user)"}) {
    EXPECT_NE(shown.out.find(text), std::string::npos) << text << "\n" << shown.out;
  }
  // The agent's escapes, a C1 control and a right-to-left override show as text.
  const auto steers = [](const std::string& text) {
    return text.find('\x1b') != std::string::npos || text.find("\xC2\x9B") != std::string::npos ||
           text.find("\xE2\x80\xAE") != std::string::npos;
  };
  EXPECT_FALSE(steers(shown.out)) << shown.out;
  EXPECT_NE(shown.out.find("보는 중\\u009b2J\\u202eol"), std::string::npos) << shown.out;
  const auto json_text = run_command(home.path(), {"show", a, "--json"}).out;
  EXPECT_FALSE(steers(json_text)) << json_text;
  auto json = base::parse_json(json_text);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ((*json)["prompt"], "fix it\nall of it");
  EXPECT_EQ((*json)["ended_by"], "user");
  EXPECT_EQ((*json)["entries"].size(), 4u);  // started, the text, the call, the end
  const auto logs = run_command(home.path(), {"logs", "abcd1"});
  EXPECT_EQ(logs.exit_status, 0);
  EXPECT_NE(logs.out.find("보는 중"), std::string::npos) << logs.out;
  EXPECT_FALSE(steers(logs.out)) << logs.out;
  // As stored, but for the controls the last line carries, which get JSON's escapes.
  const auto raw = run_command(home.path(), {"logs", "abcd1", "--raw"});
  std::string stored = testing::read_file(folder / ("jobs/" + a + ".jsonl"));
  stored.replace(stored.find("\xE2\x80\xAE\xC2\x9B"), 5, "\\u202e\\u009b");
  EXPECT_EQ(raw.out, stored);
  const auto ambiguous = run_command(home.path(), {"show", "abcd"});
  EXPECT_EQ(ambiguous.exit_status, 1);
  EXPECT_NE(ambiguous.out.find("names more than one job"), std::string::npos);
  EXPECT_NE(ambiguous.out.find(a), std::string::npos);
  EXPECT_NE(ambiguous.out.find(b), std::string::npos);
  const auto unknown = run_command(home.path(), {"logs", "ffff0000"});
  EXPECT_EQ(unknown.exit_status, 1);
  EXPECT_NE(unknown.out.find("no job ffff0000"), std::string::npos) << unknown.out;
  EXPECT_EQ(run_command(home.path(), {"show"}).exit_status, 2);
  EXPECT_EQ(run_command(home.path(), {"cancel", "abcd1"}).exit_status, 3);

  // With an instance: the same answers, and a finished job cannot be cancelled.
  FirstInstance first(home.path());
  ASSERT_TRUE(first.started());
  EXPECT_EQ(run_command(home.path(), {"show", "abcd2"}).exit_status, 0);
  const auto not_running = run_command(home.path(), {"cancel", "abcd1"});
  EXPECT_EQ(not_running.exit_status, 1);
  EXPECT_NE(not_running.out.find("is not running"), std::string::npos) << not_running.out;
  EXPECT_EQ(first.stop(), 0);
}

// The last status the gateway heard for `id`, waiting until it is `status`.
bool gateway_heard(const fakes::FakeGateway& gateway, const std::string& id, const std::string& status) {
  return gateway.wait_events(
      [&](const std::vector<fakes::GatewayEvent>& events) {
        for (auto it = events.rbegin(); it != events.rend(); ++it) {
          auto json = base::parse_json(it->text);
          if (json && json->is_object() && json->value("session_id", "") == id) return json->value("status", "") == status;
        }
        return false;
      },
      std::chrono::seconds(30));
}

// Against a running instance with live jobs from the stand-in gateway: `logs --follow`
// prints the entries as the agent writes them and ends when the job ends; `cancel` ends a
// running job as the window's "중지" does (the gateway hears "cancelled") and refuses one
// that is not running.
TEST(TerminalCommands, FollowAndCancelALiveJob) {
  testing::TempDir home;
  const fs::path folder = home.path() / ".config/app.teskaron.desktop";
  const fs::path bin = home.path() / "bin", work = home.path() / "work";
  fs::create_directories(bin);
  fs::create_directories(work);
  fs::create_symlink(fs::path(std::getenv("TESKARON_FAKES_DIR")) / "claude", bin / "claude");
  testing::write_file(folder / "daemon.json",
                      R"({"install_id":"inst-0","default_workspace_id":"w","tokens":{"w":"tsk_w"}})");
  fakes::FakeGatewayOptions options;
  options.tokens = {"tsk_w"};
  fakes::FakeGateway gateway(options);
  FirstInstance first(home.path(), {"TESKARON_RUNNER_REMOTE=" + gateway.url(), "PATH=" + bin.string() + ":/usr/bin:/bin"});
  ASSERT_TRUE(first.started());
  ASSERT_TRUE(gateway.wait_open("tsk_w", 1, std::chrono::seconds(30)));

  // A job that reports progress every 0.2 s until the test releases it.
  const std::string chatty = "aaaa0001-0000-4000-8000-000000000001";
  ASSERT_TRUE(gateway.send_text("tsk_w", fakes::job_message(chatty, "claude_code", "lease-1", "chatty", work.string())));
  ASSERT_TRUE(gateway_heard(gateway, chatty, "running"));
  int follow_fd = -1;
  const pid_t follower = spawn(home.path(), {"logs", "aaaa0001", "--follow"}, &follow_fd, /*log=*/true);
  ASSERT_GT(follower, 0);
  // Entries the agent writes while the job runs, as they come.
  EXPECT_TRUE(wait_for_texts(follow_fd, {"started", "작업 중"}));
  int status = 0;
  EXPECT_EQ(::waitpid(follower, &status, WNOHANG), 0);  // the job still runs: so does the follower
  testing::write_file(work / ("release-" + chatty), "");
  EXPECT_TRUE(wait_for_texts(follow_fd, {"풀려났습니다.", "ended: succeeded"}));
  ASSERT_EQ(::waitpid(follower, &status, 0), follower);  // ended with the job
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(follow_fd);
  EXPECT_TRUE(gateway_heard(gateway, chatty, "succeeded"));

  // A job that runs until it is stopped, followed while it is cancelled from the terminal.
  const std::string sleeper = "bbbb0002-0000-4000-8000-000000000002";
  ASSERT_TRUE(gateway.send_text("tsk_w", fakes::job_message(sleeper, "claude_code", "lease-2", "sleep", work.string())));
  ASSERT_TRUE(gateway_heard(gateway, sleeper, "running"));
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::error_code ec;
  while (!(fs::file_size(work / ("pid-" + sleeper), ec) > 0 && !ec) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const pid_t agent = static_cast<pid_t>(std::stol(testing::read_file(work / ("pid-" + sleeper))));
  const pid_t follower2 = spawn(home.path(), {"logs", "bbbb0002", "-f"}, &follow_fd, /*log=*/true);
  ASSERT_GT(follower2, 0);
  EXPECT_TRUE(wait_for_text(follow_fd, "started"));
  const auto cancelled = run_command(home.path(), {"cancel", "bbbb"});
  EXPECT_EQ(cancelled.exit_status, 0) << cancelled.out;
  EXPECT_NE(cancelled.out.find("Cancelled job bbbb0002-0000-4000-8000-000000000002"), std::string::npos) << cancelled.out;
  EXPECT_TRUE(gateway_heard(gateway, sleeper, "cancelled"));
  EXPECT_TRUE(wait_for_text(follow_fd, "ended: cancelled (stopped by the user)"));
  ASSERT_EQ(::waitpid(follower2, &status, 0), follower2);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(follow_fd);
  for (int i = 0; i < 500 && ::kill(agent, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(::kill(agent, 0), 0);  // the agent is gone
  EXPECT_EQ(gateway.open_connections("tsk_w"), 1u);  // the connection stays

  // Jobs that are not running: a clear answer and 1, the service told nothing more.
  const std::size_t heard = gateway.events().size();
  for (const std::string& ended : {sleeper, chatty}) {
    const auto again = run_command(home.path(), {"cancel", ended.substr(0, 8)});
    EXPECT_EQ(again.exit_status, 1) << again.out;
    EXPECT_NE(again.out.find("teskaron: job " + ended + " is not running (it "), std::string::npos) << again.out;
  }
  EXPECT_NE(run_command(home.path(), {"cancel", "bbbb"}).out.find("(it cancelled: stopped by the user)"),
            std::string::npos);
  EXPECT_EQ(run_command(home.path(), {"cancel", "cccc0000"}).exit_status, 1);  // no such job
  EXPECT_EQ(gateway.events().size(), heard);
  EXPECT_EQ(first.stop(), 0);
}

TEST(TerminalCommands, PolicyOnTheFileAndThroughTheInstanceAcrossARestartAndADamagedFile) {
  testing::TempDir home;
  const fs::path folder = home.path() / ".config/app.teskaron.desktop";
  const fs::path file = folder / "runner.json";
  fs::create_directories(home.path() / "project");
  // With no instance the file itself changes.
  auto set = run_command(home.path(), {"policy", "max-jobs", "2"});
  EXPECT_EQ(set.exit_status, 0) << set.out;
  EXPECT_NE(set.out.find("Jobs at once:        2\n"), std::string::npos) << set.out;
  EXPECT_NE(set.out.find("Teskaron is not running"), std::string::npos) << set.out;
  EXPECT_EQ(run_command(home.path(), {"policy", "agent", "codex_app", "deny"}).exit_status, 0);
  EXPECT_EQ(testing::file_mode(file), 0600u);
  EXPECT_FALSE(fs::exists(folder / "daemon.json"));  // no instance was started
  // A value that does not parse: the accepted forms, exit 2, nothing changed.
  const std::string kept = testing::read_file(file);
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {"policy", "max-jobs", "zero"}, {"policy", "folders", "somewhere"}, {"policy", "agent", "hermes", "allow"},
           {"policy", "one-job-per-folder"}, {"policy", "allow-folder", (home.path() / "missing").string()},
           {"policy", "frobnicate"}}) {
    const auto refused = run_command(home.path(), bad);
    EXPECT_EQ(refused.exit_status, 2) << bad[1] << "\n" << refused.out;
    EXPECT_NE(refused.out.find("accepted forms:"), std::string::npos) << refused.out;
    EXPECT_EQ(testing::read_file(file), kept);
  }

  testing::write_file(folder / "daemon.json", R"({"install_id":"inst-0"})");
  {
    FirstInstance first(home.path());
    ASSERT_TRUE(first.started());
    // What was set on the file holds in the instance.
    auto json = run_command(home.path(), {"policy", "--json"});
    ASSERT_EQ(json.exit_status, 0) << json.out;
    auto parsed = base::parse_json(json.out);
    ASSERT_TRUE(parsed.ok()) << json.out;
    EXPECT_EQ((*parsed)["max_jobs"], 2);
    EXPECT_EQ((*parsed)["agents"]["codex_app"], false);
    // Through the instance, with a folder relative to where the command runs.
    EXPECT_EQ(run_command(home.path(), {"policy", "one-job-per-folder", "on"}).exit_status, 0);
    auto listed = run_to_end_in(home.path(), home.path(), {"policy", "allow-folder", "project"});
    EXPECT_EQ(listed.exit_status, 0) << listed.out;
    EXPECT_NE(listed.out.find((home.path() / "project").string()), std::string::npos) << listed.out;
    EXPECT_EQ(listed.out.find("Teskaron is not running"), std::string::npos) << listed.out;
    EXPECT_EQ(run_command(home.path(), {"policy", "max-run-minutes", "none"}).exit_status, 0);
    EXPECT_EQ(run_command(home.path(), {"policy", "folders", "elsewhere"}).exit_status, 2);
    const auto status = run_command(home.path(), {"status"});
    EXPECT_NE(status.out.find("Job policy: Codex denied, at most 2 at once, one job per folder"), std::string::npos)
        << status.out;
    parsed = base::parse_json(run_command(home.path(), {"status", "--json"}).out);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ((*parsed)["policy"]["one_job_per_folder"], true);
    EXPECT_EQ((*parsed)["policy"]["listed_folders"][0], (home.path() / "project").string());
    EXPECT_TRUE((*parsed)["policy_problem"].is_null());
    // The pause switch and the policy share the file; neither loses the other.
    EXPECT_EQ(run_command(home.path(), {"pause"}).exit_status, 0);
    EXPECT_EQ(first.stop(), 0);
  }
  {
    FirstInstance again(home.path());
    ASSERT_TRUE(again.started());
    auto parsed = base::parse_json(run_command(home.path(), {"status", "--json"}).out);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ((*parsed)["paused"], true);
    EXPECT_EQ((*parsed)["policy"]["max_jobs"], 2);
    EXPECT_EQ((*parsed)["policy"]["one_job_per_folder"], true);
    EXPECT_EQ(run_command(home.path(), {"policy", "reset"}).exit_status, 0);
    parsed = base::parse_json(run_command(home.path(), {"policy", "--json"}).out);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ((*parsed)["max_jobs"], nullptr);
    EXPECT_EQ(base::parse_json(testing::read_file(file))->value("paused", false), true);
    EXPECT_EQ(again.stop(), 0);
  }

  // A damaged file: refused everywhere, shown as a problem, never written over.
  const std::string damaged = R"({"policy":{"max_jobs":"many"}})";
  testing::write_file(file, damaged);
  auto refused = run_command(home.path(), {"policy", "max-jobs", "3"});
  EXPECT_EQ(refused.exit_status, 1) << refused.out;
  EXPECT_NE(refused.out.find(file.string()), std::string::npos) << refused.out;
  EXPECT_EQ(run_command(home.path(), {"policy"}).exit_status, 1);
  {
    FirstInstance damaged_start(home.path());
    ASSERT_TRUE(damaged_start.started());
    const auto status = run_command(home.path(), {"status"});
    EXPECT_NE(status.out.find("Job policy: cannot be read, so every job is refused"), std::string::npos) << status.out;
    auto parsed = base::parse_json(run_command(home.path(), {"status", "--json"}).out);
    ASSERT_TRUE(parsed.ok());
    EXPECT_TRUE((*parsed)["policy_problem"].is_string());
    EXPECT_EQ(run_command(home.path(), {"policy", "max-jobs", "3"}).exit_status, 1);
    (void)run_command(home.path(), {"resume"});
  }
  EXPECT_EQ(testing::read_file(file), damaged);
}

TEST(SingleInstance, SecondLaunchForwardsAndExitsZero) {
  testing::TempDir home;
  FirstInstance first(home.path());
  ASSERT_TRUE(first.started());

  const auto t0 = std::chrono::steady_clock::now();
  const auto second = run_to_end(home.path(), {});
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
  EXPECT_EQ(second.exit_status, 0);
  std::printf("second launch handed over and ended in %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_TRUE(wait_for_text(first.fd(), "teskaron runner: second launch\n"));

  // A pairing link through a later launch: the tray is rebuilt, the window left alone.
  EXPECT_EQ(run_to_end(home.path(), {"teskaron://pair?code=1"}).exit_status, 0);
  EXPECT_TRUE(wait_for_texts(first.fd(), {"second launch with a pairing link\n",
                                          "teskaron runner: tray: Teskaron Runner"}));
  // A link longer than the instance takes is not handed over, and the launch says why.
  const auto too_long = run_to_end(home.path(), {"teskaron://pair?code=" + std::string(70'000, '1')}, true);
  EXPECT_EQ(too_long.exit_status, 1);
  EXPECT_EQ(too_long.out.rfind("teskaron: the link is too long for the running instance to take (", 0), 0u)
      << too_long.out;
  EXPECT_TRUE(first.running());
  EXPECT_EQ(first.stop(), 0);
  // The socket goes with the instance.
  EXPECT_FALSE(fs::exists(instance_socket(home.path())));
}

TEST(SingleInstance, StaleSocketIsReplaced) {
  testing::TempDir home;
  const fs::path socket = instance_socket(home.path());
  fs::create_directories(socket.parent_path());
  {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // what a crashed instance leaves behind
  }
  FirstInstance first(home.path());
  ASSERT_TRUE(first.started());
  EXPECT_EQ(testing::file_mode(socket), 0600u);
  EXPECT_EQ(run_to_end(home.path(), {"--background"}).exit_status, 0);
  EXPECT_TRUE(wait_for_text(first.fd(), "teskaron runner: second launch"));
  EXPECT_EQ(first.stop(), 0);
}

TEST(SingleInstance, GarbageOnTheSocketIsIgnored) {
  testing::TempDir home;
  FirstInstance first(home.path());
  ASSERT_TRUE(first.started());
  for (const std::string& garbage : {std::string("\x01\x02 not json"), std::string(200000, '{')}) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, instance_socket(home.path()).c_str(), sizeof addr.sun_path - 1);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    (void)!::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::shutdown(fd, SHUT_WR);
    char buf[16];
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 30000), 0);
    EXPECT_LE(::read(fd, buf, sizeof buf), 0);  // closed without an answer
    ::close(fd);
  }
  EXPECT_TRUE(wait_for_text(first.fd(), "ignored an invalid message"));
  // Still serving later launches.
  EXPECT_EQ(run_to_end(home.path(), {}).exit_status, 0);
  EXPECT_TRUE(wait_for_text(first.fd(), "teskaron runner: second launch"));
  EXPECT_TRUE(first.running());
  EXPECT_EQ(first.stop(), 0);
}

TEST(SingleInstance, PairingLinkAtFirstLaunchStartsInTheBackground) {
  testing::TempDir home;
  int fd = -1;
  const pid_t pid = spawn(home.path(), {"teskaron://pair?x=1"}, &fd, /*log=*/true);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(wait_for_text(fd, kStarted));
  // Launch at login is registered, not on, until a pairing.
  EXPECT_FALSE(fs::exists(home.path() / ".config/autostart/app.teskaron.desktop"));
  ::kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  drain(fd);
}

TEST(SingleInstance, SimultaneousLaunchesLeaveOneInstance) {
  testing::TempDir home;
  constexpr int kLaunches = 4;
  std::vector<pid_t> pids;
  std::vector<int> fds;
  for (int i = 0; i < kLaunches; ++i) {
    int fd = -1;
    pids.push_back(spawn(home.path(), {"--headless"}, &fd));
    fds.push_back(fd);
  }
  // All but one hand over and end with 0; the one left keeps running.
  int ended = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<bool> done(kLaunches, false);
  while (ended < kLaunches - 1 && std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < kLaunches; ++i) {
      int status = 0;
      if (!done[i] && ::waitpid(pids[i], &status, WNOHANG) == pids[i]) {
        done[i] = true;
        ++ended;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ended, kLaunches - 1);
  for (int i = 0; i < kLaunches; ++i) {
    if (done[i]) continue;
    ::kill(pids[i], SIGTERM);
    int status = 0;
    ::waitpid(pids[i], &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (const int fd : fds) drain(fd);
}

}  // namespace
}  // namespace app_lib
