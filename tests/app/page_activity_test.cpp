// The activity section of the real settings page, under a private X server: the page is
// fed through the real command table (with stand-in runner functions in its context) and
// through events pushed by the shell, and the tests read what it shows from the DOM and
// click it like a user.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "app/job_detail.h"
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
    context_.agent_clients.detect = [](const std::string&) { return enable::DetectedClients{}; };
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
  context_.set_paused = [&](bool paused, bool) {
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
                "[" + text + "," + text + "," + text + "," + text + "," + text + "," + text + "," +
                    base::to_compact(Json("서비스와 연결하지 못했습니다: " + hostile)) + "]");
    // A text that is no Korean sentence (a lower layer's) reads as one, ": " and the text.
    expect_page(view, "return document.querySelector('#jobs .job-error').textContent;",
                base::to_compact(Json("작업 중 오류가 났습니다: " + hostile + " (" + hostile + ")")));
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

// --- one job's detail -------------------------------------------------------------------

// A session id a record can be kept under.
std::string uuid(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// What the detail shows of the record, as JSON: each entry's kind and text.
constexpr const char* kReadEntries = R"JS(
  return [...document.querySelectorAll('#detail-entries > li')].map(li =>
    [li.className.replace('entry kind-', ''), li.querySelector('.entry-text').textContent]);)JS";

// The detail as the program gives it: a real record store on disk, the program's detail and
// its live feed to the page, wired to the command table as the application wires them.
class PageJobDetailTest : public PageActivityTest {
 protected:
  PageJobDetailTest() {
    records_ = runner::JobRecords::start(dir_.path());
    feed_ = std::make_shared<JobDetailFeed>([this](std::function<void()> task) { shell_.post(std::move(task)); },
                                            [this](const Json& event) { shell_.send_page_event("job_record", event); });
    records_->set_line_observer(
        [feed = feed_](const std::string& id, std::uint64_t seq, std::string_view line) { feed->line(id, seq, line); });
    context_.activity = [this] {
      std::lock_guard lock(m_);
      return state_;
    };
    context_.watch_job = [this](const std::optional<std::string>& id) {
      {
        std::lock_guard lock(m_);
        watched_.push_back(id.value_or("none"));
      }
      feed_->watch(id);
    };
    context_.job_detail = [this](const std::string& id, std::size_t count) -> base::Result<Json> {
      runner::JobActivity job;
      {
        std::lock_guard lock(m_);
        counts_.push_back(count);
        job = job_;
      }
      if (id != job.session_id) return base::fail("이 작업은 더 이상 기록에 없습니다: " + id);
      return job_detail_json(job, records_->read_lines(id), count);
    };
    context_.open_job_folder = [this](const std::string& id) -> base::Status {
      std::lock_guard lock(m_);
      opened_.push_back(id);
      return {};
    };
  }
  ~PageJobDetailTest() override { records_->stop(std::chrono::steady_clock::now() + std::chrono::seconds(5)); }

  void set_job(const runner::JobActivity& job) {
    std::lock_guard lock(m_);
    job_ = job;
    state_ = activity(false, Json::array(), Json::array({runner::job_json(job)}));
    state_["jobs"][0]["ended_by_words"] = runner::is_final_job_status(job.status) ? Json("사용자가 중지했습니다") : Json(nullptr);
  }
  Json state() {
    std::lock_guard lock(m_);
    return state_;
  }
  template <class T>
  T locked(const T& value) {
    std::lock_guard lock(m_);
    return value;
  }

  static runner::JobActivity running_job(const std::string& id) {
    runner::JobActivity j;
    j.session_id = id;
    j.label = "알파 팀";
    j.runtime_kind = "claude_code";
    j.cwd = "/home/me/project";
    j.prompt = "테스트를 고쳐 주세요";
    j.status = "running";
    j.started_at = runner::WallTime(std::chrono::milliseconds(kNow - 10'000));
    return j;
  }

  static std::string assistant(const std::string& text) {
    return base::to_compact(base::Json{{"type", "assistant"},
                                       {"message", {{"content", base::Json::array({{{"type", "text"}, {"text", text}}})}}}});
  }

  std::mutex m_;
  Json state_;
  runner::JobActivity job_;
  std::vector<std::string> watched_;
  std::vector<std::size_t> counts_;
  std::vector<std::string> opened_;
  std::shared_ptr<runner::JobRecords> records_;
  std::shared_ptr<JobDetailFeed> feed_;
};

// A row opens the job's detail: its record as readable entries, which grow as the agent
// writes (pushed, never asked for), whatever the agent's text holds; its end brings the
// final message and who ended it; "폴더 열기" asks for the job's folder; closing lets go.
TEST_F(PageJobDetailTest, ARowOpensTheRecordWhichFollowsTheRunningJobAndShowsHostileTextAsText) {
  const std::string id = uuid(1);
  auto job = running_job(id);
  set_job(job);
  auto record = records_->open(id);
  record->note(base::Json{{"event", "started"}, {"prompt", "테스트를 고쳐 주세요\n그리고 알려 주세요"}, {"runtime_kind", "claude_code"},
                          {"cwd", "/home/me/project"}});
  record->agent_line(assistant("첫 메시지"), true);
  ASSERT_TRUE(records_->flush());
  const std::string hostile =
      "it's \"q\" </script><script>window.pwned=1</script><img src=x onerror=\"window.pwned=2\"> \xE2\x80\xA8 ls \xE2\x80\xA9";
  const std::string megabyte(1'000'000, 'm');

  with_page([&](WebKitWebView* view) {
    expect_page(view, "return document.querySelectorAll('#jobs > li').length;", "1");
    run_js(view, "document.querySelector('#jobs > li .job-folder').click();");
    expect_page(view, kReadEntries, R"([["status","시작: Claude Code · /home/me/project"],["message","첫 메시지"]])");
    expect_page(view,
                "return [document.getElementById('job-detail').hidden, document.getElementById('detail-prompt').textContent,"
                " document.getElementById('detail-status').textContent, document.getElementById('detail-stop').hidden];",
                R"([false,"테스트를 고쳐 주세요\n그리고 알려 주세요","실행 중",false])");
    EXPECT_EQ(locked(watched_), std::vector<std::string>{id});

    // The agent writes on: each line arrives by itself, hostile or huge, as text.
    record->agent_line(assistant(hostile), true);
    record->agent_line(assistant(megabyte), true);
    record->agent_line("not json </script>", false);
    expect_page(view, "return document.querySelectorAll('#detail-entries > li').length;", "5");
    expect_page(view,
                "const t = [...document.querySelectorAll('#detail-entries .entry-text')].map(e => e.textContent);"
                " return [t[2], t[3].length, t[3] === 'm'.repeat(1000000), t[4]];",
                "[" + base::to_compact(Json(hostile)) + R"(,1000000,true,"not json </script>"])");
    testing::pump_for(std::chrono::milliseconds(200));
    EXPECT_EQ(run_js(view, "return [window.pwned === undefined, document.querySelectorAll('#job-detail img, #job-detail script').length];").value,
              "[true,0]");

    // "폴더 열기" names the job, not a path.
    run_js(view, "document.getElementById('detail-open-folder').click();");
    EXPECT_TRUE(pump_until([&] { return !locked(opened_).empty(); }));
    EXPECT_EQ(locked(opened_), std::vector<std::string>{id});

    // The job ends: the detail reads its end once more.
    record->note(base::Json{{"event", "final_message"}, {"text", "모두 고쳤습니다"}});
    record->note(base::Json{{"event", "ended"}, {"status", "cancelled"}, {"ended_by", "user"}});
    record->close();
    ASSERT_TRUE(records_->flush());
    job.status = "cancelled";
    job.ended_at = runner::WallTime(std::chrono::milliseconds(kNow));
    job.ended_by = "user";
    job.final_message = "모두 고쳤습니다";
    set_job(job);
    shell_.send_page_event("activity", state());
    expect_page(view,
                "return [document.getElementById('detail-status').textContent, document.getElementById('detail-ended-by').textContent,"
                " document.getElementById('detail-final').textContent, document.getElementById('detail-stop').hidden];",
                R"(["취소됨","사용자가 중지했습니다","모두 고쳤습니다",true])");
    expect_page(view,
                "const t = [...document.querySelectorAll('#detail-entries .entry-text')].slice(-2).map(e => e.textContent);"
                " return t;",
                R"J(["모두 고쳤습니다","끝남: 취소됨 (사용자가 중지했습니다)"])J");
    // Escape closes it, and the page watches nothing any more.
    run_js(view, "document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'}));");
    expect_page(view, "return document.getElementById('job-detail').hidden;", "true");
    EXPECT_TRUE(pump_until([&] { return locked(watched_).size() == 2; }));
    EXPECT_EQ(locked(watched_).back(), "none");
  });
}

// A long record opens at its last 500 entries; "이전 기록 더 보기" brings older ones in
// above without moving what is in view; a flood of live entries keeps the list bounded.
TEST_F(PageJobDetailTest, ALongRecordShowsItsLastEntriesAndMoreOnRequest) {
  const std::string id = uuid(2);
  set_job(running_job(id));
  auto record = records_->open(id);
  for (int i = 0; i < 1200; ++i) record->agent_line(assistant("m" + std::to_string(i)), true);
  ASSERT_TRUE(records_->flush());
  with_page([&](WebKitWebView* view) {
    expect_page(view, "return document.querySelectorAll('#jobs > li').length;", "1");
    run_js(view, "document.querySelector('#jobs > li').dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'}));");
    constexpr const char* kEnds =
        "const t = [...document.querySelectorAll('#detail-entries .entry-text')].map(e => e.textContent);"
        " return [t.length, t[0], t[t.length - 1], document.getElementById('detail-more').hidden];";
    expect_page(view, kEnds, R"([500,"m700","m1199",false])");
    run_js(view, "document.getElementById('detail-more').click();");
    expect_page(view, kEnds, R"([1000,"m200","m1199",false])");
    EXPECT_EQ(locked(counts_), (std::vector<std::size_t>{500, 1000}));
    run_js(view, "document.getElementById('detail-more').click();");
    expect_page(view, kEnds, R"([1200,"m0","m1199",true])");
    // A flood: the page keeps at most twice its first count, the newest last.
    for (int i = 1200; i < 4200; ++i) record->agent_line(assistant("m" + std::to_string(i)), true);
    expect_page(view,
                "const t = [...document.querySelectorAll('#detail-entries .entry-text')].map(e => e.textContent);"
                " return [t.length <= 1000, t[t.length - 1], document.getElementById('detail-more').hidden];",
                R"([true,"m4199",false])");
  });
}

// Filters show all, running or failed jobs; clearing asks first, then forgets the finished
// jobs through the program and shows what is left.
TEST_F(PageActivityTest, FiltersAndClearingTheFinishedJobs) {
  Json state = activity(false, Json::array(),
                        Json::array({job("s-run", "running", "claude_code", "/a"),
                                     job("s-fail", "failed", "codex_app", "/b", kNow, "실패했습니다"),
                                     job("s-ok", "succeeded", "claude_code", "/c", kNow)}));
  std::mutex m;
  int cleared = 0;
  context_.activity = [&] {
    std::lock_guard lock(m);
    return state;
  };
  context_.clear_finished = [&]() -> base::Result<Json> {
    std::lock_guard lock(m);
    ++cleared;
    state["jobs"] = Json::array({state["jobs"][0]});
    return Json{{"removed", 2}};
  };
  constexpr const char* kRows = "return [...document.querySelectorAll('#jobs > li')].map(li => li.dataset.sessionId);";
  with_page([&](WebKitWebView* view) {
    expect_page(view, kRows, R"(["s-run","s-fail","s-ok"])");
    run_js(view, "document.querySelector('.filter[data-filter=running]').click();");
    expect_page(view, kRows, R"(["s-run"])");
    run_js(view, "document.querySelector('.filter[data-filter=failed]').click();");
    expect_page(view, kRows, R"(["s-fail"])");
    expect_page(view, "return document.querySelector('.filter[data-filter=failed]').getAttribute('aria-pressed');", R"("true")");
    // An event keeps the filter.
    {
      std::lock_guard lock(m);
      state["jobs"].push_back(job("s-fail2", "failed", "codex_app", "/d", kNow));
      shell_.send_page_event("activity", state);
    }
    expect_page(view, kRows, R"(["s-fail","s-fail2"])");
    run_js(view, "document.querySelector('.filter[data-filter=all]').click();");
    expect_page(view, kRows, R"(["s-run","s-fail","s-ok","s-fail2"])");

    // Asked first; "취소" does nothing.
    run_js(view, "document.getElementById('clear-finished').click();");
    expect_page(view,
                "return [document.getElementById('clear-confirm').hidden, document.getElementById('clear-question').textContent];",
                R"([false,"끝난 작업 3개의 기록을 이 기기에서 지울까요? 실행 중인 작업은 남습니다. 지운 기록은 되살릴 수 없습니다."])");
    run_js(view, "document.getElementById('clear-no').click();");
    expect_page(view, "return document.getElementById('clear-confirm').hidden;", "true");
    testing::pump_for(std::chrono::milliseconds(100));
    {
      std::lock_guard lock(m);
      EXPECT_EQ(cleared, 0);
    }
    run_js(view, "document.getElementById('clear-finished').click();");
    run_js(view, "document.getElementById('clear-yes').click();");
    expect_page(view, kRows, R"(["s-run"])");
    expect_page(view, "return [document.getElementById('clear-confirm').hidden, document.getElementById('clear-finished').disabled];",
                "[true,true]");
    std::lock_guard lock(m);
    EXPECT_EQ(cleared, 1);
  });
}

// Paired, the activity comes first and fifteen jobs fit a 900-pixel-high window; unpaired,
// pairing comes first. A pause that waits for its running job says so, and "지금 중지" stops it.
TEST_F(PageActivityTest, ActivityFirstOncePairedFifteenJobsFitAndThePauseWaitsInWords) {
  Json jobs = Json::array({job("s-run", "running", "claude_code", "/home/me/a/very/long/folder/name/that/goes/on")});
  for (int i = 1; i < 15; ++i) {
    jobs.push_back(job("s-" + std::to_string(i), i % 3 ? "succeeded" : "failed", "codex_app", "/w/" + std::to_string(i),
                       kNow, i % 3 ? Json(nullptr) : Json("exit status: 1"), nullptr));
  }
  Json state = activity(true, Json::array({connection("알파 팀", "connected")}), jobs);
  context_.activity = [&] { return state; };
  std::mutex m;
  std::vector<std::pair<bool, bool>> asked;
  context_.set_paused = [&](bool paused, bool now) {
    std::lock_guard lock(m);
    asked.emplace_back(paused, now);
    return base::Status{};
  };
  with_page([&](WebKitWebView* view) {
    expect_page(view, "return document.querySelectorAll('#jobs > li').length;", "15");
    // Unpaired: pairing is the first card.
    expect_page(view,
                "const cards = [...document.querySelectorAll('main > section')];"
                " cards.sort((a, b) => a.getBoundingClientRect().top - b.getBoundingClientRect().top ||"
                " a.getBoundingClientRect().left - b.getBoundingClientRect().left); return cards[0].id;",
                R"("pair")");
    run_js(view, "renderStatus({...state.status, workspaces: [['w1', '알파 팀']]});");
    expect_page(view,
                "const a = document.getElementById('activity').getBoundingClientRect();"
                " return [...document.querySelectorAll('main > section')].every(s => s.id === 'activity' ||"
                " s.getBoundingClientRect().top >= a.bottom);",
                "true");
    expect_page(view,
                "const rows = document.querySelectorAll('#jobs > li');"
                " return [window.innerHeight >= 900, rows[14].getBoundingClientRect().bottom <= 900,"
                " [...rows].every(r => r.querySelector('.job-prompt').getClientRects().length === 1 &&"
                " r.querySelector('.job-prompt').getBoundingClientRect().height < 20)];",
                "[true,true,true]");
    // Paused with a job still running: it says so, and "지금 중지" is there.
    expect_page(view,
                "return [document.getElementById('paused-note').textContent, document.getElementById('stop-now').hidden];",
                R"(["실행 중인 작업이 끝나면 멈춥니다. 그동안 새 작업은 받지 않습니다.",false])");
    run_js(view, "document.getElementById('stop-now').click();");
    EXPECT_TRUE(pump_until([&] {
      std::lock_guard lock(m);
      return !asked.empty();
    }));
    {
      std::lock_guard lock(m);
      EXPECT_EQ(asked, (std::vector<std::pair<bool, bool>>{{true, true}}));
    }
    state["jobs"][0] = job("s-run", "cancelled", "claude_code", "/a", kNow);
    shell_.send_page_event("activity", state);
    expect_page(view,
                "return [document.getElementById('paused-note').textContent, document.getElementById('stop-now').hidden];",
                R"(["일시 중지했습니다. 새 작업을 받지 않고 서비스와의 연결도 닫습니다.",true])");
  });
}

// The hand-off in words, and only where it means something.
TEST_F(PageActivityTest, TheHandOffLineShowsOnlyWhereClaudeDesktopIsOrItDidSomething) {
  const auto with_handoff = [](const std::string& id, const char* status) {
    Json j = job(id, "succeeded", "claude_code", "/w", kNow);
    j["handoff_status"] = status;
    return j;
  };
  Json state = activity(false, Json::array(),
                        Json::array({with_handoff("s-failed", "failed"), with_handoff("s-pending", "pending"),
                                     with_handoff("s-opened", "opened"), job("s-codex", "succeeded", "codex_app", "/w", kNow)}));
  context_.activity = [&] { return state; };
  constexpr const char* kHandoffs =
      "return [...document.querySelectorAll('#jobs > li')].map(li => li.querySelector('.job-handoff') ?"
      " li.querySelector('.job-handoff').textContent : null);";
  with_page([&](WebKitWebView* view) {
    expect_page(view, kHandoffs, R"([null,null,"Claude Desktop으로 인계함",null])");
    state["claude_desktop"] = true;
    shell_.send_page_event("activity", state);
    expect_page(view, kHandoffs,
                R"(["Claude Desktop 인계 실패","Claude Desktop 인계 대기","Claude Desktop으로 인계함",null])");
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
