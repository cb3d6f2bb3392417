// The time from opening a long job's detail to its last entries on screen
// (bench/detail_bench.sh): the GTK shell with the real settings page; a job whose record
// holds `entries` readable entries (one agent message a line); the page's row is clicked
// and the page notes when the detail's list holds the record's last entry and the next
// animation frame after that. The detail is read as the program reads it
// (JobRecords::read_lines, job_detail_json) on a pool thread. Times are the page's own
// clock, from the click.
//
// Usage: detail_bench [entries (50000)] [openings (10)]
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "app/job_detail.h"
#include "base/json.h"
#include "gtk_shell/gtk_shell.h"
#include "gtk_shell/gtk_test_support.h"
#include "runner/job_record.h"

int main(int argc, char** argv) {
  using namespace app_lib;
  using base::OrderedJson;
  // Both counts go through atoi, which gives 0 for text that is not a number. At least one entry
  // is needed for the page to have a last entry to show.
  const int entries = argc > 1 ? std::atoi(argv[1]) : 50000;
  const int openings = argc > 2 ? std::atoi(argv[2]) : 10;
  gtk_shell::prepare_engine_environment();
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "detail_bench: no display\n");
    return 1;
  }
  const std::string id = "00000000-0000-4000-8000-000000000001";
  // HOME has to be set and writable: the record is written below it, in app/jobs, under the job's
  // session id. The same id is given to the job and to read_lines, and that ties the three
  // together.
  const auto app_folder = std::filesystem::path(std::getenv("HOME")) / "app";
  std::filesystem::create_directories(app_folder / "jobs");
  {
    // The inner block closes the stream, and so flushes it, before the records are started and
    // read. Left open, the last lines could still sit in its buffer.
    std::ofstream out(app_folder / "jobs" / (id + ".jsonl"));
    for (int i = 0; i < entries; ++i) {
      // Each line's text is its own number, m0, m1 and so on, so the page can tell the last entry
      // from the others.
      out << R"({"agent":{"type":"assistant","message":{"content":[{"type":"text","text":"m)" << i
          << R"("}]}},"at":1700000000000})" << "\n";
    }
  }
  auto records = runner::JobRecords::start(app_folder);
  runner::JobActivity job;
  job.session_id = id;
  job.label = "알파 팀";
  job.runtime_kind = "claude_code";
  job.cwd = "/home/me/project";
  job.prompt = "긴 작업";
  job.status = "succeeded";
  job.started_at = std::chrono::system_clock::now() - std::chrono::minutes(5);
  job.ended_at = std::chrono::system_clock::now();
  job.ended_by = "agent";

  // Declared before the shell, so it is destroyed after it: the shell is given this object's
  // launcher.
  testing::InProcessWindowHosts hosts;
  gtk_shell::GtkShellOptions shell_options;
  shell_options.launch_window_host = hosts.launcher();
  gtk_shell::GtkShell shell(testing::test_environment(), shell_options);
  app_ui::ShellHandlers handlers;
  // The handlers capture locals of main by reference. That holds because shell.run is called from
  // main and these locals outlive the call.
  handlers.invoke_command = [&](const std::string& name, const std::string& args, app_ui::CommandReply reply) {
    if (name == "runner_activity") {
      // The list holds exactly one job, and the setup step below waits for exactly one row.
      return reply(OrderedJson{{"paused", false}, {"connections", OrderedJson::array()},
                               {"jobs", OrderedJson::array({runner::job_json(job)})}});
    }
    if (name == "runner_watch_job") return reply(OrderedJson(nullptr));
    if (name == "runner_job_detail") {
      // A request without a count gets 500 entries at most asked for, whatever the record holds.
      const auto count = base::Json::parse(args).value("count", 500);
      // Both callbacks below need the reply, the work to answer and the other to report why it
      // failed, so they share one object.
      auto shared = std::make_shared<app_ui::CommandReply>(std::move(reply));
      shell.spawn_blocking({[&, shared, count] { (*shared)(job_detail_json(job, records->read_lines(id), count)); },
                            [shared](const std::string& why) { (*shared)(base::fail(why)); }});
      // Without this return the command would go on to the unknown-command answer at the end, and
      // its reply has already been moved away.
      return;
    }
    if (name == "daemon_status")
      return reply(OrderedJson{{"running", true}, {"port", 8791}, {"device_name", "bench"}, {"install_id", "bench"},
                               {"default_workspace_id", "w"}, {"workspaces", OrderedJson::array({{"w", "알파 팀"}})},
                               {"pending_folder_keys", OrderedJson::array()},
                               {"pending_agent_choices", OrderedJson::object()}});
    reply(base::fail("알 수 없는 명령입니다: " + name));
  };
  int status = 0;
  // The whole measurement runs inside setup; the pump calls keep the main loop turning while it
  // waits for the page.
  handlers.setup = [&]() -> base::Status {
    (void)shell.show_window("main");
    if (!testing::pump_until([&] { return hosts.window() != nullptr && hosts.window()->loaded(); }))
      return base::fail("the page did not load");
    WebKitWebView* view = hosts.view();
    if (!testing::pump_until([&] { return testing::run_js(view, "return document.querySelectorAll('#jobs > li').length;").value == "1"; }))
      return base::fail("no job row");
    testing::pump_for(std::chrono::seconds(2));
    // Entries count from 0, so 50000 of them end with m49999.
    const std::string last = "m" + std::to_string(entries - 1);
    std::vector<double> shown, painted;
    for (int n = 0; n < openings; ++n) {
      // The mark is cleared first, so an earlier round's cannot end this wait, and the observer is
      // in place before the click. It ignores changes until the last child carries the awaited
      // text, then disconnects, leaving one mark a round. to_compact turns the text into a quoted
      // script string.
      testing::run_js(view, "window.benchMark = null; const list = document.getElementById('detail-entries');"
                            " const observer = new MutationObserver(() => {"
                            "  const e = list.lastElementChild;"
                            "  if (!e || e.querySelector('.entry-text').textContent !== " + base::to_compact(base::Json(last)) + ") return;"
                            "  observer.disconnect(); const m = [performance.now() - window.benchStart, 0]; window.benchMark = m;"
                            "  requestAnimationFrame(() => { m[1] = performance.now() - window.benchStart; }); });"
                            " observer.observe(list, {childList: true});"
                            " window.benchStart = performance.now(); document.querySelector('#jobs > li').click();");
      // The second figure stays 0 until the animation frame has run, so waiting for it to be
      // non-zero means both are there to read. A timeout ends the rounds, but earlier ones are
      // still printed.
      if (!testing::pump_until([&] {
            return testing::run_js(view, "return !!(window.benchMark && window.benchMark[1]);").value == "true";
          }, std::chrono::seconds(30))) {
        std::fprintf(stderr, "detail_bench: the detail did not show its last entry\n");
        status = 1;
        break;
      }
      auto m = base::Json::parse(testing::run_js(view, "return window.benchMark;").value);
      shown.push_back(m[0].get<double>());
      painted.push_back(m[1].get<double>());
      // Closes the detail so that the next click opens it anew, and the pause keeps the closing
      // out of that round's time.
      testing::run_js(view, "document.getElementById('detail-close').click();");
      testing::pump_for(std::chrono::milliseconds(300));
    }
    if (!shown.empty()) {
      // The two lists are sorted apart, so their medians may come from different openings. With 10
      // openings the median is index 5, the upper of the middle two.
      std::sort(shown.begin(), shown.end());
      std::sort(painted.begin(), painted.end());
      std::printf("detail of a job with %d record entries, %zu openings\n", entries, shown.size());
      std::printf("  click -> last entries in the list: median %.1f ms (max %.1f)\n", shown[shown.size() / 2], shown.back());
      std::printf("  click -> next frame:               median %.1f ms (max %.1f) (goal <= 300 ms)\n",
                  painted[painted.size() / 2], painted.back());
    }
    // Ends the loop with 0 even after a timeout; that failure reaches the caller through status,
    // which main returns.
    shell.exit(0);
    return base::Status{};
  };
  auto r = shell.run(std::move(handlers));
  records->stop(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (!r.ok()) {
    std::fprintf(stderr, "detail_bench: %s\n", r.error().c_str());
    return 1;
  }
  return status;
}
