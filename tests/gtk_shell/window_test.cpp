// The GTK shell with a real window, web view and tray under a private X server: the
// window's title and size, the page's bridge to the commands and its refusals, closing,
// the tray menu, the blocking pool, and a screenshot of the page for a person to look at.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include "base/log.h"
#include "base/service_settings.h"
#include "base/subprocess.h"
#include "base/task_group.h"
#include "gtk_shell/gtk_shell.h"
#include "gtk_test_support.h"
#include "support/test_support.h"
#include "xvfb.h"

namespace app_lib {
namespace {

using gtk_shell::GtkShell;
using gtk_shell::GtkShellOptions;
using testing::JsOutcome;
using testing::pump_until;
using testing::run_js;
using testing::save_snapshot;
using testing::Snapshot;

class GtkShellTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::xvfb();
    gtk_shell::prepare_engine_environment();  // as the program runs the engine
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK cannot open " << testing::xvfb().display();
  }

  GtkShellTest() : shell_(testing::test_environment(), options()) {}
  // A window that lets go of its page after being hidden for `release_after`.
  explicit GtkShellTest(std::chrono::milliseconds release_after)
      : shell_(testing::test_environment(), options(release_after)) {}

  GtkShellOptions options(std::optional<std::chrono::milliseconds> release_after = std::nullopt) {
    GtkShellOptions o;
    o.launch_window_host = hosts_.launcher();
    if (release_after) o.window.release_view_after = *release_after;
    return o;
  }

  // Whether the window runs with its page loaded.
  bool loaded() const { return hosts_.window() != nullptr && hosts_.window()->loaded(); }

  // Runs `body` on the main thread with the window shown and its page loaded, then ends
  // the loop. Returns run's outcome.
  base::Result<int> with_window(app_ui::ShellHandlers handlers, const std::function<void()>& body) {
    handlers.setup = [this, body] {
      EXPECT_TRUE(shell_.show_window("main").ok());
      EXPECT_TRUE(pump_until([this] { return loaded(); })) << "the page did not load";
      if (loaded()) body();
      shell_.exit(0);
      return base::Status{};
    };
    return shell_.run(std::move(handlers));
  }

  // A command table standing in for the program's: daemon_status answers a status
  // record, bad_token fails, everything else is unknown.
  app_ui::ShellHandlers fake_commands(std::vector<std::string>* seen = nullptr) {
    app_ui::ShellHandlers h;
    h.invoke_command = [seen, replies = &replies_](const std::string& name, const std::string& args,
                                                   app_ui::CommandReply reply) {
      if (seen) seen->push_back(name + " " + args);
      if (name == "daemon_status") {
        reply(testing::fake_daemon_status());
      } else if (name == "runner_activity") {
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        const auto job = [&](const char* id, const char* status, const char* runtime, const char* cwd,
                             base::OrderedJson ended, base::OrderedJson error) {
          return base::OrderedJson{{"session_id", id},       {"label", "알파 팀"},
                                   {"runtime_kind", runtime}, {"cwd", cwd},
                                   {"prompt", "실패하는 테스트를 고치고 무엇을 바꿨는지 알려 주세요"},
                                   {"status", status},        {"started_at", now - 754'000},
                                   {"ended_at", ended},       {"error", error},
                                   {"error_code", nullptr},   {"handoff_status", nullptr}};
        };
        base::OrderedJson activity;
        activity["paused"] = false;
        activity["connections"] = base::OrderedJson::array(
            {base::OrderedJson{{"label", "알파 팀"}, {"state", "connected"}, {"since", now - 3'600'000},
                               {"next_attempt", nullptr}, {"last_error", nullptr}}});
        activity["jobs"] = base::OrderedJson::array(
            {job("s-2", "running", "claude_code", "/home/me/projects/site", nullptr, nullptr),
             job("s-1", "failed", "codex_app", "/home/me/projects/api", now - 700'000, "codex가 코드 1로 끝났습니다")});
        reply(activity);
      } else if (name == "bad_token") {
        reply(base::fail("유효한 Teskaron 토큰이 아닙니다"));
      } else if (name == "from_thread") {
        (void)replies->spawn("test reply", [reply] { reply(base::OrderedJson("answered from another thread")); });
      } else {
        reply(base::fail("알 수 없는 명령입니다: " + name));
      }
    };
    return h;
  }

  // The settings page asks for the status, the agent clients and the activity as it opens.
  static void forget_page_start(std::vector<std::string>& seen) {
    EXPECT_TRUE(pump_until([&] { return seen.size() >= 3; }));
    seen.clear();
  }

  std::vector<std::string> opened_;  // addresses sent to the browser
  // The window hosts, in this process (before the shell, which stops them as it goes).
  testing::InProcessWindowHosts hosts_{[this](const std::string& uri) { opened_.push_back(uri); }};
  GtkShell shell_;
  // Answers given from threads of their own; joined before the shell they answer goes.
  base::TaskGroup replies_{"window test"};
};

TEST_F(GtkShellTest, WindowHasItsTitleSizeAndLabelAndShowsTheEmbeddedPage) {
  auto r = with_window({}, [&] {
    GtkWindow* w = hosts_.window()->window();
    EXPECT_STREQ(gtk_window_get_title(w), "Teskaron");
    EXPECT_STREQ(gtk_widget_get_name(GTK_WIDGET(w)), "main");
    ASSERT_TRUE(pump_until([&] {
      GtkAllocation a;
      gtk_widget_get_allocation(GTK_WIDGET(w), &a);
      return a.width == 1440 && a.height == 900;
    })) << "the window never reached 1440 x 900";
    EXPECT_TRUE(gtk_widget_get_mapped(GTK_WIDGET(w)));
    // The minimum size holds against a smaller request.
    gtk_window_resize(w, 400, 300);
    testing::pump_for(std::chrono::milliseconds(300));
    int width = 0, height = 0;
    gtk_window_get_size(w, &width, &height);
    EXPECT_GE(width, 900);
    EXPECT_GE(height, 600);

    EXPECT_STREQ(webkit_web_view_get_uri(hosts_.window()->view()), "teskaron-app://app/index.html");
    const JsOutcome page = run_js(hosts_.window()->view(),
                                  "return [document.title, document.querySelector('h2').textContent];");
    EXPECT_TRUE(page.ok);
    EXPECT_EQ(page.value, R"(["Teskaron","기기 상태"])");
  });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 0);
}

TEST_F(GtkShellTest, InvokeReachesTheCommandsAndBringsBackValuesAndErrorStrings) {
  std::vector<std::string> seen;
  auto r = with_window(fake_commands(&seen), [&] {
    WebKitWebView* view = hosts_.window()->view();
    forget_page_start(seen);
    // Members arrive in the command's own order.
    JsOutcome status = run_js(view, "return JSON.stringify(await window.teskaron.invoke('daemon_status', {}));");
    ASSERT_TRUE(status.ok) << status.value;
    EXPECT_EQ(status.value, R"("{\"running\":true,\"port\":8791,\"device_name\":\"작업용 노트북\",\"install_id\":\"6a1f\"}")");

    // The rejection value is the command's error string itself.
    JsOutcome failed = run_js(view, "return await window.teskaron.invoke('bad_token', {token: 'x'});");
    EXPECT_FALSE(failed.ok);
    EXPECT_EQ(failed.value, "유효한 Teskaron 토큰이 아닙니다");

    // An answer sent from another thread (as the blocking pool does) reaches the page.
    JsOutcome threaded = run_js(view, "return await window.teskaron.invoke('from_thread');");
    EXPECT_TRUE(threaded.ok) << threaded.value;
    EXPECT_EQ(threaded.value, R"("answered from another thread")");

    JsOutcome unknown = run_js(view, "return await window.teskaron.invoke('no_such_command', {});");
    EXPECT_FALSE(unknown.ok);
    EXPECT_EQ(unknown.value, "알 수 없는 명령입니다: no_such_command");
  });
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], "daemon_status {}");
  EXPECT_EQ(seen[1], R"(bad_token {"token":"x"})");
}

TEST_F(GtkShellTest, FacilitiesOutsideThePermittedSetAndForgedMessagesAreRefused) {
  std::vector<std::string> seen;
  auto r = with_window(fake_commands(&seen), [&] {
    WebKitWebView* view = hosts_.window()->view();
    forget_page_start(seen);
    struct Case {
      const char* call;
      const char* error;
    } cases[] = {
        {"window.teskaron.invoke('autostart.enable', {})", "창에서 사용할 수 없는 기능입니다: autostart.enable"},
        {"window.teskaron.invoke('deep_link.get_current', {})",
         "창에서 사용할 수 없는 기능입니다: deep_link.get_current"},
        {"window.teskaron.invoke('shell.open', {path: '/bin/sh'})", "창에서 사용할 수 없는 기능입니다: shell.open"},
        {"window.teskaron.invoke('updater.check', {})",
         "Linux에서는 앱 안에서 업데이트하지 않습니다. 패키지로 업데이트하세요: updater.check"},
        {"window.teskaron.invoke('daemon_status', [1, 2])", "명령의 인자는 JSON 객체여야 합니다"},
        {"window.teskaron.invoke(42)", "명령 이름은 문자열이어야 합니다"},
        // Straight to the message handler, without the nonce of the injected script.
        {"window.webkit.messageHandlers.teskaron.postMessage("
         "JSON.stringify({name: 'daemon_status', args: {}})).then(t => { const a = JSON.parse(t);"
         " if ('error' in a) throw a.error; return a.ok; })",
         "이 페이지에서는 명령을 호출할 수 없습니다"},
    };
    for (const auto& c : cases) {
      JsOutcome out = run_js(view, std::string("return await ") + c.call + ";");
      EXPECT_FALSE(out.ok) << c.call;
      EXPECT_EQ(out.value, c.error) << c.call;
    }
    // The bridge cannot be replaced by the page.
    JsOutcome replaced = run_js(view, "try { window.teskaron = 1; } catch (e) {} return typeof window.teskaron.invoke;");
    EXPECT_EQ(replaced.value, R"("function")");
  });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(seen.empty()) << "a refused call reached the command table: " << seen.front();
}

TEST_F(GtkShellTest, PermittedFacilitiesAnswer) {
  auto r = with_window({}, [&] {
    WebKitWebView* view = hosts_.window()->view();
    EXPECT_EQ(run_js(view, "return await window.teskaron.invoke('app.version');").value, "\"" + std::string(base::kVersion) + "\"");
    EXPECT_EQ(run_js(view, "return await window.teskaron.invoke('app.name');").value, R"("Teskaron")");
    JsOutcome bad = run_js(view, "return await window.teskaron.invoke('dialog.open', {directory: 'yes'});");
    EXPECT_FALSE(bad.ok);
    EXPECT_NE(bad.value.find("dialog.open의 인자가 올바르지 않습니다"), std::string::npos) << bad.value;
  });
  ASSERT_TRUE(r.ok()) << r.error();
}

// The folder chooser answers the page with the chosen path, or null when cancelled.
TEST_F(GtkShellTest, DialogOpenAnswersWithTheChosenFolderOrNull) {
  testing::TempDir folder;
  auto r = with_window({}, [&] {
    WebKitWebView* view = hosts_.window()->view();
    const auto chooser = [] {
      GtkWidget* found = nullptr;
      GList* all = gtk_window_list_toplevels();
      for (GList* l = all; l != nullptr; l = l->next) {
        if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
      }
      g_list_free(all);
      return found;
    };
    for (const bool accept : {true, false}) {
      SCOPED_TRACE(accept ? "chosen" : "cancelled");
      run_js(view,
             "window.choice = 'pending'; window.teskaron.invoke('dialog.open', {directory: true})"
             ".then(v => { window.choice = JSON.stringify(v); }, e => { window.choice = 'error: ' + e; });");
      GtkWidget* dialog = nullptr;
      ASSERT_TRUE(pump_until([&] { return (dialog = chooser()) != nullptr; })) << "no chooser appeared";
      EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
      if (accept) {
        gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(dialog), folder.path().c_str());
        // The chooser reads folders in the background; wait until the choice has landed.
        EXPECT_TRUE(pump_until([&] {
          gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
          const bool there = f != nullptr && folder.path() == f;
          g_free(f);
          return there;
        }));
      }
      gtk_dialog_response(GTK_DIALOG(dialog), accept ? GTK_RESPONSE_ACCEPT : GTK_RESPONSE_CANCEL);
      std::string choice;
      EXPECT_TRUE(pump_until([&] {
        choice = run_js(view, "return window.choice;").value;
        return choice != R"("pending")";
      }));
      EXPECT_EQ(choice, accept ? base::to_compact(base::Json(base::to_compact(base::Json(folder.path().string()))))
                               : R"("null")");
    }
  });
  ASSERT_TRUE(r.ok()) << r.error();
}

TEST_F(GtkShellTest, ProcessExitFromThePageEndsTheLoopWithItsCode) {
  app_ui::ShellHandlers h;
  h.setup = [this]() -> base::Status {
    EXPECT_TRUE(shell_.show_window("main").ok());
    EXPECT_TRUE(pump_until([this] { return loaded(); }));
    webkit_web_view_evaluate_javascript(hosts_.window()->view(), "window.teskaron.invoke('process.exit', {code: 3})",
                                        -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    return base::Status{};
  };
  auto r = shell_.run(std::move(h));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 3);
  EXPECT_FALSE(shell_.restart_requested());
}

TEST_F(GtkShellTest, PageRunsUnderTheContentSecurityPolicy) {
  auto r = with_window({}, [&] {
    WebKitWebView* view = hosts_.window()->view();
    // No 'unsafe-eval' in the policy.
    JsOutcome evaluated = run_js(view, "return eval('1 + 1');");
    EXPECT_FALSE(evaluated.ok);
    EXPECT_NE(evaluated.value.find("THROWN"), std::string::npos) << evaluated.value;
    // Pages of the program itself can be fetched; the build's settings come that way.
    JsOutcome settings = run_js(view, "const r = await fetch('build-settings.json'); return (await r.json()).version;");
    EXPECT_EQ(settings.value, "\"" + std::string(base::kVersion) + "\"");
  });
  ASSERT_TRUE(r.ok()) << r.error();
}

// The window only ever shows the program's own pages: links and navigations elsewhere go
// to the user's browser, and the bridge stays with the program's page.
TEST_F(GtkShellTest, OtherAddressesOpenInTheBrowserAndTheWindowStays) {
  auto r = with_window(fake_commands(), [&] {
    WebKitWebView* view = hosts_.window()->view();
    // The pairing button opens the web application (its address comes from the build).
    EXPECT_TRUE(pump_until([&] {
      return run_js(view, "return document.getElementById('open-web-app').getAttribute('href');").value != R"("#")";
    }));
    run_js(view, "document.getElementById('open-web-app').click();");
    EXPECT_TRUE(pump_until([&] { return opened_.size() == 1; }));
    EXPECT_EQ(opened_.at(0), base::ServiceSettings::builtin().web_app_origin + "/");

    // A script that sends the window away brings it back to its own page.
    for (const char* away : {"https://example.org/elsewhere", "file:///etc/passwd"}) {
      SCOPED_TRACE(away);
      run_js(view, std::string("location.href = '") + away + "';");
      testing::pump_for(std::chrono::milliseconds(300));
      EXPECT_TRUE(pump_until([&] {
        const char* uri = webkit_web_view_get_uri(view);
        return uri != nullptr && std::string(uri) == "teskaron-app://app/index.html" && hosts_.window()->loaded();
      }));
      EXPECT_EQ(run_js(view, "return await window.teskaron.invoke('app.name');").value, R"("Teskaron")")
          << run_js(view, "return document.URL + ' ' + document.title + ' ' + document.body.innerText.slice(0, 80);").value;
    }
    EXPECT_EQ(opened_.size(), 1u) << "only what the user chose goes to the browser";
  });
  ASSERT_TRUE(r.ok()) << r.error();
}

// What the close button does is the program's choice: hide and go on, or end the loop.
TEST_F(GtkShellTest, CloseHidesWhenRefusedAndEndsTheLoopWhenAllowed) {
  bool allow = false;
  int asked = 0;
  app_ui::ShellHandlers h;
  h.close_requested = [&](const std::string& label) {
    EXPECT_EQ(label, "main");
    ++asked;
    if (!allow) {
      EXPECT_TRUE(shell_.hide_window(label).ok());
    }
    return allow;
  };
  h.setup = [&]() -> base::Status {
    EXPECT_TRUE(shell_.show_window("main").ok());
    GtkWindow* w = hosts_.window()->window();
    EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w)); }));
    gtk_window_close(w);  // what a window manager's close button sends
    EXPECT_TRUE(pump_until([&] { return asked == 1; }));
    EXPECT_TRUE(pump_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(w)) && !shell_.window_visible(); }));
    // Shown again, then closed while allowed: the loop ends with 0.
    EXPECT_TRUE(shell_.show_window("main").ok());
    EXPECT_TRUE(shell_.focus_window("main").ok());
    EXPECT_TRUE(pump_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(w)); }));
    allow = true;
    gtk_window_close(w);
    return base::Status{};
  };
  auto r = shell_.run(std::move(h));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, 0);
  EXPECT_EQ(asked, 2);
}

TEST_F(GtkShellTest, SetupFailureEndsRunWithItsError) {
  app_ui::ShellHandlers h;
  h.setup = [] { return base::Status(base::fail("tray")); };
  auto r = shell_.run(std::move(h));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "tray");
}

TEST_F(GtkShellTest, TrayMenuIsBuiltRefreshedFromAnyThreadAndReportsItsItems) {
  std::vector<std::string> events;
  std::vector<std::string> logs;
  base::LogCapture capture([&](base::LogLevel, std::string_view target, std::string_view message) {
    if (target == gtk_shell::kLogTarget) logs.emplace_back(message);
  });
  app_ui::ShellHandlers h;
  h.setup = [&]() -> base::Status {
    using Item = app_ui::MenuItem;
    app_ui::TrayIconSpec icon;
    icon.id = "teskaron-runner";
    icon.tooltip = "Teskaron Runner · 연결 대기 중";
    icon.menu = {Item{Item::Kind::text, "teskaron-runner-status", "Runner · 연결 대기 중", false},
                 Item{Item::Kind::separator, "", "", true}, Item{Item::Kind::text, "teskaron-open", "Teskaron 열기", true},
                 Item{Item::Kind::text, "teskaron-quit", "Teskaron 종료", true}};
    icon.on_menu_event = [&](const std::string& id) { events.push_back(id); };
    EXPECT_TRUE(shell_.create_tray(icon).ok());
    EXPECT_FALSE(shell_.create_tray(icon).ok()) << "a second icon with the same id";
    EXPECT_TRUE(shell_.has_tray("teskaron-runner"));
    EXPECT_FALSE(shell_.has_tray("other"));

    auto* tray = shell_.tray();
    EXPECT_EQ(tray->items().size(), 4u);
    EXPECT_TRUE(tray->items().size() > 1 && tray->items()[1].separator);
    EXPECT_EQ(tray->tooltip(), "Teskaron Runner · 연결 대기 중");
    EXPECT_FALSE(tray->activate("teskaron-runner-status")) << "a disabled item cannot be chosen";
    EXPECT_TRUE(tray->activate("teskaron-open"));

    // A refresh from another thread lands on the main loop.
    std::thread([&] {
      EXPECT_TRUE(shell_.set_tray_menu("teskaron-runner",
                                       {Item{Item::Kind::text, "teskaron-runner-status", "Runner · 연결됨", false},
                                        Item{Item::Kind::text, "teskaron-runner-detail", "Alpha", false},
                                        Item{Item::Kind::separator, "", "", true},
                                        Item{Item::Kind::text, "teskaron-quit", "Teskaron 종료", true}})
                      .ok());
      EXPECT_TRUE(shell_.set_tray_tooltip("teskaron-runner", "Teskaron Runner · 연결됨").ok());
      EXPECT_FALSE(shell_.set_tray_menu("nope", {}).ok());
    }).join();
    EXPECT_TRUE(pump_until([&] { return tray->items().size() == 4u && tray->items()[1].text == "Alpha"; }));
    EXPECT_TRUE(pump_until([&] { return tray->tooltip() == "Teskaron Runner · 연결됨"; }));
    EXPECT_TRUE(tray->activate("teskaron-quit"));
    shell_.exit(0);
    return base::Status{};
  };
  auto r = shell_.run(std::move(h));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(events, (std::vector<std::string>{"teskaron-open", "teskaron-quit"}));
  // No tray host runs under Xvfb: said once, and the program went on.
  int said = 0;
  for (const auto& l : logs) said += l.find("no tray host") != std::string::npos;
  EXPECT_EQ(said, 1);
}

TEST_F(GtkShellTest, PostedTasksRunOnTheMainThreadAndBlockingTasksOnOthers) {
  const auto main_id = std::this_thread::get_id();
  std::atomic<int> ran{0};
  std::string lost;
  app_ui::ShellHandlers h;
  h.setup = [&]() -> base::Status {
    shell_.spawn_blocking({[&] {
                             EXPECT_NE(std::this_thread::get_id(), main_id);
                             shell_.post([&] {
                               EXPECT_EQ(std::this_thread::get_id(), main_id);
                               ++ran;
                             });
                           },
                           nullptr});
    shell_.spawn_blocking({[] { throw std::runtime_error("boom"); },
                           [&](const std::string& reason) { shell_.post([&, reason] { lost = reason; }); }});
    EXPECT_TRUE(pump_until([&] { return ran == 1 && lost == "boom"; }));
    shell_.exit(0);
    return base::Status{};
  };
  auto r = shell_.run(std::move(h));
  ASSERT_TRUE(r.ok());
  shell_.post([&] { ++ran; });  // after the loop: dropped
  EXPECT_EQ(ran, 1);
}

// The window hidden for long enough lets go of its page and its host ends: the view and
// its web context are finalized and the web content process ends. Shown again, a new host
// builds a new page that reads the state through the commands. A command still running
// when the page went answers into nothing.
class ReleasedWindowTest : public GtkShellTest {
 protected:
  static constexpr std::chrono::milliseconds kRelease{1500};
  ReleasedWindowTest() : GtkShellTest(kRelease) {}
};

TEST_F(ReleasedWindowTest, HiddenLongEnoughTheWindowLetsGoOfItsPageAndShowingBringsItBack) {
  std::vector<std::string> seen;
  app_ui::ShellHandlers handlers = fake_commands(&seen);
  app_ui::CommandReply held;  // 'held' is answered by the test, after the page has gone
  handlers.invoke_command = [&, inner = handlers.invoke_command](const std::string& name, const std::string& args,
                                                                 app_ui::CommandReply reply) {
    if (name == "held") {
      held = std::move(reply);
    } else {
      inner(name, args, std::move(reply));
    }
  };
  int painted = 0;
  base::LogCapture capture([&](base::LogLevel, std::string_view, std::string_view message) {
    if (message.find("page painted at") != std::string_view::npos) ++painted;
  });
  auto r = with_window(handlers, [&] {
    forget_page_start(seen);
    EXPECT_TRUE(pump_until([&] { return painted == 1; })) << "no first paint reported";
    gpointer view = hosts_.window()->view();
    gpointer context = webkit_web_view_get_context(hosts_.window()->view());
    g_object_add_weak_pointer(G_OBJECT(view), &view);
    g_object_add_weak_pointer(G_OBJECT(context), &context);
    ASSERT_FALSE(testing::web_content_processes().empty()) << "no web content process under this one";
    run_js(hosts_.window()->view(), "window.teskaron.invoke('held').then(v => { window.late = v; });");
    ASSERT_TRUE(pump_until([&] { return static_cast<bool>(held); }));

    EXPECT_TRUE(shell_.hide_window("main").ok());
    testing::pump_for(std::chrono::milliseconds(300));
    EXPECT_NE(hosts_.view(), nullptr) << "released before its time";
    EXPECT_TRUE(shell_.window_host_running());
    ASSERT_TRUE(pump_until([&] { return hosts_.view() == nullptr; }, kRelease + std::chrono::seconds(30)));
    EXPECT_TRUE(pump_until([&] { return hosts_.window() == nullptr && !shell_.window_host_running(); }))
        << "the host did not end with its page";
    EXPECT_TRUE(shell_.has_window("main")) << "the window is gone for the program";
    EXPECT_FALSE(shell_.window_visible());
    EXPECT_TRUE(pump_until([&] { return view == nullptr && context == nullptr; }))
        << "something still holds the released view or its web context";
    std::vector<pid_t> left;
    EXPECT_TRUE(pump_until([&] { return (left = testing::web_content_processes()).empty(); }))
        << left.size() << " web content processes still run, the first " << left.front();
    held(base::OrderedJson("late"));  // nothing left to answer
    testing::pump_for(std::chrono::milliseconds(100));
    EXPECT_TRUE(seen.empty()) << "the hidden window ran commands: " << seen.front();

    // Shown again: a new page, with the bridge, that reads the state as it opens.
    EXPECT_TRUE(shell_.show_window("main").ok());
    ASSERT_TRUE(pump_until([&] { return loaded(); })) << "the page did not load again";
    EXPECT_EQ(hosts_.started(), 2);
    EXPECT_TRUE(pump_until([&] { return shell_.window_visible(); }));
    forget_page_start(seen);
    WebKitWebView* again = hosts_.window()->view();
    EXPECT_STREQ(webkit_web_view_get_uri(again), "teskaron-app://app/index.html");
    EXPECT_TRUE(pump_until([&] {
      return run_js(again, "return document.getElementById('install-id').textContent;").value == R"("6a1f")";
    })) << "the page did not show the status";
    JsOutcome status = run_js(again, "return (await window.teskaron.invoke('daemon_status', {})).device_name;");
    EXPECT_TRUE(status.ok) << status.value;
    EXPECT_EQ(status.value, R"("작업용 노트북")");
    EXPECT_EQ(run_js(again, "return await window.teskaron.invoke('app.name');").value, R"("Teskaron")");
    EXPECT_EQ(run_js(again, "return window.late === undefined;").value, "true");
    EXPECT_TRUE(pump_until([&] { return painted == 2; })) << "the new page's first paint was not reported";
    EXPECT_FALSE(testing::web_content_processes().empty());
  });
  ASSERT_TRUE(r.ok()) << r.error();
}

// A window that is never shown (a start in the background) builds no page: no web content
// process runs for it until it is shown, and then its page comes as on any show.
TEST_F(ReleasedWindowTest, AWindowStartedHiddenHasNoPageUntilItIsShown) {
  std::vector<std::string> seen;
  app_ui::ShellHandlers handlers = fake_commands(&seen);
  handlers.setup = [&]() -> base::Status {
    testing::pump_for(kRelease + std::chrono::milliseconds(500));
    EXPECT_EQ(hosts_.started(), 0) << "a window was made for a window nobody opened";
    EXPECT_FALSE(shell_.window_host_running());
    EXPECT_TRUE(shell_.has_window("main"));
    EXPECT_TRUE(shell_.hide_window("main").ok()) << "hiding a window that never showed";
    EXPECT_TRUE(testing::web_content_processes().empty()) << "a web content process runs for the hidden window";
    EXPECT_TRUE(seen.empty()) << "the hidden window ran commands: " << seen.front();

    EXPECT_TRUE(shell_.show_window("main").ok());
    EXPECT_TRUE(pump_until([&] { return loaded(); })) << "the page did not load";
    if (loaded()) {
      forget_page_start(seen);
      EXPECT_EQ(run_js(hosts_.window()->view(), "return await window.teskaron.invoke('app.name');").value,
                R"("Teskaron")");
    }
    shell_.exit(0);
    return base::Status{};
  };
  auto r = shell_.run(std::move(handlers));
  ASSERT_TRUE(r.ok()) << r.error();
}

// Shown again before the delay has passed, the window keeps its page as it is.
class KeptWindowTest : public GtkShellTest {
 protected:
  static constexpr std::chrono::milliseconds kRelease{3000};
  KeptWindowTest() : GtkShellTest(kRelease) {}
};

TEST_F(KeptWindowTest, ShownAgainWithinTheDelayTheWindowKeepsItsPage) {
  auto r = with_window(fake_commands(), [&] {
    WebKitWebView* view = hosts_.window()->view();
    EXPECT_EQ(run_js(view, "window.kept = 'still here'; return 1;").value, "1");
    // Each hide starts the delay again; none lasts long enough.
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(shell_.hide_window("main").ok());
      testing::pump_for(std::chrono::milliseconds(200));
      EXPECT_TRUE(shell_.show_window("main").ok());
      testing::pump_for(std::chrono::milliseconds(200));
    }
    testing::pump_for(kRelease + std::chrono::milliseconds(500));  // past the delay from the first hide
    EXPECT_EQ(hosts_.window()->view(), view);
    EXPECT_TRUE(hosts_.window()->loaded());
    EXPECT_EQ(run_js(view, "return window.kept;").value, R"("still here")") << "the page was loaded again";
    EXPECT_EQ(run_js(view, "return await window.teskaron.invoke('app.name');").value, R"("Teskaron")");
  });
  ASSERT_TRUE(r.ok()) << r.error();
}

// The graphics driver's libraries mapped into this process, read from /proc/self/maps:
// under libglvnd every vendor's EGL and GLX library is named libEGL_<vendor> and
// libGLX_<vendor> (the dispatchers libEGL and libGLX, which the engine links, load them).
std::vector<std::string> graphics_driver_libraries() {
  std::ifstream maps("/proc/self/maps");
  std::set<std::string> found;
  for (std::string line; std::getline(maps, line);) {
    const auto slash = line.find('/');
    if (slash == std::string::npos) continue;
    const std::string path = line.substr(slash);
    const std::string name = std::filesystem::path(path).filename().string();
    if (name.starts_with("libEGL_") || name.starts_with("libGLX_")) found.insert(path);
  }
  return {found.begin(), found.end()};
}

// The number of distinct colours the X server shows in `widget` (up to 1000).
std::size_t colours_on_screen(GtkWidget* widget) {
  GdkWindow* window = gtk_widget_get_window(widget);
  if (window == nullptr) return 0;
  GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(window, 0, 0, gtk_widget_get_allocated_width(widget),
                                                 gtk_widget_get_allocated_height(widget));
  if (pixbuf == nullptr) return 0;
  std::set<std::uint32_t> colours;
  const int channels = gdk_pixbuf_get_n_channels(pixbuf);
  const int stride = gdk_pixbuf_get_rowstride(pixbuf);
  const guchar* pixels = gdk_pixbuf_read_pixels(pixbuf);
  for (int y = 0; y < gdk_pixbuf_get_height(pixbuf) && colours.size() < 1000; ++y) {
    for (int x = 0; x < gdk_pixbuf_get_width(pixbuf); ++x) {
      const guchar* p = pixels + y * stride + x * channels;
      colours.insert(std::uint32_t(p[0]) << 16 | std::uint32_t(p[1]) << 8 | p[2]);
    }
  }
  g_object_unref(pixbuf);
  return colours.size();
}

// The page is drawn without the graphics driver (with a software renderer, LLVM) in the
// window's process: neither the engine (an EGL display) nor GTK (choosing its visuals on an
// X display, here a new one) loads it. Only the web content process does, which ends when
// the page is let go of, so none of it stays in the program.
TEST_F(GtkShellTest, ThePageIsDrawnWithoutTheGraphicsDriverInTheWindowsProcess) {
  ASSERT_TRUE(graphics_driver_libraries().empty()) << "loaded before any page: " << graphics_driver_libraries().front();
  int painted = 0;
  base::LogCapture capture([&](base::LogLevel, std::string_view, std::string_view message) {
    if (message.find("page painted at") != std::string_view::npos) ++painted;
  });
  auto r = with_window(fake_commands(), [&] {
    WebKitWebView* view = hosts_.window()->view();
    EXPECT_TRUE(pump_until([&] { return painted == 1; })) << "no first paint reported";
    EXPECT_TRUE(pump_until([&] {
      return run_js(view, "return document.getElementById('install-id').textContent;").value == R"("6a1f")";
    })) << "the page did not show the status";
    EXPECT_EQ(run_js(view, "return await window.teskaron.invoke('app.name');").value, R"("Teskaron")");
    // What the X server shows of the view (not a snapshot the engine paints apart): the
    // page's text and colours, not one flat colour.
    std::size_t shown = 0;
    EXPECT_TRUE(pump_until([&] { return (shown = colours_on_screen(GTK_WIDGET(view))) > 8; }, std::chrono::seconds(20)))
        << "the view shows " << shown << " colours on the screen";
    const auto loaded = graphics_driver_libraries();
    EXPECT_TRUE(loaded.empty()) << "the window's process loaded the graphics driver: " << loaded.front();
  });
  ASSERT_TRUE(r.ok()) << r.error();
}

// The engine settings the program made for its own window are not passed on to the
// browser it opens links in (a browser on the same engine would draw without its DMA-BUF
// renderer too); the rest of the environment is.
TEST_F(GtkShellTest, TheBrowserGetsTheEnvironmentWithoutTheWindowsEngineSettings) {
  const auto& set = base::withheld_from_children();
  ASSERT_FALSE(set.empty()) << "the test's environment chose every engine variable itself";
  for (const auto& name : set) EXPECT_NE(g_getenv(name.c_str()), nullptr) << name << " is not set here";
  GAppLaunchContext* context = gtk_shell::new_user_launch_context();
  gchar** passed = g_app_launch_context_get_environment(context);
  for (const auto& name : set) {
    EXPECT_EQ(g_environ_getenv(passed, name.c_str()), nullptr) << name << " reaches the browser";
  }
  EXPECT_STREQ(g_environ_getenv(passed, "HOME"), g_getenv("HOME"));
  EXPECT_STREQ(g_environ_getenv(passed, "DISPLAY"), g_getenv("DISPLAY"));
  g_strfreev(passed);
  g_object_unref(context);
}

// Saves the window with its page as build/.../gtk_shell/window.png for a person to look at,
// and checks that a font covering Hangul is there (without one every Korean character
// shows as an empty box).
TEST_F(GtkShellTest, ScreenshotOfThePageIsSavedAndHangulHasAFont) {
  FcCharSet* hangul = FcCharSetCreate();
  FcCharSetAddChar(hangul, 0xAC00);  // 가
  FcCharSetAddChar(hangul, 0xD14C);  // 테
  FcPattern* query = FcPatternCreate();
  FcPatternAddCharSet(query, FC_CHARSET, hangul);
  FcObjectSet* fields = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* fonts = FcFontList(nullptr, query, fields);
  const int hangul_fonts = fonts ? fonts->nfont : 0;
  if (fonts) FcFontSetDestroy(fonts);
  FcObjectSetDestroy(fields);
  FcPatternDestroy(query);
  FcCharSetDestroy(hangul);
  EXPECT_GT(hangul_fonts, 0) << "no font covers Hangul: install fonts-noto-cjk (scripts/setup)";

  const char* dir = std::getenv("TESKARON_TEST_BIN_DIR");
  const std::filesystem::path out = std::filesystem::path(dir ? dir : ".") / "window-stand-in.png";
  auto r = with_window(fake_commands(), [&] {
    WebKitWebView* view = hosts_.window()->view();
    // Let the page draw its status before the picture is taken.
    EXPECT_TRUE(pump_until([&] {
      return run_js(view, "return document.getElementById('install-id').textContent;").value == R"("6a1f")";
    }));
    // The page's Korean text is laid out with a real font, not the fallback boxes.
    JsOutcome covered = run_js(view, "await document.fonts.ready; return document.fonts.check('16px \"Noto Sans CJK KR\"', '기기 상태');");
    EXPECT_EQ(covered.value, "true");
    const Snapshot shot = save_snapshot(view, out);
    ASSERT_TRUE(shot.taken);
    EXPECT_TRUE(shot.saved);
    EXPECT_EQ(shot.width, 1440);
  });
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_GT(std::filesystem::file_size(out), 10000u);
  std::printf("screenshot: %s\n", out.c_str());
}

}  // namespace
}  // namespace app_lib
