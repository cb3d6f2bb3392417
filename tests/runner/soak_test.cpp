// A bounded soak on the loopback interface: a gateway that drops connections at random
// moments, 200 times over three credentials, while jobs run. Afterwards threads and
// descriptors are back at their baseline, no child is left, and every job that started
// ended with a terminal event or was cancelled and released.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <random>
#include <set>
#include <thread>

#include "base/json.h"
#include "fakes/fake_gateway.h"
#include "runner/runner.h"
#include "support/test_support.h"

namespace app_lib::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testing::wait_until;

TEST(RunnerSoak, RandomDropsLeaveNothingBehind) {
  ::signal(SIGPIPE, SIG_IGN);
  testing::TempDir dir;
  const fs::path bin = dir.path() / "bin", work = dir.path() / "work", home = dir.path() / "home";
  fs::create_directories(bin);
  fs::create_directories(work);
  fs::create_directories(home);
  fs::create_symlink(fs::path(std::getenv("TESKARON_FAKES_DIR")) / "claude", bin / "claude");
  agent_sessions::AgentEnvironment env;
  env.path = bin.string();
  env.home = home.string();
  env.fixed_dirs = {};
  env.applications_dir = (dir.path() / "Applications").string();

  const int threads_before = testing::baseline_thread_count();
  const int fds_before = testing::open_fd_count();
  std::set<std::string> started_ids;
  std::vector<fakes::GatewayEvent> events;
  {
    auto sessions = std::make_shared<agent_sessions::SessionRegistry>(env);
    auto daemon = std::make_shared<daemon::Daemon>(dir.path() / "daemon.json", daemon::StoredConfig{});
    {
      auto guard = daemon->lock();
      guard.config().tokens["w"] = "tok_w";
      guard.config().folder_tokens["tsc_aaaaaaaaaaaa"] = "tok_a";
      guard.config().folder_tokens["tsc_bbbbbbbbbbbb"] = "tok_b";
    }
    fakes::FakeGatewayOptions gateway_options;
    gateway_options.tokens = {"tok_w", "tok_a", "tok_b"};
    fakes::FakeGateway gateway(gateway_options);
    std::atomic<int> next_job{0};
    const std::string work_dir = work.string();
    // Every new connection gets a job at once: a short one or one that runs until it is
    // cancelled.
    gateway.on_open([&gateway, &next_job, work_dir](const std::string& token) {
      const int n = next_job.fetch_add(1);
      char id[40];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
      gateway.send_text(token, fakes::job_message(id, "claude_code", "lease", n % 2 ? "sleep" : "success", work_dir));
    });

    RunnerOptions options;
    options.delays = {.supervisor_interval = 50ms, .reconnect = 20ms, .invalid_url = 50ms, .poll = 100ms};
    options.handoff.desktop_dir = dir.path() / "no-desktop";
    const std::string url = gateway.url();
    options.env = [url](const std::string& name) -> std::optional<std::string> {
      if (name == "TESKARON_RUNNER_REMOTE") return url;
      return std::nullopt;
    };
    auto runner = start(daemon, sessions, options);
    ASSERT_TRUE(gateway.wait_open_total(3, 30s));

    std::mt19937 random(12345);
    const std::vector<std::string> tokens = {"tok_w", "tok_a", "tok_b"};
    int drops = 0;
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    while (drops < 200 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 120)(random)));
      if (gateway.drop(tokens[random() % tokens.size()])) ++drops;
    }
    EXPECT_EQ(drops, 200);
    // The runner is still serving every credential.
    EXPECT_TRUE(gateway.wait_open_total(3, 30s));

    const auto t0 = std::chrono::steady_clock::now();
    runner->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    runner.reset();
    // Every thread of the sessions ends (the registry's own count).
    EXPECT_TRUE(wait_until([&] { return sessions->running_threads() == 0; }));

    for (const auto& entry : fs::directory_iterator(work)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("prompt-")) started_ids.insert(name.substr(7));
    }
    EXPECT_GT(started_ids.size(), 20u);
    for (const auto& id : started_ids) {
      EXPECT_FALSE(agent_sessions::agent_session_snapshot(*sessions, id).ok()) << id << " was not released";
    }
    events = gateway.events();
  }
  // Every session that started reported a terminal status, or its agent was stopped.
  std::set<std::string> terminal;
  for (const auto& e : events) {
    const auto json = base::parse_json(e.text);
    ASSERT_TRUE(json);
    const std::string status = json->value("status", "");
    if (status == "succeeded" || status == "failed" || status == "cancelled") terminal.insert(json->value("session_id", ""));
  }
  std::size_t cancelled = 0;
  for (const auto& id : started_ids) {
    if (terminal.contains(id)) continue;
    ++cancelled;
    // Its child ended: the sleeping stand-in wrote its pid, which is gone now.
    const fs::path pid_file = work / ("pid-" + id);
    if (fs::exists(pid_file)) {
      const pid_t pid = static_cast<pid_t>(std::stol(testing::read_file(pid_file)));
      EXPECT_TRUE(wait_until([&] { return ::kill(pid, 0) != 0; })) << id;
    }
  }
  EXPECT_GT(terminal.size(), 0u);
  EXPECT_GT(cancelled, 0u);

  siginfo_t info{};
  EXPECT_TRUE(wait_until([&] { return ::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) == -1 && errno == ECHILD; }));
  EXPECT_TRUE(wait_until([&] { return testing::thread_count() == threads_before; }))
      << testing::thread_count() << " threads, " << threads_before << " before";
  EXPECT_TRUE(wait_until([&] { return testing::open_fd_count() == fds_before; }))
      << testing::open_fd_count() << " descriptors, " << fds_before << " before";
}

}  // namespace
}  // namespace app_lib::runner
