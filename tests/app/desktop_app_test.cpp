// The application's lifecycle on the GTK shell, in this process: the real commands answer
// the page through the web view, closing quits or hides by pairing state while the
// loopback API keeps answering, a second launch raises the window and a pairing link
// does not. A screenshot of the page with the real status is saved for a person to see.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "app/application.h"
#include "base/json.h"
#include "fakes/fake_gateway.h"
#include "runner/activity.h"
#include "gtk_shell/gtk_shell.h"
#include "gtk_test_support.h"
#include "support/test_support.h"
#include "xvfb.h"

namespace app_lib {
namespace {

namespace fs = std::filesystem;
using gtk_shell::GtkShell;
using testing::pump_until;
using testing::run_js;
using testing::save_snapshot;
using testing::Snapshot;

constexpr const char* kPaired =
    R"({"install_id":"inst-0","default_workspace_id":"w","tokens":{"w":"tsk_w"},"workspace_names":{"w":"알파 팀"}})";

// One request to the loopback API; the whole answer.
std::string http_get(std::uint16_t port, const std::string& path) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) answer.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return answer;
}

class DesktopAppTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::xvfb();
    gtk_shell::prepare_engine_environment();  // as the program runs the engine
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  DesktopAppTest() { fs::create_directories(home() / ".claude"); }

  fs::path home() const { return dir_.path() / "home"; }
  fs::path config() const { return dir_.path() / "config"; }

  app_ui::ShellEnvironment environment() const {
    app_ui::ShellEnvironment env;
    env.home = home().string();
    env.app_config_dir = config();
    env.autostart = app_ui::AutostartLocation::for_platform(home(), dir_.path() / "xdg", "/usr/bin/teskaron");
    return env;
  }
  AppOptions options(std::vector<std::string> args = {}) {
    AppOptions o;
    o.args = std::move(args);
    o.services.port = 0;  // any free port
    o.services.home = home();
    return o;
  }
  // The window of the host that runs (in this process), mapped on the X server.
  bool mapped() const {
    return hosts_.window() != nullptr && gtk_widget_get_mapped(GTK_WIDGET(hosts_.window()->window()));
  }
  bool loaded() const { return hosts_.window() != nullptr && hosts_.window()->loaded(); }
  gtk_shell::GtkShellOptions shell_options() {
    gtk_shell::GtkShellOptions o;
    o.launch_window_host = hosts_.launcher();
    return o;
  }

  testing::InProcessWindowHosts hosts_;

  testing::TempDir dir_;
  testing::ScopedEnv home_env_{"HOME", (dir_.path() / "home").string()};
};

TEST_F(DesktopAppTest, PageReachesTheRealCommandsAndClosingQuitsWhenUnpaired) {
  GtkShell shell(environment(), shell_options());
  Application app(shell, options());
  bool checked = false;
  shell.post([&] {
    ASSERT_TRUE(pump_until([&] { return mapped() && loaded(); }));
    WebKitWebView* view = hosts_.window()->view();
    auto status = run_js(view, "return await window.teskaron.invoke('daemon_status', {});");
    ASSERT_TRUE(status.ok) << status.value;
    auto parsed = base::parse_json(status.value);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ((*parsed)["running"], true);
    EXPECT_EQ((*parsed)["port"], 8791);
    EXPECT_TRUE((*parsed)["install_id"].is_string());
    EXPECT_EQ((*parsed)["workspaces"], base::Json::array());
    EXPECT_EQ((*parsed)["app_version"], base::kVersion);

    auto unknown = run_js(view, "return await window.teskaron.invoke('no_such_command', {});");
    EXPECT_FALSE(unknown.ok);
    EXPECT_NE(unknown.value.find("no_such_command"), std::string::npos) << unknown.value;
    EXPECT_EQ(unknown.value.rfind("THROWN", 0), std::string::npos) << "the rejection is the error string";

    // A refused argument comes back as the command's own text.
    auto bad = run_js(view,
                      "return await window.teskaron.invoke('daemon_store_folder_credential',"
                      " {connectionKey: 'tsc_x', token: 'nope'});");
    EXPECT_FALSE(bad.ok);
    EXPECT_EQ(bad.value, "유효한 Teskaron 토큰이 아닙니다");

    checked = true;
    gtk_window_close(hosts_.window()->window());  // unpaired: the program ends
  });
  // A watchdog in the loop itself: the close must end the loop long before it fires.
  const guint watchdog = g_timeout_add_seconds(
      60,
      +[](gpointer s) -> gboolean {
        ADD_FAILURE() << "still running after the close";
        static_cast<GtkShell*>(s)->exit(1);
        return G_SOURCE_REMOVE;
      },
      &shell);
  auto code = app.run();
  ASSERT_TRUE(code.ok()) << code.error();
  if (*code != 1) g_source_remove(watchdog);
  EXPECT_TRUE(checked);
  EXPECT_EQ(*code, 0);
}

TEST_F(DesktopAppTest, PairedCloseHidesServesHealthAndSecondLaunchRaisesUnlessPairing) {
  testing::write_file(config() / "daemon.json", kPaired);
  // A desktop that shows tray icons (without one, the close minimises instead).
  testing::StandInTrayHost tray_host(dir_.path());
  ASSERT_EQ(tray_host.error(), "");
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", tray_host.address());
  GtkShell shell(environment(), shell_options());
  Application app(shell, options());
  shell.post([&] {
    ASSERT_TRUE(pump_until([&] { return mapped() && loaded(); }));
    gtk_window_close(hosts_.window()->window());
    ASSERT_TRUE(pump_until([&] { return !mapped(); })) << "the window did not hide";
    ASSERT_NE(app.services()->http(), nullptr);
    const auto port = app.services()->http()->port();
    std::string health;
    // The request is answered on the server's own thread while this loop keeps turning.
    std::thread client([&] { health = http_get(port, "/health"); });
    EXPECT_TRUE(pump_until([&] { return !health.empty(); }));
    client.join();
    EXPECT_EQ(health.rfind("HTTP/1.1 200", 0), 0u) << health;

    app.second_launch(app_ui::Launch{{"teskaron://pair?code=1"}, "/"});
    testing::pump_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(mapped()) << "a pairing link showed the window";

    app.second_launch(app_ui::Launch{{}, "/"});
    EXPECT_TRUE(pump_until([&] { return mapped(); })) << "a second launch did not raise the window";

    // The tray shows the pairing and its quit item ends the program.
    auto* tray = shell.tray();
    ASSERT_NE(tray, nullptr);
    ASSERT_GE(tray->items().size(), 2u);
    EXPECT_EQ(tray->items()[0].text, "Runner · 연결됨");
    EXPECT_EQ(tray->items()[1].text, "알파 팀");
    EXPECT_TRUE(tray->activate("teskaron-quit"));
  });
  auto code = app.run();
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0);
}

// Started in the background (as at login), the window builds no page, so no web content
// process runs for it; a second launch raises the window with a page that shows the
// current state through the real commands.
TEST_F(DesktopAppTest, BackgroundStartBuildsNoPageAndASecondLaunchBringsItUp) {
  testing::write_file(config() / "daemon.json", kPaired);
  testing::StandInTrayHost tray_host(dir_.path());
  ASSERT_EQ(tray_host.error(), "");
  testing::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", tray_host.address());
  gtk_shell::GtkShellOptions background_options = shell_options();
  background_options.window.release_view_after = std::chrono::milliseconds(1000);
  GtkShell shell(environment(), background_options);
  Application app(shell, options({"--background"}));
  shell.post([&] {
    testing::pump_for(std::chrono::milliseconds(1500));  // past the delay
    EXPECT_EQ(hosts_.started(), 0) << "a window was made for a window nobody opened";
    EXPECT_FALSE(mapped());
    EXPECT_TRUE(testing::web_content_processes().empty()) << "a web content process runs for the hidden window";

    app.second_launch(app_ui::Launch{{}, "/"});
    ASSERT_TRUE(pump_until([&] { return mapped() && loaded(); }))
        << "a second launch did not bring the page back";
    WebKitWebView* view = hosts_.window()->view();
    EXPECT_TRUE(pump_until([&] {
      return run_js(view, "return document.querySelectorAll('#workspaces li').length;").value == "1";
    })) << "the page did not show the pairing";
    auto status = run_js(view, "return (await window.teskaron.invoke('daemon_status', {})).workspaces.length;");
    EXPECT_TRUE(status.ok) << status.value;
    EXPECT_EQ(status.value, "1");
    EXPECT_TRUE(shell.tray()->activate("teskaron-quit"));
  });
  auto code = app.run();
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_EQ(*code, 0);
}

// A job from the stand-in gateway, end to end: the runner runs the stand-in agent, the page
// shows the job while it runs and after it ends (told by the program, not by polling), its
// "중지" cancels it through the runner (the gateway hears "cancelled"), and the journal
// keeps it.
TEST_F(DesktopAppTest, AJobFromTheGatewayShowsInThePageAndItsStopButtonCancelsIt) {
  testing::write_file(config() / "daemon.json", kPaired);
  fakes::FakeGatewayOptions gateway_options;
  gateway_options.tokens = {"tsk_w"};
  fakes::FakeGateway gateway(gateway_options);
  testing::ScopedEnv remote("TESKARON_RUNNER_REMOTE", gateway.url());
  const fs::path bin = dir_.path() / "bin", work = dir_.path() / "work";
  fs::create_directories(bin);
  fs::create_directories(work);
  fs::create_symlink(fs::path(std::getenv("TESKARON_FAKES_DIR")) / "claude", bin / "claude");
  testing::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");

  GtkShell shell(environment(), shell_options());
  Application app(shell, options());
  const std::string running_id = "00000000-0000-4000-8000-000000000071";
  const std::string failing_id = "00000000-0000-4000-8000-000000000072";
  bool checked = false;
  shell.post([&] {
    ASSERT_TRUE(pump_until([&] { return mapped() && loaded(); }));
    WebKitWebView* view = hosts_.window()->view();
    ASSERT_TRUE(pump_until([&] { return gateway.open_connections("tsk_w") == 1; }));
    const auto row = [&](const std::string& id, const char* part) {
      return run_js(view, "const li = document.querySelector('#jobs > li[data-session-id=\"" + id +
                              "\"]'); return li ? li.querySelector('" + part + "')?.textContent ?? null : null;")
          .value;
    };

    ASSERT_TRUE(gateway.send_text("tsk_w", fakes::job_message(running_id, "claude_code", "lease-1", "sleep",
                                                              work.string())));
    ASSERT_TRUE(pump_until([&] { return row(running_id, ".job-status") == "\"실행 중\""; })) << row(running_id, ".job-status");
    EXPECT_EQ(row(running_id, ".job-stop"), "\"중지\"");
    EXPECT_EQ(row(running_id, ".job-folder"), base::to_compact(base::Json(work.string())));
    // The stand-in writes its pid in one write after creating the file: wait for the number.
    ASSERT_TRUE(pump_until([&] {
      std::error_code ec;
      return fs::file_size(work / ("pid-" + running_id), ec) > 0 && !ec;
    }));
    const pid_t pid = static_cast<pid_t>(std::stol(testing::read_file(work / ("pid-" + running_id))));

    run_js(view, "document.querySelector('#jobs > li[data-session-id=\"" + running_id + "\"] .job-stop').click();");
    ASSERT_TRUE(pump_until([&] {
      const auto events = gateway.events();
      for (auto it = events.rbegin(); it != events.rend(); ++it) {
        auto json = base::parse_json(it->text);
        if (json && json->value("session_id", "") == running_id) return json->value("status", "") == "cancelled";
      }
      return false;
    }));
    EXPECT_TRUE(pump_until([&] { return ::kill(pid, 0) != 0; }));
    EXPECT_TRUE(pump_until([&] { return row(running_id, ".job-status") == "\"취소됨\""; }));
    EXPECT_EQ(row(running_id, ".job-stop"), "null");
    EXPECT_EQ(gateway.open_connections("tsk_w"), 1u);  // the connection stays

    // A job that fails shows as failed, newest first, with its error.
    ASSERT_TRUE(gateway.send_text("tsk_w", fakes::job_message(failing_id, "claude_code", "lease-2", "is-error",
                                                              work.string())));
    EXPECT_TRUE(pump_until([&] { return row(failing_id, ".job-status") == "\"실패\""; }));
    EXPECT_EQ(run_js(view, "return document.querySelector('#jobs > li').dataset.sessionId;").value,
              base::to_compact(base::Json(failing_id)));

    auto journal = runner::ActivityJournal(config()).read_recent(10);
    ASSERT_EQ(journal.size(), 2u);
    EXPECT_EQ(journal[0].status, "failed");
    EXPECT_EQ(journal[1].status, "cancelled");
    checked = true;
    shell.exit(0);
  });
  auto code = app.run();
  ASSERT_TRUE(code.ok()) << code.error();
  EXPECT_TRUE(checked);
}

// The page with a real status, saved as <build>/tests/app/window.png.
TEST_F(DesktopAppTest, ScreenshotOfTheSettingsPage) {
  testing::write_file(config() / "daemon.json", kPaired);
  GtkShell shell(environment(), shell_options());
  Application app(shell, options());
  const char* dir = std::getenv("TESKARON_TEST_BIN_DIR");
  const fs::path out = fs::path(dir ? dir : ".") / "window.png";
  shell.post([&] {
    ASSERT_TRUE(pump_until([&] { return mapped() && loaded(); }));
    WebKitWebView* view = hosts_.window()->view();
    EXPECT_TRUE(pump_until([&] {
      return run_js(view, "return document.querySelectorAll('#workspaces li').length;").value == "1" &&
             run_js(view, "return document.querySelectorAll('#client-list li').length;").value == "3";
    }));
    EXPECT_EQ(run_js(view, "await document.fonts.ready; return document.fonts.check('16px \"Noto Sans CJK KR\"', '기기 상태');").value,
              "true");
    const Snapshot shot = save_snapshot(view, out);
    ASSERT_TRUE(shot.taken);
    EXPECT_TRUE(shot.saved);
    shell.exit(0);
  });
  auto code = app.run();
  ASSERT_TRUE(code.ok()) << code.error();
  ASSERT_TRUE(fs::exists(out));
  EXPECT_GT(fs::file_size(out), 10000u);
  std::printf("screenshot: %s\n", out.c_str());
}

}  // namespace
}  // namespace app_lib
