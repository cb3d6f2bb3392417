// The activity section of the real settings page, under a private X server: the page is
// fed through the real command table (with stand-in runner functions in its context) and
// through events pushed by the shell, and the tests read what it shows from the DOM and
// click it like a user.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "commands/command_table.h"
#include "daemon/daemon.h"
#include "gtk_shell/gtk_shell.h"
#include "gtk_test_support.h"
#include "support/test_support.h"
#include "xvfb.h"

namespace app_lib {
namespace {

using gtk_shell::GtkShell;
using Json = base::OrderedJson;
using testing::pump_until;
using testing::run_js;

// The tests' "now" in ms since the epoch: running jobs' durations count from the real clock.
const std::int64_t kNow =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();

Json connection(const std::string& label, const std::string& state, Json next_attempt = nullptr,
                Json last_error = nullptr) {
  return Json{{"label", label},
              {"state", state},
              {"since", kNow - 60'000},
              {"next_attempt", std::move(next_attempt)},
              {"last_error", std::move(last_error)}};
}

Json job(const std::string& session_id, const std::string& status, const std::string& runtime,
         const std::string& cwd, Json ended_at = nullptr, Json error = nullptr, Json error_code = nullptr) {
  return Json{{"session_id", session_id},
              {"label", "알파 팀"},
              {"runtime_kind", runtime},
              {"cwd", cwd},
              {"prompt", "테스트를 고치고 결과를 알려 주세요"},
              {"status", status},
              {"started_at", kNow - 125'000},
              {"ended_at", std::move(ended_at)},
              {"error", std::move(error)},
              {"error_code", std::move(error_code)},
              {"handoff_status", nullptr}};
}

Json activity(bool paused, Json connections, Json jobs) {
  return Json{{"paused", paused}, {"connections", std::move(connections)}, {"jobs", std::move(jobs)}};
}

// What the page shows of its jobs and connections, read from the DOM as JSON.
constexpr const char* kReadJobs = R"JS(
  return [...document.querySelectorAll('#jobs > li')].map(li => ({
    id: li.dataset.sessionId,
    status: li.querySelector('.job-status').textContent,
    runtime: li.querySelector('.job-runtime').textContent,
    folder: li.querySelector('.job-folder').textContent,
    duration: li.querySelector('.job-stop') ? /^[2-9]분 \d+초$/.test(li.querySelector('.job-duration').textContent)
                                            : li.querySelector('.job-duration').textContent,
    error: li.querySelector('.job-error') ? li.querySelector('.job-error').textContent : null,
    stop: [...li.querySelectorAll('button')].map(b => b.textContent),
  }));)JS";
constexpr const char* kReadConnections = R"JS(
  return [...document.querySelectorAll('#connections > li')].map(li => ({
    label: li.querySelector('.conn-label').textContent,
    state: li.querySelector('.conn-state').textContent,
    error: li.querySelector('.conn-error') ? li.querySelector('.conn-error').textContent : null,
  }));)JS";

class PageActivityTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::xvfb();
    gtk_shell::prepare_engine_environment();  // as the program runs the engine
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "GTK cannot open " << testing::xvfb().display();
  }

  PageActivityTest() : PageActivityTest(gtk_shell::GtkShellOptions{}) {}
  explicit PageActivityTest(gtk_shell::GtkShellOptions options)
      : shell_(testing::test_environment(), with_hosts(std::move(options))) {
    context_ = commands::default_context(daemon::Daemon::load(dir_.path() / "config"));
    context_.shell_home = [this] { return std::optional<std::string>(dir_.path().string()); };
    context_.agent_home = [this] { return dir_.path().string(); };
    context_.detect_clients = [](const std::string&) { return enable::DetectedClients{}; };
    context_.spawn_blocking = [this](std::function<void()> run, std::function<void(const std::string&)> lost) {
      shell_.spawn_blocking({std::move(run), std::move(lost)});
    };
  }

  gtk_shell::GtkShellOptions with_hosts(gtk_shell::GtkShellOptions options) {
    options.launch_window_host = hosts_.launcher();
    return options;
  }
  bool loaded() const { return hosts_.window() != nullptr && hosts_.window()->loaded(); }

  // Runs `body` on the main thread with the page loaded and talking to the real command
  // table, then ends the loop.
  void with_page(const std::function<void(WebKitWebView*)>& body) {
    app_ui::ShellHandlers handlers;
    handlers.invoke_command = [this](const std::string& name, const std::string& args, app_ui::CommandReply reply) {
      commands::dispatch(context_, name, args, std::move(reply));
    };
    handlers.setup = [&] {
      EXPECT_TRUE(shell_.show_window("main").ok());
      EXPECT_TRUE(pump_until([&] { return loaded(); })) << "the page did not load";
      if (loaded()) body(hosts_.view());
      shell_.exit(0);
      return base::Status{};
    };
    auto r = shell_.run(std::move(handlers));
    ASSERT_TRUE(r.ok()) << r.error();
  }

  // Waits until `script` (the body of an async function) gives `expected` (compact JSON).
  static void expect_page(WebKitWebView* view, const std::string& script, const std::string& expected) {
    std::string last;
    EXPECT_TRUE(pump_until(
        [&] {
          last = run_js(view, script).value;
          return last == expected;
        },
        std::chrono::seconds(20)))
        << "the page shows " << last << "\nnot " << expected;
  }

  testing::TempDir dir_;
  testing::InProcessWindowHosts hosts_;  // before the shell, which stops them as it goes
  GtkShell shell_;
  commands::CommandContext context_;
};

// The page reads the activity as it opens and shows each job and connection; "중지" is
// offered on running jobs only and cancels through the runner; pushed events replace what
// is shown.
TEST_F(PageActivityTest, ShowsJobsAndConnectionsAndStopsARunningJob) {
  Json state = activity(
      false,
      Json::array({connection("알파 팀", "retrying", kNow + 30'000, "게이트웨이에 연결하지 못했습니다: 연결 거부"),
                   connection("tsc_folder", "connected")}),
      Json::array({job("s-run", "running", "claude_code", "/home/me/project"),
                   job("s-wait", "waiting_for_approval", "codex_app", "/srv/other"),
                   job("s-done", "failed", "codex_app", "/tmp/x", kNow - 5'000, "codex가 끝났습니다", "exit_1"),
                   job("s-old", "interrupted", "hermes", "/tmp/y", kNow - 100'000)}));
  context_.activity = [&] { return state; };  // read on the main thread only
  std::mutex m;
  std::vector<std::string> cancelled;
  context_.cancel_job = [&](const std::string& id) -> base::Status {
    std::lock_guard lock(m);
    cancelled.push_back(id);
    return {};
  };
  const auto cancelled_now = [&] {
    std::lock_guard lock(m);
    return cancelled;
  };

  with_page([&](WebKitWebView* view) {
    // (run_js gives the members sorted by name.)
    expect_page(view, kReadJobs,
                R"([{"duration":true,"error":null,"folder":"/home/me/project","id":"s-run","runtime":"Claude Code",)"
                R"("status":"실행 중","stop":["중지"]},)"
                R"({"duration":true,"error":null,"folder":"/srv/other","id":"s-wait","runtime":"Codex",)"
                R"("status":"승인 대기","stop":["중지"]},)"
                R"J({"duration":"2분 0초","error":"codex가 끝났습니다 (exit_1)","folder":"/tmp/x","id":"s-done",)J"
                R"("runtime":"Codex","status":"실패","stop":[]},)"
                R"({"duration":"25초","error":null,"folder":"/tmp/y","id":"s-old","runtime":"hermes",)"
                R"("status":"중단됨","stop":[]}])");
    const std::string retry_at =
        run_js(view, "return new Date(" + std::to_string(kNow + 30'000) +
                         ").toLocaleTimeString('ko-KR', {hour: '2-digit', minute: '2-digit', second: '2-digit'});")
            .value;
    expect_page(view, kReadConnections,
                R"([{"error":"게이트웨이에 연결하지 못했습니다: 연결 거부","label":"알파 팀","state":"다시 연결 대기 ()" +
                    retry_at.substr(1, retry_at.size() - 2) +
                    R"J(에 다시 시도)"},{"error":null,"label":"tsc_folder","state":"연결됨"}])J");
    EXPECT_EQ(run_js(view, "return document.getElementById('pause-jobs').checked;").value, "false");
    EXPECT_EQ(run_js(view, "return document.getElementById('errors').children.length;").value, "0");
    // A running job's duration moves on by itself.
    constexpr const char* kRunning =
        "return document.querySelector('#jobs > li[data-session-id=\"s-run\"] .job-duration').textContent;";
    const std::string before = run_js(view, kRunning).value;
    EXPECT_TRUE(pump_until([&] { return run_js(view, kRunning).value != before; }, std::chrono::seconds(5)))
        << "the running job's duration stayed at " << before;

    // "중지" asks the runner for that job alone and waits for it to end.
    run_js(view, "document.querySelector('#jobs > li[data-session-id=\"s-run\"] .job-stop').click();");
    EXPECT_TRUE(pump_until([&] { return !cancelled_now().empty(); })) << "the runner was not asked";
    EXPECT_EQ(cancelled_now(), std::vector<std::string>{"s-run"});
    expect_page(view, "return document.querySelector('#jobs > li[data-session-id=\"s-run\"] .job-stop').disabled;",
                "true");

    // The runner reports the end; the row changes and its button goes.
    state["jobs"][0] = job("s-run", "cancelled", "claude_code", "/home/me/project", kNow, "사용자가 중지했습니다");
    shell_.send_page_event("activity", state);
    expect_page(view, "return [...document.querySelectorAll('#jobs .job-stop')].map(b => b.closest('li').dataset.sessionId);",
                R"(["s-wait"])");
    expect_page(view,
                "const li = document.querySelector('#jobs > li'); return [li.querySelector('.job-status').textContent,"
                " li.querySelector('.job-error').textContent];",
                R"(["취소됨","사용자가 중지했습니다"])");

    // A refused cancel is shown and the button can be used again.
    context_.cancel_job = [](const std::string&) { return base::Status(base::fail("이 작업은 이미 끝났습니다")); };
    run_js(view, "document.querySelector('#jobs .job-stop').click();");
    expect_page(view, "return document.getElementById('errors').textContent;", R"("이 작업은 이미 끝났습니다×")");
    expect_page(view, "const b = document.querySelector('#jobs .job-stop'); return [b.disabled, b.textContent];",
                R"([false,"중지"])");

    // No jobs, no connections: the section says so.
    shell_.send_page_event("activity", activity(false, Json::array(), Json::array()));
    expect_page(view,
                "return [document.querySelectorAll('#jobs li, #connections li').length,"
                " document.getElementById('no-jobs').hidden, document.getElementById('no-connections').hidden];",
                "[0,false,false]");
  });
}

// At most fifty jobs are shown, newest (first in the list) first; events pushed from any
// thread arrive in the order sent, so the last one is what stays.
TEST_F(PageActivityTest, ShowsTheNewestFiftyJobsAndTheLastOfManyEvents) {
  context_.activity = [] { return activity(false, Json::array(), Json::array()); };
  with_page([&](WebKitWebView* view) {
    expect_page(view, "return document.getElementById('no-jobs').hidden;", "false");
    std::thread sender([&] {
      for (int n = 1; n <= 60; ++n) {
        Json jobs = Json::array();
        for (int i = n; i >= 1; --i) jobs.push_back(job("s-" + std::to_string(i), "succeeded", "claude_code", "/w", kNow));
        shell_.send_page_event("activity", activity(false, Json::array(), std::move(jobs)));
      }
    });
    sender.join();
    expect_page(view,
                "const rows = [...document.querySelectorAll('#jobs > li')].map(li => li.dataset.sessionId);"
                " return [rows.length, rows[0], rows[49]];",
                R"([50,"s-60","s-11"])");
  });
}

// The switch asks the runner and shows the state the runner reports; a refusal puts it back.
TEST_F(PageActivityTest, PauseSwitchAsksTheRunnerAndShowsThePushedState) {
  context_.activity = [] { return activity(false, Json::array(), Json::array()); };
  std::mutex m;
  std::vector<bool> asked;
  base::Status answer;
  context_.set_paused = [&](bool paused) {
    std::lock_guard lock(m);
    asked.push_back(paused);
    return answer;
  };
  const auto asked_now = [&] {
    std::lock_guard lock(m);
    return asked;
  };
  constexpr const char* kSwitch =
      "const s = document.getElementById('pause-jobs');"
      " return [s.checked, s.disabled, document.getElementById('paused-note').hidden];";
  with_page([&](WebKitWebView* view) {
    expect_page(view, "return document.getElementById('activity-problem').hidden;", "true");
    expect_page(view, kSwitch, "[false,false,true]");
    // A click on its label, as a user does.
    run_js(view, "document.querySelector('label.switch').click();");
    EXPECT_TRUE(pump_until([&] { return !asked_now().empty(); }));
    EXPECT_EQ(asked_now(), std::vector<bool>{true});
    expect_page(view, kSwitch, "[true,false,false]");

    // The runner's own report decides what the switch shows.
    shell_.send_page_event("activity", activity(false, Json::array(), Json::array()));
    expect_page(view, kSwitch, "[false,false,true]");
    shell_.send_page_event("activity", activity(true, Json::array(), Json::array()));
    expect_page(view, kSwitch, "[true,false,false]");

    // Refused: the error is shown and the switch stays as the runner has it.
    {
      std::lock_guard lock(m);
      answer = base::fail("일시 중지 상태를 저장하지 못했습니다");
    }
    run_js(view, "document.getElementById('pause-jobs').click();");
    EXPECT_TRUE(pump_until([&] { return asked_now().size() == 2; }));
    EXPECT_EQ(asked_now().back(), false);
    expect_page(view, "return document.getElementById('errors').textContent;",
                R"("일시 중지 상태를 저장하지 못했습니다×")");
    expect_page(view, kSwitch, "[true,false,false]");
  });
}

// Whatever text a job carries arrives in the page as it is and is never run: quotes,
// backslashes, a closing script tag, markup, line and paragraph separators.
TEST_F(PageActivityTest, HostileTextArrivesUnchangedAndIsNeverRun) {
  const std::string hostile =
      "it's \"quoted\" \\ back\\\\slash </script><script>window.pwned=1</script>"
      "<img src=x onerror=\"window.pwned=2\"> \xE2\x80\xA8 line \xE2\x80\xA9 para \n tab\t ${window.pwned=3} `tick`";
  context_.activity = [] { return activity(false, Json::array(), Json::array()); };
  with_page([&](WebKitWebView* view) {
    expect_page(view, "return document.getElementById('no-jobs').hidden;", "false");
    Json j = job(hostile, "failed", hostile, hostile, kNow, hostile, hostile);
    j["prompt"] = hostile;
    j["label"] = hostile;
    Json conn = connection(hostile, "ended", nullptr, hostile);
    // Names of the page's own objects are values like any other.
    Json odd = job("s-odd", "constructor", "__proto__", "/w");
    // From another thread, as the runner sends it.
    std::thread([&] {
      shell_.send_page_event("activity", activity(false, Json::array({conn}), Json::array({j, odd})));
    }).join();
    const std::string text = base::to_compact(Json(hostile));
    expect_page(view,
                "const li = document.querySelector('#jobs > li'); if (!li) return null;"
                " return [li.dataset.sessionId, li.querySelector('.job-runtime').textContent,"
                " li.querySelector('.job-folder').textContent, li.querySelector('.job-prompt').textContent,"
                " li.querySelector('.job-label').textContent,"
                " document.querySelector('#connections .conn-label').textContent,"
                " document.querySelector('#connections .conn-error').textContent];",
                "[" + text + "," + text + "," + text + "," + text + "," + text + "," + text + "," + text + "]");
    expect_page(view, "return document.querySelector('#jobs .job-error').textContent;",
                base::to_compact(Json(hostile + " (" + hostile + ")")));
    expect_page(view,
                "const li = document.querySelectorAll('#jobs > li')[1]; return [li.querySelector('.job-status').textContent,"
                " li.querySelector('.job-runtime').textContent, li.querySelectorAll('button').length];",
                R"(["constructor","__proto__",0])");
    testing::pump_for(std::chrono::milliseconds(300));
    EXPECT_EQ(run_js(view, "return [window.pwned === undefined, document.querySelectorAll('#activity img, #activity script').length];").value,
              "[true,0]");
  });
}

// The page reads the activity itself when it opens and when the window gets the focus back
// (events sent while there was no page went nowhere).
TEST_F(PageActivityTest, ThePageReadsTheActivityWhenItOpensAndWhenFocused) {
  std::atomic<int> reads{0};
  Json state = activity(true, Json::array(), Json::array({job("s-1", "running", "claude_code", "/a")}));
  context_.activity = [&] {
    ++reads;
    return state;
  };
  with_page([&](WebKitWebView* view) {
    expect_page(view, "return document.querySelectorAll('#jobs > li').length;", "1");
    EXPECT_EQ(reads, 1);
    state["jobs"].push_back(job("s-0", "succeeded", "codex_app", "/b", kNow));
    run_js(view, "window.dispatchEvent(new FocusEvent('focus'));");
    expect_page(view, "return document.querySelectorAll('#jobs > li').length;", "2");
    EXPECT_EQ(reads, 2);
    EXPECT_EQ(run_js(view, "return document.getElementById('pause-jobs').checked;").value, "true");
  });
}

// A window hidden long enough has let go of its page: events for it go nowhere, and the
// page built when it is shown again reads the activity as it is then.
// The section "작업 허용 범위": it shows the policy that comes with the activity, keeps what
// the user edits until it is saved, sends the whole policy, refuses a number that is not
// one, and shows a file that cannot be read; job rows show a refusal's rule and a running
// job that the changed policy would refuse.
TEST_F(PageActivityTest, PolicySectionShowsEditsAndSavesThePolicy) {
  Json policy = {{"agents", {{"claude_code", true}, {"codex_app", false}}},
                 {"folders", "listed"},
                 {"listed_folders", Json::array({"/srv/a", "/srv/b"})},
                 {"max_jobs", 2},
                 {"max_run_minutes", nullptr},
                 {"max_silent_minutes", 10},
                 {"one_job_per_folder", true}};
  Json refused = job("s-2", "failed", "claude_code", "/srv/x", kNow, "이 기기의 작업 허용 범위에 없는 폴더입니다: /srv/x");
  refused["policy_rule"] = "folders";
  Json running = job("s-1", "running", "codex_app", "/srv/b");
  running["outside_policy"] = "이 기기의 작업 허용 범위에서 허용하지 않은 에이전트입니다: Codex";
  const auto with_policy = [&](Json p, Json problem) {
    Json a = activity(false, Json::array(), Json::array({running, refused}));
    a["policy"] = std::move(p);
    a["policy_problem"] = std::move(problem);
    return a;
  };
  context_.activity = [&] { return with_policy(policy, nullptr); };
  std::mutex m;
  std::vector<std::string> saved;
  context_.set_policy = [&](const base::Json& value) -> base::Result<Json> {
    std::lock_guard lock(m);
    saved.push_back(base::to_compact(value));
    return Json::parse(base::to_compact(value));
  };
  const auto saved_now = [&] {
    std::lock_guard lock(m);
    return saved;
  };
  // (The page's answer comes back with its keys in byte order.)
  constexpr const char* kReadForm = R"JS(
    return {
      folders: document.querySelector('input[name="policy-folders"]:checked').value,
      listed: [...document.querySelectorAll('.policy-folder')].map(c => c.textContent),
      listed_shown: !document.getElementById('policy-listed').hidden,
      claude: document.getElementById('policy-claude').checked,
      codex: document.getElementById('policy-codex').checked,
      max_jobs: document.getElementById('policy-max-jobs').value,
      one: document.getElementById('policy-one-per-folder').checked,
      run: document.getElementById('policy-max-run').value,
      silent: document.getElementById('policy-max-silent').value,
      problem: document.getElementById('policy-problem').hidden ? null
                                                                : document.getElementById('policy-problem').textContent,
    };)JS";
  with_page([&](WebKitWebView* view) {
    expect_page(view, kReadForm,
                R"({"claude":true,"codex":false,"folders":"listed","listed":["/srv/a","/srv/b"],"listed_shown":true,)"
                R"("max_jobs":"2","one":true,"problem":null,"run":"","silent":"10"})");
    expect_page(view,
                "return [document.querySelector('#jobs > li[data-session-id=\"s-2\"] .job-rule').textContent,"
                " document.querySelector('#jobs > li[data-session-id=\"s-1\"] .job-policy').textContent];",
                base::to_compact(Json::array(
                    {"작업 허용 범위에서 거부: 허용 범위 밖의 폴더",
                     "바뀐 작업 허용 범위에서는 시작되지 않을 작업입니다. 끝날 때까지 계속 실행됩니다: "
                     "이 기기의 작업 허용 범위에서 허용하지 않은 에이전트입니다: Codex"})));

    // The user takes a folder out and sets a time limit; a pushed activity meanwhile does
    // not undo it.
    run_js(view,
           "document.querySelector('.policy-forget').click();"
           "const run = document.getElementById('policy-max-run'); run.value = '90';"
           " run.dispatchEvent(new Event('input', {bubbles: true}));");
    Json other = policy;
    other["max_jobs"] = 5;
    shell_.send_page_event("activity", with_policy(other, nullptr));
    expect_page(view, kReadForm,
                R"({"claude":true,"codex":false,"folders":"listed","listed":["/srv/b"],"listed_shown":true,)"
                R"("max_jobs":"2","one":true,"problem":null,"run":"90","silent":"10"})");

    // A number that is not one is refused in the page; nothing is sent.
    run_js(view, "document.getElementById('policy-max-jobs').value = '0';"
                 " document.getElementById('policy-save').click();");
    expect_page(view, "return document.getElementById('errors').textContent;",
                R"("동시에 실행할 작업 수은 1부터 1000000까지의 정수로 적거나 비워 두세요.×")");
    EXPECT_TRUE(saved_now().empty());

    run_js(view, "document.getElementById('policy-max-jobs').value = '';"
                 " document.querySelector('input[name=\"policy-folders\"][value=\"enabled\"]').click();"
                 " document.getElementById('policy-save').click();");
    ASSERT_TRUE(pump_until([&] { return saved_now().size() == 1; }));
    EXPECT_EQ(saved_now()[0],
              R"({"agents":{"claude_code":true,"codex_app":false},"folders":"enabled","listed_folders":["/srv/b"],)"
              R"("max_jobs":null,"max_run_minutes":90,"max_silent_minutes":10,"one_job_per_folder":true})");
    expect_page(view, "return document.getElementById('policy-saved').hidden;", "false");
    // Saved, the form follows the program's pushes again.
    shell_.send_page_event("activity", with_policy(other, nullptr));
    expect_page(view, "return document.getElementById('policy-max-jobs').value;", R"("5")");

    // A file that cannot be read is shown as a problem.
    shell_.send_page_event("activity", with_policy(nullptr, "runner.json: not JSON"));
    expect_page(view, "return document.getElementById('policy-problem').textContent;",
                R"("작업 허용 범위 파일을 읽을 수 없어 모든 작업을 거부하고 있습니다: runner.json: not JSON")");
  });
}

class ReleasedPageActivityTest : public PageActivityTest {
 protected:
  static gtk_shell::GtkShellOptions released_after(std::chrono::milliseconds delay) {
    gtk_shell::GtkShellOptions o;
    o.window.release_view_after = delay;
    return o;
  }
  ReleasedPageActivityTest() : PageActivityTest(released_after(std::chrono::milliseconds(1000))) {}
};

TEST_F(ReleasedPageActivityTest, EventsWhileThePageIsGoneAreDroppedAndTheNewPageReadsTheActivity) {
  Json state = activity(false, Json::array(), Json::array({job("s-1", "running", "claude_code", "/a")}));
  context_.activity = [&] { return state; };
  with_page([&](WebKitWebView* view) {
    expect_page(view, "return document.querySelectorAll('#jobs > li').length;", "1");
    EXPECT_TRUE(shell_.hide_window("main").ok());
    ASSERT_TRUE(pump_until([&] { return hosts_.view() == nullptr && !shell_.window_host_running(); }))
        << "the page was kept";
    state = activity(true, Json::array(), Json::array({job("s-2", "succeeded", "codex_app", "/b", kNow),
                                                       job("s-1", "cancelled", "claude_code", "/a", kNow)}));
    for (int i = 0; i < 3; ++i) shell_.send_page_event("activity", state);
    testing::pump_for(std::chrono::milliseconds(200));  // delivered to nothing, and nothing breaks
    EXPECT_TRUE(shell_.show_window("main").ok());
    ASSERT_TRUE(pump_until([&] { return loaded(); }));
    expect_page(hosts_.view(),
                "return [[...document.querySelectorAll('#jobs > li')].map(li => li.dataset.sessionId),"
                " document.getElementById('pause-jobs').checked];",
                R"([["s-2","s-1"],true])");
    // The new page is told of changes again (once the reads its opening and its focus
    // started, which would show the older state, are done).
    testing::pump_for(std::chrono::milliseconds(500));
    shell_.send_page_event("activity", activity(false, Json::array(), Json::array({job("s-3", "running", "claude_code", "/c")})));
    expect_page(hosts_.view(),
                "return [[...document.querySelectorAll('#jobs > li')].map(li => li.dataset.sessionId),"
                " document.getElementById('pause-jobs').checked];",
                R"([["s-3"],false])");
  });
}

}  // namespace
}  // namespace app_lib
