// The application's lifecycle on the recording shell: the start-up decision, closing
// the window, re-activation, later launches, deep links, the follow-ups of a pairing and the commands.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "app/application.h"
#include "fakes/recording_shell.h"
#include "app_ui/tray.h"
#include "support/test_support.h"

namespace app_lib {
namespace {

namespace fs = std::filesystem;
using app_ui::RecordingShell;

// Drives the application against a recording shell and checks what a user would meet: window,
// tray, dock, files under a temporary home, and the exit code. A test that reaches the event loop
// builds the shell, then the application, queues its steps with post and calls run, which goes
// through start-up before the first step and blocks until something ends the loop. Steps run in
// order and share the shell's state, so a later one builds on what an earlier one left. Pairing
// decides what closing means: unpaired it ends the program, paired it hides or minimises the
// window.
constexpr const char* kPaired = R"({"install_id":"inst-0","default_workspace_id":"w","tokens":{"w":"tsk_w"}})";

// Gives each test its own home, config and autostart folders under one temporary directory. A test
// starts unpaired unless it calls paired() before it runs the application.
class LifecycleTest : public ::testing::Test {
 protected:
  // home_env_ is built from dir_, so dir_ has to stay declared first: members are initialised in
  // declaration order, whatever order this list has.
  LifecycleTest() : home_env_("HOME", (dir_.path() / "home").string()) {
    fs::create_directories(home() / ".claude");
  }
  fs::path home() const { return dir_.path() / "home"; }
  fs::path config() const { return dir_.path() / "config"; }
  // Has to agree with the xdg root handed over in environment(), or the checks for launch at login
  // would look at the wrong file.
  fs::path autostart_file() const { return dir_.path() / "xdg/autostart/app.teskaron.desktop"; }
  fs::path skill() const { return home() / ".claude/skills/teskaron-connect/SKILL.md"; }

  app_ui::ShellEnvironment environment() const {
    app_ui::ShellEnvironment env;
    env.home = home().string();
    env.app_config_dir = config();
    // The program path given here comes back in the Exec line of the autostart file, which the
    // credential test compares literally.
    env.autostart = app_ui::AutostartLocation::for_platform(home(), dir_.path() / "xdg", "/opt/teskaron/teskaron");
    return env;
  }
  // Stores one token for workspace w, which is also the default. It has to be on disk before run,
  // because start-up already acts on it, for example by writing the skill file.
  void paired() { testing::write_file(config() / "daemon.json", kPaired); }

  AppOptions options(std::vector<std::string> args = {}) {
    AppOptions o;
    o.args = std::move(args);
    o.services.port = 0;  // any free port
    return o;
  }

  testing::TempDir dir_;
  // Points HOME at the same folder as ShellEnvironment::home, so code that takes its home from
  // either one ends up in the temporary directory.
  testing::ScopedEnv home_env_;
  // A paired device's runner connects at once: keep it on the loopback interface.
  testing::ScopedEnv runner_env_{"TESKARON_RUNNER_REMOTE", "ws://127.0.0.1:9/runner"};
};

TEST_F(LifecycleTest, FreshInstallShowsTheWindowAndClosingQuits) {
  RecordingShell shell(environment());
  Application app(shell, options());
  shell.post([&] {
    // The list is compared whole, so an extra call or a changed order fails as well: the tray
    // comes first, then policy and dock, and the window is unminimised before it is shown and
    // focused.
    EXPECT_EQ(shell.calls(),
              (std::vector<std::string>{"create_tray teskaron-runner", "set_activation_policy regular",
                                        "set_dock_visible true", "unminimize_window main", "show_window main",
                                        "focus_window main"}));
    EXPECT_TRUE(shell.window_visible());
    EXPECT_EQ(shell.tray_state()->tooltip, "Teskaron Runner · 연결 대기 중");
    shell.user_close_window("main");
  });
  // Reached only if closing the window did not end the loop; without it such a failure would leave
  // run blocked for good.
  shell.post([&] {
    ADD_FAILURE() << "still running after the window closed";
    shell.exit(1);
  });
  const auto code = app.run();
  ASSERT_TRUE(code.ok()) << code.error();
  // Tells the two ways out apart: closing the window gives 0, the fallback task gives 1.
  EXPECT_EQ(*code, 0);
  EXPECT_FALSE(shell.window_exists());
  // Launch at login is registered, not switched on; an unpaired device gets no skills.
  EXPECT_FALSE(fs::exists(autostart_file()));
  EXPECT_FALSE(fs::exists(skill()));
  // The config file is there although nothing was paired, so its existence alone does not mean a
  // paired device.
  EXPECT_TRUE(fs::exists(config() / "daemon.json"));
}

TEST_F(LifecycleTest, PairedCloseHidesAndReactivationShows) {
  paired();
  RecordingShell shell(environment());
  Application app(shell, options());
  shell.post([&] {
    EXPECT_TRUE(shell.window_visible());
    // Drops the start-up calls, so that the list below holds just what the close caused.
    shell.clear_calls();
    shell.user_close_window("main");
    EXPECT_TRUE(shell.window_exists());
    EXPECT_FALSE(shell.window_visible());
    EXPECT_FALSE(shell.dock_visible());
    EXPECT_EQ(shell.activation_policy(), app_ui::ActivationPolicy::accessory);
    EXPECT_EQ(shell.calls(), (std::vector<std::string>{"hide_window main", "set_dock_visible false",
                                                       "set_activation_policy accessory"}));
    EXPECT_FALSE(shell.exit_code().has_value());
  });
  shell.post([&] {
    // Minimises the window that the first task left hidden, so that re-activation has both states
    // to undo, and the dock icon to bring back.
    shell.minimize_window();
    shell.user_reopen();
    EXPECT_TRUE(shell.window_visible());
    EXPECT_FALSE(shell.window_minimized());
    EXPECT_TRUE(shell.window_focused());
    EXPECT_TRUE(shell.dock_visible());
    // A paired program outlives its window, so this test leaves through the tray's quit item.
    shell.user_choose_menu_item("teskaron-quit");
  });
  const auto code = app.run();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(fs::exists(skill()));  // written at start-up for a paired device
}

// A desktop that shows no tray icons: hiding would leave no way back, so the window is
// minimised and stays in the task list; the program keeps running.
TEST_F(LifecycleTest, PairedCloseWithoutATrayHostMinimisesInstead) {
  paired();
  RecordingShell shell(environment());
  // Set before run, so that the application finds no tray host from start-up on.
  shell.set_tray_host_present(false);
  Application app(shell, options());
  shell.post([&] {
    shell.clear_calls();
    shell.user_close_window("main");
    EXPECT_TRUE(shell.window_exists());
    // Minimised still counts as visible here; what must not happen is the hide_window call of the
    // case with a tray, and the exact list below rules it out together with any dock or policy
    // change.
    EXPECT_TRUE(shell.window_visible());
    EXPECT_TRUE(shell.window_minimized());
    EXPECT_EQ(shell.calls(), (std::vector<std::string>{"minimize_window main"}));
    EXPECT_FALSE(shell.exit_code().has_value());
  });
  shell.post([&] {
    shell.user_reopen();
    EXPECT_FALSE(shell.window_minimized());
    EXPECT_TRUE(shell.window_focused());
    shell.user_choose_menu_item("teskaron-quit");
  });
  const auto code = app.run();
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 0);
}

TEST_F(LifecycleTest, StartUpWindowDecision) {
  struct Case {
    std::vector<std::string> args;
    bool shown;
  };
  const Case cases[] = {
      {{}, true},
      {{"--background"}, false},
      {{"teskaron://pair?x"}, false},
      {{"teskaron://pair"}, false},
      {{"teskaron://pairing"}, true},
      {{"--headless"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A new shell and application for each case, as window state and the exit request would
    // otherwise carry over; the folders of the fixture are shared, which works because no case
    // pairs.
    RecordingShell shell(environment());
    Application app(shell, options(c.args));
    shell.post([&] {
      EXPECT_EQ(shell.window_visible(), c.shown);
      EXPECT_EQ(shell.dock_visible(), c.shown);
      // Window, dock and policy have to move together: shown means regular with a dock icon,
      // hidden means accessory without one.
      EXPECT_EQ(shell.activation_policy(),
                c.shown ? app_ui::ActivationPolicy::regular : app_ui::ActivationPolicy::accessory);
      shell.exit(0);
    });
    ASSERT_TRUE(app.run().ok());
  }
}

TEST_F(LifecycleTest, LaterLaunchesAndDeepLinks) {
  RecordingShell shell(environment());
  // Started in the background, so the window is hidden at first and a visible one later can only
  // come from the launches and links below.
  Application app(shell, options({"--background"}));
  shell.post([&] {
    EXPECT_FALSE(shell.window_visible());
    // A later launch with a pairing link leaves the window alone; the tray is rebuilt.
    shell.clear_calls();
    app.second_launch({{"teskaron://pair?code=1"}, "/"});
    EXPECT_FALSE(shell.window_visible());
    // These two calls, menu and tooltip, are one tray refresh; the checks further down count them
    // and do not list them again.
    EXPECT_EQ(shell.calls(), (std::vector<std::string>{"set_tray_menu teskaron-runner",
                                                       "set_tray_tooltip teskaron-runner Teskaron Runner · 연결 대기 중"}));
    // A pairing link opened while running: the tray again, no window.
    shell.clear_calls();
    app.deep_links({"teskaron://pair"});
    EXPECT_FALSE(shell.window_visible());
    EXPECT_EQ(shell.calls().size(), 2u);
    // The same through the platform's own URL delivery.
    shell.clear_calls();
    shell.user_open_urls({"teskaron://pair?code=2"});
    EXPECT_EQ(shell.calls().size(), 2u);
    // Other links do nothing.
    shell.clear_calls();
    app.deep_links({"teskaron://pairing", "https://example.com"});
    shell.user_open_urls({"teskaron://open"});
    // One check covers both routes, the direct call and the shell's URL delivery: neither may
    // touch the tray or the window.
    EXPECT_TRUE(shell.calls().empty());
    // A plain later launch brings the window to the front.
    app.second_launch({{}, "/home"});
    EXPECT_TRUE(shell.window_visible());
    EXPECT_TRUE(shell.window_focused());
    shell.exit(0);
  });
  ASSERT_TRUE(app.run().ok());
}

TEST_F(LifecycleTest, TakenPortStillStarts) {
  // Holds a port for the length of the test. sin_port stays 0, so the system picks a free one at
  // bind, and getsockname then reads back which one it was.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);

  RecordingShell shell(environment());
  auto o = options();
  // The socket address keeps the port in network byte order, so it is converted before it goes
  // into the options.
  o.services.port = ntohs(addr.sin_port);
  Application app(shell, std::move(o));
  shell.post([&] {
    EXPECT_TRUE(shell.window_visible());
    // services() exists even so, but its http() is null; code that uses the server has to check
    // for that, as the browser pairing test does.
    EXPECT_EQ(app.services()->http(), nullptr);
    EXPECT_TRUE(shell.tray_state().has_value());
    // The commands still work; the status still names the fixed port.
    shell.exit(0);
    // The exit is requested before the ASSERT, because a failed one returns from the lambda at
    // once and would skip an exit placed after it. The command is still answered within this task.
    const auto status = shell.user_invoke("daemon_status", "{}");
    ASSERT_TRUE(status.ok());
    EXPECT_EQ((*status)["port"], 8791);
    EXPECT_EQ((*status)["running"], true);
  });
  ASSERT_TRUE(app.run().ok());
  ::close(fd);
}

// No block queues a task: start-up has to fail before the loop matters, and run then returns an
// error in place of an exit code. Each block breaks one thing, in order the tray, the config
// folder and the autostart file.
TEST_F(LifecycleTest, SetupFailuresAreFatal) {
  {
    RecordingShell shell(environment());
    shell.fail_create_tray(true);
    Application app(shell, options());
    const auto code = app.run();
    ASSERT_FALSE(code.ok());
    EXPECT_EQ(code.error(), "tray: tray icon refused");
  }
  {
    auto env = environment();
    env.app_config_dir.clear();
    RecordingShell shell(env);
    Application app(shell, options());
    const auto code = app.run();
    ASSERT_FALSE(code.ok());
    EXPECT_EQ(code.error(), "app config dir");
  }
  {
    auto env = environment();
    // Launch at login is registered during start-up even when it is not switched on, so a missing
    // file path already counts as a set-up failure.
    env.autostart.file.clear();
    RecordingShell shell(env);
    Application app(shell, options());
    EXPECT_FALSE(app.run().ok());
  }
}

TEST_F(LifecycleTest, CommandsReachTheTrayAndLaunchAtLogin) {
  RecordingShell shell(environment());
  Application app(shell, options());
  shell.post([&] {
    const auto stored = shell.user_invoke(
        "daemon_store_credential",
        R"({"workspaceId":"w","workspaceName":"Alpha","token":"tsk_w","deviceName":"Mac","makeDefault":true})");
    ASSERT_TRUE(stored.ok()) << stored.error();
    EXPECT_TRUE(fs::exists(autostart_file()));
    // The search text includes the line break, so the flag has to be the last thing on the line.
    // It makes a launch at login start without a window.
    EXPECT_NE(testing::read_file(autostart_file()).find("Exec=/opt/teskaron/teskaron --background\n"),
              std::string::npos);
    EXPECT_EQ(shell.tray_state()->tooltip, "Teskaron Runner · 연결됨");
    // The workspace name stands in the second menu entry; a new entry above it would shift this
    // index and the one in the browser pairing test.
    EXPECT_EQ(shell.tray_state()->menu[1].text, "Alpha");
    EXPECT_TRUE(fs::exists(skill()));

    // This was the only credential, so removing it takes everything back that storing it set up:
    // the autostart file, the tooltip and the skill file.
    ASSERT_TRUE(shell.user_invoke("daemon_remove_credential", R"({"workspaceId":"w"})").ok());
    EXPECT_FALSE(fs::exists(autostart_file()));
    EXPECT_EQ(shell.tray_state()->tooltip, "Teskaron Runner · 연결 대기 중");
    EXPECT_FALSE(fs::exists(skill()));

    // Now unpaired: closing quits.
    shell.user_close_window("main");
  });
  // Ends the loop if an assertion above left the task early.
  shell.post([&] { shell.exit(1); });
  const auto code = app.run();
  ASSERT_TRUE(code.ok());
  // The spare task would give 1, so 0 shows that the close itself ended the program.
  EXPECT_EQ(*code, 0);
}

TEST_F(LifecycleTest, AgentCommandsRunTheAgentOperationsOnThePool) {
  RecordingShell shell(environment());
  Application app(shell, options());
  shell.post([&] {
    // Requested first, so that an ASSERT that fails below and leaves the lambda cannot keep the
    // loop running.
    shell.exit(0);
    // The connection's own refusal comes back through the pool.
    EXPECT_EQ(shell.user_invoke("connect_agent_mcp", R"({"client":"hermes"})").error(), "지원하지 않는 에이전트입니다.");
    const auto clients = shell.user_invoke("detect_agent_clients", "{}");
    ASSERT_TRUE(clients.ok()) << clients.error();
    EXPECT_TRUE((*clients)["hermes_profiles"].is_array());
  });
  ASSERT_TRUE(app.run().ok());
}

// Sends one request to 127.0.0.1:port and returns the whole answer.
std::string http_exchange(std::uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Nothing has been sent yet at this point, so the caller's check of the status line fails when
  // the connection does.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "";
  }
  (void)!::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The 30 seconds apply to each wait, not to the whole exchange. On a timeout or error the loop
    // stops and the caller gets what has arrived so far.
    if (::poll(&p, 1, 30000) <= 0) break;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero means that the server closed the connection, which is how the end of the answer is
    // recognised. A request therefore has to ask for "Connection: close", or the last wait runs
    // into the timeout.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST_F(LifecycleTest, BrowserPairingSwitchesLaunchAtLoginOnAndRefreshesTheTray) {
  RecordingShell shell(environment());
  Application app(shell, options({"teskaron://pair?x"}));
  std::thread browser;
  std::string answer;
  shell.post([&] {
    // Guards the port() call below, since http() is null when the server could not be opened.
    // Exiting with 1 ends the loop without starting the thread.
    if (!app.services()->http()) {
      ADD_FAILURE() << "no loopback server";
      return shell.exit(1);
    }
    // Copied into the thread, because this local is gone once the task returns, which happens
    // while the request may still be running. The shell and the answer belong to the test body and
    // are captured by reference.
    const auto port = app.services()->http()->port();
    // The request runs on a server thread; its follow-ups call into the shell from there.
    browser = std::thread([&, port] {
      // Kept in a variable because Content-Length is taken from its size, so the text can change
      // without a count to correct.
      const std::string body =
          R"({"workspace_id":"0b3c2a5e-7d7f-4b8c-9a59-1f2e3d4c5b6a","workspace_name":"Alpha","token":"tsk_abc","device_name":"Mac"})";
      answer = http_exchange(port, "POST /pair HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                       "\r\nOrigin: http://localhost:3000\r\nContent-Type: application/json\r\n"
                                       "Connection: close\r\nContent-Length: " +
                                       std::to_string(body.size()) + "\r\n\r\n" + body);
      // Called from the browser thread after the whole answer has arrived, so the pairing is
      // answered before the loop ends.
      shell.exit(0);
    });
  });
  ASSERT_TRUE(app.run().ok());
  // The join makes the thread's write to answer visible here, so it has to come before the checks
  // below.
  browser.join();
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200")) << answer;
  EXPECT_TRUE(fs::exists(autostart_file()));
  EXPECT_EQ(shell.tray_state()->tooltip, "Teskaron Runner · 연결됨");
  EXPECT_EQ(shell.tray_state()->menu[1].text, "Alpha");
  EXPECT_FALSE(shell.window_visible());  // the pairing link started it in the background
}

}  // namespace
}  // namespace app_lib

namespace app_lib {
namespace {

// A job's notification and its "자세히": the window comes up at that job, also for a page
// that loads only then. Without a display (notifications off) nothing is sent.
TEST_F(LifecycleTest, AJobsNotificationOpensTheWindowAtTheJobAndHeadlessSendsNothing) {
  for (const bool desktop : {true, false}) {
    SCOPED_TRACE(desktop ? "desktop" : "headless");
    RecordingShell shell(environment());
    auto o = options({"--background"});
    // The one difference between the two runs: with it off, the same failed job must send nothing.
    o.desktop = desktop;
    // Short, so that the wait of 300 ms in the headless run spans fifteen intervals and a
    // notification that was merely delayed would still show up.
    o.notification_interval = std::chrono::milliseconds(20);
    Application app(shell, std::move(o));
    shell.post([&] {
      runner::JobActivity job;
      job.session_id = "s-1";
      job.label = "workspace:w";
      job.runtime_kind = "claude_code";
      job.cwd = "/home/me/project";
      job.status = "running";
      job.started_at = std::chrono::system_clock::now();
      app.services()->activity()->put_job(job);
      job.status = "failed";
      job.error = "claude가 끝났습니다 (exit_1)";
      // Gives a fixed duration, whatever the clock says: three seconds after the start, which the
      // body shows as "3초".
      job.ended_at = job.started_at + std::chrono::seconds(3);
      app.services()->activity()->put_job(job);
      if (!desktop) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_TRUE(shell.notifications().empty());
        return shell.exit(0);
      }
      ASSERT_TRUE(testing::eventually([&] { return shell.notifications().size() == 1; }));
      const auto n = shell.notifications()[0];
      EXPECT_EQ(n.title, "작업이 실패했습니다");
      EXPECT_EQ(n.body, "/home/me/project · Claude Code · 3초\nclaude가 끝났습니다 (exit_1)");
      // The notification alone leaves the window hidden; it takes the action to bring it up.
      EXPECT_FALSE(shell.window_visible());
      n.on_action("show_job");
      // The checks go into a further task, so that work which the action hands to the loop gets
      // its turn before them.
      shell.post([&] {
        EXPECT_TRUE(shell.window_visible());
        const auto events = shell.page_events();
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.back().name, "focus_job");
        EXPECT_EQ(events.back().detail["session_id"], "s-1");
        shell.exit(0);
        // A page that loads now is told once.
        const auto first = shell.user_invoke("runner_activity", "{}");
        ASSERT_TRUE(first.ok());
        // The first activity request carries the job to focus and uses it up, so the second has no
        // such key. Otherwise a page that asks repeatedly would jump back to the job each time.
        EXPECT_EQ((*first)["focus_job"], "s-1");
        const auto again = shell.user_invoke("runner_activity", "{}");
        ASSERT_TRUE(again.ok());
        EXPECT_FALSE(again->contains("focus_job"));
      });
    });
    ASSERT_TRUE(app.run().ok());
  }
}

// The problems only a desktop has: no tray host (checked at start and at each close), and a
// browser that could not be started, with the address to copy.
TEST_F(LifecycleTest, NoTrayHostAndABrowserThatDidNotStartAreProblemsOfTheDesktop) {
  // Paired, so that the close below keeps the program running and its problem list can still be
  // read.
  paired();
  RecordingShell shell(environment());
  shell.set_tray_host_present(false);
  auto o = options();
  o.desktop = true;
  Application app(shell, std::move(o));
  shell.post([&] {
    const auto& problems = app.services()->problems();
    EXPECT_TRUE(problems->has(base::problem::kNoTrayHost));
    // The host appears after start-up, but the problem stays until the next close, which looks
    // again and clears it.
    shell.set_tray_host_present(true);
    shell.user_close_window("main");
    EXPECT_FALSE(problems->has(base::problem::kNoTrayHost));

    shell.window_opened_address("https://app.teskaron.app", "Operation not supported");
    auto now = problems->snapshot();
    // Exactly one entry: the tray problem is gone, and the index below needs the list not to be
    // empty.
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].code, base::problem::kBrowserNotStarted);
    EXPECT_EQ(now[0].message, "브라우저를 열지 못했습니다: Operation not supported");
    ASSERT_TRUE(now[0].action);
    EXPECT_EQ(now[0].action->label, "주소 복사");
    EXPECT_EQ(now[0].action->value, "https://app.teskaron.app");
    // The page gets it with the activity.
    const auto page = shell.user_invoke("runner_activity", "{}");
    ASSERT_TRUE(page.ok());
    EXPECT_EQ((*page)["problems"][0]["code"], "browser_not_started");
    shell.window_opened_address("https://app.teskaron.app", "");
    EXPECT_TRUE(problems->snapshot().empty());
    shell.exit(0);
  });
  ASSERT_TRUE(app.run().ok());
}

}  // namespace
}  // namespace app_lib
