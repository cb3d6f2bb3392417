// The runner menu, the background switch and the tray refresh, on the recording shell.
#include <gtest/gtest.h>

#include "fakes/recording_shell.h"
#include "app_ui/tray.h"
#include "base/log.h"
#include "support/test_support.h"

namespace app_lib::app_ui {
namespace {

namespace fs = std::filesystem;

// Pins down the runner menu's texts and order, the decision to start in the background, and the
// shell calls that hide the window and bring it back. The menu and the start decision are checked
// as tables of inputs and results. The TrayTest cases drive a RecordingShell and compare its call
// list and state after a stored token changes or a menu item is chosen. Where the event loop
// matters, work is posted before run and ends it with an exit code. The helper below shortens menu
// items for a failure message.
std::vector<std::string> texts(const std::vector<MenuItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.kind == MenuItem::Kind::separator ? "---" : i.text);
  return out;
}

TEST(RunnerMenu, TextsByWorkspaceCountAndNames) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> tokens;
    std::map<std::string, std::string> names;
    std::optional<std::string> default_id;
    std::optional<std::string> detail;  // nothing: no detail item
  };
  // The detail counts tokens, not names. With three tokens and default w2 it shows that name,
  // Alpha, plus 3 - 1 = 2 others. One token with a name shows the name alone, and no stored name
  // at all leaves the bare count. The last row shows that a name is used even when its id has no
  // token.
  const Case cases[] = {
      {"no workspace", {}, {}, std::nullopt, std::nullopt},
      {"one named", {{"w1", "tsk_a"}}, {{"w1", "Alpha"}}, "w1", "Alpha"},
      {"three with a named default",
       {{"w1", "tsk_a"}, {"w2", "tsk_b"}, {"w3", "tsk_c"}},
       {{"w1", "Beta"}, {"w2", "Alpha"}, {"w3", "Gamma"}},
       "w2",
       "Alpha 외 2개 워크스페이스"},
      {"two without names", {{"w1", "tsk_a"}, {"w2", "tsk_b"}}, {}, "w1", "2개 워크스페이스"},
      // The default's name was never stored: another stored name, never the id.
      {"default without a stored name",
       {{"w1", "tsk_a"}, {"w2", "tsk_b"}},
       {{"w2", "Second"}},
       "w1",
       "Second 외 1개 워크스페이스"},
      {"no default, first name in map order",
       {{"w1", "tsk_a"}, {"w2", "tsk_b"}},
       {{"w2", "Zed"}, {"w1", "Bee"}},
       std::nullopt,
       "Bee 외 1개 워크스페이스"},
      {"one workspace, name stored for another id", {{"w1", "tsk_a"}}, {{"old", "Old"}}, "w1", "Old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    daemon::StoredConfig config;
    config.tokens = c.tokens;
    config.workspace_names = c.names;
    config.default_workspace_id = c.default_id;
    const auto menu = runner_menu(config);
    // A single token is enough to count as connected; names and the default id have no say in it.
    const bool paired = !c.tokens.empty();
    EXPECT_EQ(menu.tooltip, paired ? "Teskaron Runner · 연결됨" : "Teskaron Runner · 연결 대기 중");
    std::vector<MenuItem> expected = {
        {MenuItem::Kind::text, "teskaron-runner-status", paired ? "Runner · 연결됨" : "Runner · 연결 대기 중", false}};
    // The detail item goes between the status and the separator, so its absence shifts the later
    // items up by one.
    if (c.detail) expected.push_back({MenuItem::Kind::text, "teskaron-runner-detail", *c.detail, false});
    expected.push_back({MenuItem::Kind::separator, "", "", true});
    expected.push_back({MenuItem::Kind::text, "teskaron-open", "Teskaron 열기", true});
    expected.push_back({MenuItem::Kind::text, "teskaron-quit", "Teskaron 종료", true});
    EXPECT_EQ(menu.items, expected) << ::testing::PrintToString(texts(menu.items));
  }
}

TEST(Background, StartDecision) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> urls;
    bool background;
  };
  const Case cases[] = {
      {{}, {}, false},
      {{"--background"}, {}, true},
      {{"--headless", "--background"}, {}, true},
      {{"--background=1"}, {}, false},
      {{"x--background"}, {}, false},
      {{}, {"teskaron://pair"}, true},
      {{}, {"teskaron://pair?x"}, true},
      {{}, {"teskaron://pair?"}, true},
      {{}, {"teskaron://pairing"}, false},
      {{}, {"teskaron://pair/"}, false},
      {{}, {"teskaron://open"}, false},
      {{}, {"TESKARON://pair"}, false},
      {{}, {"teskaron://open", "teskaron://pair?a=b"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " " + ::testing::PrintToString(c.urls));
    EXPECT_EQ(should_start_in_background(c.args, c.urls), c.background);
  }
}

// GoogleTest builds a new fixture for each test, so the temporary folder and the config stored in
// it are not shared between tests.
class TrayTest : public ::testing::Test {
 protected:
  ShellEnvironment environment() {
    ShellEnvironment env;
    env.home = dir_.path().string();
    env.app_config_dir = dir_.path() / "config";
    env.autostart = AutostartLocation::for_platform(dir_.path(), dir_.path() / "xdg", "/usr/bin/teskaron");
    return env;
  }
  // Loads the daemon from the same config folder that environment() reports and stores the given
  // tokens there. The guard is released on return, so a test can lock the daemon again. A failed
  // persist is reported with EXPECT because ASSERT cannot be used in a function that returns a
  // value.
  std::shared_ptr<daemon::Daemon> daemon_with(std::map<std::string, std::string> tokens) {
    auto d = daemon::Daemon::load(dir_.path() / "config");
    auto guard = d->lock();
    guard.config().tokens = std::move(tokens);
    EXPECT_TRUE(guard.persist().ok());
    return d;
  }
  testing::TempDir dir_;
};

TEST_F(TrayTest, InstallRefreshAndMenuEvents) {
  RecordingShell shell(environment());
  auto d = daemon_with({});
  // Before installation a refresh finds no icon and does nothing.
  refresh_runner_tray(shell, *d);
  EXPECT_TRUE(shell.calls().empty());

  ASSERT_TRUE(install_runner_tray(shell, *d).ok());
  auto tray = shell.tray_state();
  ASSERT_TRUE(tray);
  EXPECT_EQ(tray->id, "teskaron-runner");
  EXPECT_TRUE(tray->menu_on_left_click);
  EXPECT_TRUE(tray->use_default_window_icon);
  // With no workspace there is no detail item, which leaves status, separator, open and quit.
  EXPECT_EQ(tray->menu.size(), 4u);
  EXPECT_EQ(tray->tooltip, "Teskaron Runner · 연결 대기 중");

  // A stored credential shows at once, whatever the gateway does.
  {
    // The guard lives in its own block, so the lock is released before the same daemon is passed
    // to the refresh.
    auto guard = d->lock();
    guard.config().tokens["w"] = "tsk_w";
    ASSERT_TRUE(guard.persist().ok());
  }
  // Drops the calls recorded during installation, so the list compared below holds those of the
  // refresh alone.
  shell.clear_calls();
  refresh_runner_tray(shell, *d);
  // A refresh changes the existing icon with two calls, the menu first and then the tooltip, and
  // does not install it anew.
  EXPECT_EQ(shell.calls(), (std::vector<std::string>{"set_tray_menu teskaron-runner",
                                                     "set_tray_tooltip teskaron-runner Teskaron Runner · 연결됨"}));
  EXPECT_EQ(shell.tray_state()->menu.front().text, "Runner · 연결됨");
  // The new token has no stored name, so the detail falls back to the count; it sits at index 1,
  // right after the status.
  EXPECT_EQ(shell.tray_state()->menu[1].text, "1개 워크스페이스");

  // A second icon with the same id is refused.
  EXPECT_FALSE(install_runner_tray(shell, *d).ok());
}

TEST_F(TrayTest, RefreshFailureIsRecordedAndTooltipStillReplaced) {
  RecordingShell shell(environment());
  auto d = daemon_with({});
  ASSERT_TRUE(install_runner_tray(shell, *d).ok());
  std::vector<std::string> records;
  // Keeps warnings alone, joined as target|message, so that one comparison covers both parts.
  base::LogCapture capture([&](base::LogLevel level, std::string_view target, std::string_view message) {
    if (level == base::LogLevel::warn) records.push_back(std::string(target) + "|" + std::string(message));
  });
  // Set after the installation, which has to succeed first: its menu is the one that must survive
  // the failed replacement.
  shell.fail_set_tray_menu(true);
  {
    auto guard = d->lock();
    guard.config().tokens["w"] = "tsk_w";
    ASSERT_TRUE(guard.persist().ok());
  }
  refresh_runner_tray(shell, *d);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0], "app_lib::app_ui|teskaron runner: failed to refresh tray menu: menu refused");
  EXPECT_EQ(shell.tray_state()->menu.front().text, "Runner · 연결 대기 중");  // previous menu kept
  EXPECT_EQ(shell.tray_state()->tooltip, "Teskaron Runner · 연결됨");
}

TEST_F(TrayTest, BackgroundAndForegroundCallOrder) {
  RecordingShell shell(environment());
  // The closure runs once run() below turns the loop, so the checks inside it happen on the loop
  // and not at this point.
  shell.post([&] {
    enter_background(shell);
    EXPECT_FALSE(shell.window_visible());
    EXPECT_FALSE(shell.dock_visible());
    EXPECT_EQ(shell.activation_policy(), ActivationPolicy::accessory);
    EXPECT_EQ(shell.calls(), (std::vector<std::string>{"hide_window main", "set_dock_visible false",
                                                       "set_activation_policy accessory"}));
    shell.clear_calls();
    // Minimized on purpose, so that unminimizing has a visible effect. This call adds no entry to
    // the recorded list, as the comparison below shows.
    shell.minimize_window();
    show_main_window(shell);
    // The way back reverses the order of enter_background: policy, dock, then window. Focus comes
    // last, when the window is already restored and shown.
    EXPECT_EQ(shell.calls(), (std::vector<std::string>{"set_activation_policy regular", "set_dock_visible true",
                                                       "unminimize_window main", "show_window main",
                                                       "focus_window main"}));
    EXPECT_TRUE(shell.window_visible());
    EXPECT_FALSE(shell.window_minimized());
    EXPECT_TRUE(shell.window_focused());
    // Idempotent, and shell failures are ignored.
    shell.fail_window_calls(true);
    show_main_window(shell);
    enter_background(shell);
    shell.exit(3);
  });
  auto code = shell.run({});
  ASSERT_TRUE(code.ok());
  // The 3 comes from the last statement of the closure, so it also proves that the failing window
  // calls did not cut the closure short.
  EXPECT_EQ(*code, 3);
}

TEST_F(TrayTest, MenuOpenBringsTheWindowBackAndQuitExits) {
  RecordingShell shell(environment());
  auto d = daemon_with({{"w", "tsk_w"}});
  ShellHandlers handlers;
  // Installing the tray in setup means it must run before the posted closures, which choose items
  // from that tray's menu.
  handlers.setup = [&] { return install_runner_tray(shell, *d); };
  shell.post([&] {
    enter_background(shell);
    shell.minimize_window();
    shell.user_choose_menu_item("teskaron-runner-status");  // disabled: nothing
    EXPECT_FALSE(shell.window_visible());
    // The window is both hidden and minimized and the dock icon is gone, so this one item has to
    // undo all of it.
    shell.user_choose_menu_item("teskaron-open");
    EXPECT_TRUE(shell.window_visible());
    EXPECT_TRUE(shell.dock_visible());
    EXPECT_FALSE(shell.window_minimized());
    EXPECT_TRUE(shell.window_focused());
    EXPECT_EQ(shell.activation_policy(), ActivationPolicy::regular);
    shell.user_choose_menu_item("teskaron-quit");
  });
  // Queued behind the closure that chooses quit, so it is reached if quit fails to stop the loop.
  // Its exit(1) then ends the run, so the test fails instead of hanging.
  shell.post([&] {
    ADD_FAILURE() << "the loop went on after quit";
    shell.exit(1);
  });
  auto code = shell.run(std::move(handlers));
  ASSERT_TRUE(code.ok());
  EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace app_lib::app_ui
