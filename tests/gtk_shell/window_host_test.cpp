// The window in its own process (teskaron-window), as the program runs it: no process
// before the first show; the page's commands reach the program and their answers come
// back; hidden long enough the process ends with its web content process and is reaped;
// shown again a new one serves the page; one that dies while shown is reported and
// replaced; and the shell's stop ends it (killing one that does not end by itself) within
// two seconds and leaves no process behind.
#include <gtest/gtest.h>
#include <poll.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/platform.h"
#include "base/subprocess.h"
#include "gtk_shell/gtk_shell.h"
#include "gtk_test_support.h"
#include "support/test_support.h"
#include "xvfb.h"

namespace app_lib {
namespace {

using namespace std::chrono_literals;
using gtk_shell::GtkShell;
using gtk_shell::GtkShellOptions;
using testing::pump_until;
using testing::run_js_in_host;

// The live processes below this one that run `program`.
std::vector<pid_t> processes_of(const std::string& program) {
  std::vector<pid_t> out;
  for (const auto& [pid, name] : testing::live_descendants()) {
    if (name == program) out.push_back(pid);
  }
  return out;
}

// Whether `pid` has gone altogether (reaped: no zombie left either).
bool reaped(pid_t pid) {
  struct stat st;
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) != 0;
}

class WindowHostProcessTest : public ::testing::Test {
 protected:
  static constexpr std::chrono::milliseconds kRelease{1500};

  static void SetUpTestSuite() {
    testing::xvfb();
    gtk_shell::prepare_engine_environment();  // as the program runs the engine
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK cannot open " << testing::xvfb().display();
  }

  // The built window host, with the test-only evaluation switched on; or `program` with
  // the same arguments.
  static GtkShellOptions options(std::filesystem::path program = TESKARON_WINDOW_HOST) {
    GtkShellOptions o;
    o.window.release_view_after = kRelease;
    o.launch_window_host = [program](const gtk_shell::WindowHostOptions& host) {
      auto with_eval = host;
      with_eval.test_eval = true;
      return gtk_shell::spawn_window_host(program, with_eval);
    };
    return o;
  }

  // daemon_status answers a status record; the page shows its install id.
  static app_ui::ShellHandlers commands(std::vector<std::string>* seen) {
    app_ui::ShellHandlers h;
    h.invoke_command = [seen](const std::string& name, const std::string&, app_ui::CommandReply reply) {
      seen->push_back(name);
      if (name == "daemon_status") {
        reply(testing::fake_daemon_status());
      } else {
        reply(base::fail("알 수 없는 명령입니다: " + name));
      }
    };
    return h;
  }

  // The page is there and its commands go through the program and back: the status the
  // program answered shows in the page, and a call made now brings back its value.
  void expect_working_page() {
    EXPECT_TRUE(pump_until(
        [&] {
          return run_js_in_host(shell_, "return document.getElementById('install-id').textContent;").value ==
                 R"("6a1f")";
        },
        60s))
        << "the page did not show the program's answer";
    const auto device = run_js_in_host(shell_, "return (await window.teskaron.invoke('daemon_status', {})).device_name;");
    EXPECT_TRUE(device.ok) << device.value;
    EXPECT_EQ(device.value, R"("작업용 노트북")");
    const auto refused = run_js_in_host(shell_, "return await window.teskaron.invoke('nope', {});");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, "알 수 없는 명령입니다: nope");
  }

  // The one window host running below this process.
  pid_t host_pid() {
    std::vector<pid_t> hosts;
    EXPECT_TRUE(pump_until([&] { return (hosts = processes_of("teskaron-window")).size() == 1; }))
        << hosts.size() << " window hosts run";
    return hosts.empty() ? -1 : hosts.front();
  }

  GtkShell shell_{testing::test_environment(), options()};
};

TEST_F(WindowHostProcessTest, HiddenLongEnoughTheHostEndsAndShowingAgainStartsANewOne) {
  std::vector<std::string> seen;
  std::vector<std::string> infos, warnings;
  base::LogCapture capture([&](base::LogLevel level, std::string_view target, std::string_view message) {
    if (target != gtk_shell::kLogTarget) return;
    (level == base::LogLevel::warn ? warnings : infos).emplace_back(message);
  });
  app_ui::ShellHandlers handlers = commands(&seen);
  handlers.setup = [&]() -> base::Status {
    pump_until([] { return false; }, 300ms);
    EXPECT_TRUE(processes_of("teskaron-window").empty()) << "a window process before the window was shown";
    EXPECT_TRUE(shell_.has_window("main"));

    EXPECT_TRUE(shell_.show_window("main").ok());
    const pid_t first = host_pid();
    // It starts with the user's environment, without the engine settings this process
    // made (it makes them again for itself; a browser it opens gets none of them).
    std::string environment = testing::read_file("/proc/" + std::to_string(first) + "/environ");
    std::replace(environment.begin(), environment.end(), '\0', '\n');
    environment.insert(0, "\n");
    EXPECT_FALSE(base::withheld_from_children().empty()) << "the test's environment chose every engine variable itself";
    for (const auto& name : base::withheld_from_children()) {
      EXPECT_EQ(environment.find("\n" + name + "="), std::string::npos) << name << " reached the window's process";
    }
    EXPECT_NE(environment.find("\nDISPLAY="), std::string::npos) << environment;
    expect_working_page();
    EXPECT_TRUE(shell_.window_visible());
    const auto web = testing::web_content_processes();
    EXPECT_FALSE(web.empty()) << "no web content process under the window's";

    EXPECT_TRUE(shell_.hide_window("main").ok());
    EXPECT_TRUE(pump_until([&] { return !shell_.window_visible(); }));
    pump_until([] { return false; }, 300ms);
    EXPECT_TRUE(shell_.window_host_running()) << "ended before its time";
    EXPECT_TRUE(pump_until([&] { return !shell_.window_host_running(); }, kRelease + 30s)) << "the host stayed";
    EXPECT_TRUE(pump_until([&] { return reaped(first); }, 5s)) << "the host was not reaped";
    for (pid_t pid : web) {
      EXPECT_TRUE(pump_until([&] { return !testing::process_running(pid); }, 10s))
          << "web content process " << pid << " outlived the window's";
    }
    EXPECT_TRUE(shell_.has_window("main")) << "the window is gone for the program";
    int ended = 0;
    for (const auto& m : infos) ended += m.find("hidden window's process ended") != std::string::npos;
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(warnings.empty()) << warnings.front();
    // Events while there is no page go nowhere.
    shell_.send_page_event("activity", base::OrderedJson::object());

    seen.clear();
    EXPECT_TRUE(shell_.show_window("main").ok());
    const pid_t second = host_pid();
    EXPECT_NE(second, first);
    expect_working_page();
    EXPECT_FALSE(seen.empty()) << "the new page did not read the state through the commands";
    shell_.exit(0);
    return base::Status{};
  };
  auto r = shell_.run(std::move(handlers));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 0);
}

// On a desktop without a tray host closing the window minimises it: minimised for the
// delay, it lets go of its page as a hidden one does (its process ends, with the web
// content process), and restoring it builds the page again, whose commands work.
TEST_F(WindowHostProcessTest, MinimisedLongEnoughTheHostEndsAndRestoringBringsThePageBack) {
  std::vector<std::string> seen;
  std::vector<std::string> infos, warnings;
  base::LogCapture capture([&](base::LogLevel level, std::string_view target, std::string_view message) {
    if (target != gtk_shell::kLogTarget) return;
    (level == base::LogLevel::warn ? warnings : infos).emplace_back(message);
  });
  app_ui::ShellHandlers handlers = commands(&seen);
  handlers.setup = [&]() -> base::Status {
    EXPECT_TRUE(shell_.show_window("main").ok());
    const pid_t first = host_pid();
    expect_working_page();
    const auto web = testing::web_content_processes();

    EXPECT_TRUE(shell_.minimize_window("main").ok());
    EXPECT_TRUE(pump_until([&] { return shell_.window_minimized(); }));
    pump_until([] { return false; }, 300ms);
    EXPECT_TRUE(shell_.window_host_running()) << "ended before its time";
    EXPECT_TRUE(pump_until([&] { return !shell_.window_host_running(); }, kRelease + 30s)) << "the host stayed";
    EXPECT_TRUE(pump_until([&] { return reaped(first); }, 5s)) << "the host was not reaped";
    for (pid_t pid : web) {
      EXPECT_TRUE(pump_until([&] { return !testing::process_running(pid); }, 10s))
          << "web content process " << pid << " outlived the window's";
    }
    EXPECT_FALSE(shell_.window_minimized());
    EXPECT_FALSE(shell_.window_visible());
    int ended = 0;
    for (const auto& m : infos) ended += m.find("minimised window's process ended") != std::string::npos;
    EXPECT_EQ(ended, 1);
    EXPECT_TRUE(warnings.empty()) << warnings.front();

    // Restored as show_main_window does: out of the minimised state, shown, focused.
    seen.clear();
    EXPECT_TRUE(shell_.unminimize_window("main").ok());
    EXPECT_TRUE(shell_.show_window("main").ok());
    EXPECT_TRUE(shell_.focus_window("main").ok());
    const pid_t second = host_pid();
    EXPECT_NE(second, first);
    expect_working_page();
    EXPECT_FALSE(seen.empty()) << "the new page did not read the state through the commands";
    EXPECT_TRUE(shell_.window_visible());
    EXPECT_FALSE(shell_.window_minimized());
    shell_.exit(0);
    return base::Status{};
  };
  auto r = shell_.run(std::move(handlers));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 0);
}

TEST_F(WindowHostProcessTest, AHostThatDiesWhileShownIsReportedAndTheNextShowStartsANewOne) {
  std::vector<std::string> seen;
  std::vector<std::string> warnings;
  base::LogCapture capture([&](base::LogLevel level, std::string_view target, std::string_view message) {
    if (target == gtk_shell::kLogTarget && level == base::LogLevel::warn) warnings.emplace_back(message);
  });
  app_ui::ShellHandlers handlers = commands(&seen);
  handlers.setup = [&]() -> base::Status {
    EXPECT_TRUE(shell_.show_window("main").ok());
    const pid_t first = host_pid();
    expect_working_page();
    ::kill(first, SIGKILL);
    EXPECT_TRUE(pump_until([&] { return !shell_.window_host_running(); }));
    EXPECT_TRUE(pump_until([&] { return reaped(first); }, 5s)) << "the host was not reaped";
    EXPECT_FALSE(shell_.window_visible());
    EXPECT_EQ(warnings.size(), 1u);
    const std::string said = warnings.empty() ? "" : warnings[0];
    EXPECT_NE(said.find("while the window was shown"), std::string::npos) << said;
    EXPECT_NE(said.find("signal: 9"), std::string::npos) << said;
    // A command answered after its host went goes nowhere.
    shell_.send_page_event("activity", base::OrderedJson::object());
    EXPECT_TRUE(shell_.hide_window("main").ok());

    EXPECT_TRUE(shell_.focus_window("main").ok()) << "raising the window starts it again";
    EXPECT_NE(host_pid(), first);
    expect_working_page();
    shell_.exit(0);
    return base::Status{};
  };
  auto r = shell_.run(std::move(handlers));
  ASSERT_TRUE(r.ok()) << r.error();
}

TEST_F(WindowHostProcessTest, StoppingWithTheWindowShownEndsItsProcessesWithinTwoSeconds) {
  std::vector<std::string> seen;
  std::vector<pid_t> started;
  std::chrono::steady_clock::time_point asked;
  app_ui::ShellHandlers handlers = commands(&seen);
  handlers.setup = [&]() -> base::Status {
    EXPECT_TRUE(shell_.show_window("main").ok());
    started.push_back(host_pid());
    expect_working_page();
    for (pid_t pid : testing::web_content_processes()) started.push_back(pid);
    asked = std::chrono::steady_clock::now();
    shell_.exit(0);
    return base::Status{};
  };
  auto r = shell_.run(std::move(handlers));
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_LT(took, 2s) << "the stop took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  ASSERT_FALSE(started.empty());
  EXPECT_TRUE(reaped(started.front())) << "the host was left behind";
  for (pid_t pid : started) {
    EXPECT_TRUE(pump_until([&] { return !testing::process_running(pid); }, 10s)) << "process " << pid << " outlived the stop";
  }
}

// A host that neither answers nor ends when its input closes is killed at the end of the
// grace period; one that fails at once is reported and the window counts as hidden.
class FakeWindowHostTest : public WindowHostProcessTest {
 protected:
  static std::filesystem::path script(const testing::TempDir& dir, const std::string& name, const std::string& body) {
    const auto path = dir.path() / name;
    testing::write_file(path, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
};

TEST_F(FakeWindowHostTest, AHostThatIgnoresTheStopIsKilledWithinTheGracePeriod) {
  testing::TempDir dir;
  GtkShell shell(testing::test_environment(), options(script(dir, "stuck", "trap '' TERM; exec sleep 60")));
  std::chrono::steady_clock::time_point asked;
  pid_t stuck = -1;
  app_ui::ShellHandlers handlers;
  handlers.setup = [&]() -> base::Status {
    EXPECT_TRUE(shell.show_window("main").ok());
    EXPECT_TRUE(pump_until([&] { return processes_of("sleep").size() == 1; }));
    if (!processes_of("sleep").empty()) stuck = processes_of("sleep").front();
    asked = std::chrono::steady_clock::now();
    shell.exit(0);
    return base::Status{};
  };
  auto r = shell.run(std::move(handlers));
  const auto took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_GE(took, 900ms) << "killed without its grace period";
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(reaped(stuck)) << "the host was left behind";
}

// The host's process is watched through a descriptor that becomes readable when it ends
// (where the system has one), and a host that closed its output is reaped once its
// process has ended.
TEST_F(FakeWindowHostTest, AnEndedHostIsWatchedAndReapedWhenItsProcessEnds) {
  testing::TempDir dir;
  const auto program = script(dir, "closing", "exec 1>&-; read line; exit 0");
  {
    auto started = gtk_shell::spawn_window_host(program, gtk_shell::WindowHostOptions{});
    ASSERT_TRUE(started) << started.error();
    const int fd = started->process->exit_fd();
    if (base::portable_platform_path()) {
      EXPECT_EQ(fd, -1);
    } else {
      ASSERT_GE(fd, 0);
      pollfd running{fd, POLLIN, 0};
      EXPECT_EQ(::poll(&running, 1, 0), 0) << "readable while the host runs";
      ASSERT_TRUE(started->to_host.write_all("go\n"));
      pollfd ended{fd, POLLIN, 0};
      EXPECT_EQ(::poll(&ended, 1, 60'000), 1) << "not readable once the host ended";
    }
    EXPECT_TRUE(started->process->stop(60s).success());
  }

  GtkShell shell(testing::test_environment(), options(program));
  std::vector<std::string> records;
  base::LogCapture capture([&](base::LogLevel, std::string_view target, std::string_view message) {
    if (target == gtk_shell::kLogTarget) records.emplace_back(message);
  });
  app_ui::ShellHandlers handlers;
  handlers.setup = [&]() -> base::Status {
    EXPECT_TRUE(shell.show_window("main").ok());
    // Its output closed at once; its process ends when its input closes with the channel.
    EXPECT_TRUE(pump_until([&] { return !shell.window_host_running(); }));
    EXPECT_TRUE(pump_until([&] { return processes_of("closing").empty(); }));
    shell.exit(0);
    return base::Status{};
  };
  auto r = shell.run(std::move(handlers));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_NE(std::find(records.begin(), records.end(), "teskaron runner: the hidden window's process ended"),
            records.end());
}

TEST_F(FakeWindowHostTest, AHostThatFailsAtOnceIsReportedAndTheWindowCountsAsHidden) {
  testing::TempDir dir;
  GtkShell shell(testing::test_environment(), options(script(dir, "failing", "exit 3")));
  std::vector<std::string> warnings;
  base::LogCapture capture([&](base::LogLevel level, std::string_view target, std::string_view message) {
    if (target == gtk_shell::kLogTarget && level == base::LogLevel::warn) warnings.emplace_back(message);
  });
  app_ui::ShellHandlers handlers;
  handlers.setup = [&]() -> base::Status {
    for (int i = 0; i < 2; ++i) {
      EXPECT_TRUE(shell.show_window("main").ok());
      EXPECT_TRUE(pump_until([&] { return !shell.window_host_running() && warnings.size() == std::size_t(i + 1); }));
      EXPECT_FALSE(shell.window_visible());
    }
    EXPECT_FALSE(warnings.empty());
    const std::string said = warnings.empty() ? "" : warnings[0];
    EXPECT_NE(said.find("exit status: 3"), std::string::npos) << said;
    EXPECT_TRUE(processes_of("failing").empty());
    shell.exit(0);
    return base::Status{};
  };
  auto r = shell.run(std::move(handlers));
  ASSERT_TRUE(r.ok()) << r.error();
}

}  // namespace
}  // namespace app_lib
