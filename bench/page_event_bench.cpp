// The activity section's update time (bench/page_event_bench.sh): the GTK shell with the real
// settings page; another thread sends "activity" events through Shell::send_page_event, as
// the runner does, and the page notes when its job list changed (a MutationObserver) and the
// next animation frame after that (the change on screen). The peer is the page's own read of
// the same activity through the command bridge (invoke runner_activity, then the same
// rendering). Times are wall-clock milliseconds on both sides.
//
// Usage: page_event_bench [events (50)] [jobs per event (50)] [ms between events (100)]
// Needs a display (the script starts Xvfb) and a HOME it may write to.
#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "gtk_shell/gtk_shell.h"
#include "gtk_shell/gtk_test_support.h"

namespace {

using app_lib::base::OrderedJson;

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// An activity whose newest job is "s-<n>": the page's first row tells which event it shows.
OrderedJson activity(int n, int jobs) {
  const auto ms = static_cast<std::int64_t>(now_ms());
  OrderedJson list = OrderedJson::array();
  for (int i = 0; i < jobs; ++i) {
    list.push_back(OrderedJson{{"session_id", "s-" + std::to_string(n - i)},
                               {"label", "알파 팀"},
                               {"runtime_kind", i % 2 ? "codex_app" : "claude_code"},
                               {"cwd", "/home/me/projects/project-" + std::to_string(i)},
                               {"prompt", std::string(200, 'x')},
                               {"status", "succeeded"},
                               {"started_at", ms - 60'000},
                               {"ended_at", ms - 1'000},
                               {"error", nullptr},
                               {"error_code", nullptr},
                               {"handoff_status", nullptr}});
  }
  OrderedJson connection{{"label", "알파 팀"}, {"state", "connected"}, {"since", ms - 60'000},
                         {"next_attempt", nullptr}, {"last_error", nullptr}};
  return OrderedJson{{"paused", false}, {"connections", OrderedJson::array({connection})}, {"jobs", std::move(list)}};
}

struct Figures {
  double median = 0;
  double p90 = 0;
  double max = 0;
};

Figures figures(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  const auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<std::size_t>(q * (v.size() - 1) + 0.5))]; };
  return {v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2, at(0.9), v.back()};
}

void print(const char* what, const Figures& f) {
  std::printf("  %-44s median %7.2f ms  p90 %7.2f ms  max %7.2f ms\n", what, f.median, f.p90, f.max);
}

// The marks the page has taken, as [[n, changed, painted], ...].
std::vector<std::vector<double>> marks(WebKitWebView* view) {
  auto out = app_lib::testing::run_js(view, "return window.benchMarks;");
  auto parsed = app_lib::base::parse_json(out.value);
  std::vector<std::vector<double>> rows;
  if (!out.ok || !parsed.ok() || !parsed->is_array()) return rows;
  for (const auto& r : *parsed) rows.push_back(r.get<std::vector<double>>());
  return rows;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace app_lib;
  const int events = argc > 1 ? std::atoi(argv[1]) : 50;
  const int jobs = argc > 2 ? std::atoi(argv[2]) : 50;
  const int gap_ms = argc > 3 ? std::atoi(argv[3]) : 100;
  gtk_shell::prepare_engine_environment();  // as the program runs the engine
  if (!gtk_init_check(nullptr, nullptr)) {
    std::fprintf(stderr, "page_event_bench: no display\n");
    return 1;
  }
  // The window host in this process, so the page can be read directly; the same channel
  // and messages as the window's own process carry the events.
  testing::InProcessWindowHosts hosts;
  gtk_shell::GtkShellOptions shell_options;
  shell_options.launch_window_host = hosts.launcher();
  gtk_shell::GtkShell shell(testing::test_environment(), shell_options);
  int current = 0;  // the activity the command answers with (main thread)
  app_ui::ShellHandlers handlers;
  handlers.invoke_command = [&](const std::string& name, const std::string&, app_ui::CommandReply reply) {
    if (name == "runner_activity") return reply(activity(current, jobs));
    if (name == "daemon_status")
      return reply(OrderedJson{{"running", true}, {"port", 8791}, {"device_name", "bench"}, {"install_id", "bench"},
                               {"default_workspace_id", nullptr}, {"workspaces", OrderedJson::array()},
                               {"pending_folder_keys", OrderedJson::array()},
                               {"pending_agent_choices", OrderedJson::object()}});
    reply(base::fail("알 수 없는 명령입니다: " + name));
  };
  int status = 0;
  handlers.setup = [&]() -> base::Status {
    (void)shell.show_window("main");
    if (!testing::pump_until([&] { return hosts.window() != nullptr && hosts.window()->loaded(); }))
      return base::fail("the page did not load");
    WebKitWebView* view = hosts.view();
    // The page's own first read, then the marks: one per change of the job list.
    if (!testing::pump_until([&] {
          return testing::run_js(view, "return document.querySelectorAll('#jobs > li').length;").value ==
                 std::to_string(jobs);
        }))
      return base::fail("the page did not show the first activity");
    // The page's first seconds (fonts, the first frames) are not what is measured.
    testing::pump_for(std::chrono::seconds(3));
    testing::run_js(view, R"JS(
      window.benchMarks = [];
      window.benchArrivals = [];
      const wall = () => performance.timeOrigin + performance.now();
      // When the pushed script starts to run in the page.
      const dispatch = window.dispatchEvent.bind(window);
      window.dispatchEvent = (e) => {
        if (e.type === 'teskaron:activity') window.benchArrivals.push(wall());
        return dispatch(e);
      };
      new MutationObserver(() => {
        const first = document.querySelector('#jobs > li');
        const mark = [Number(first.dataset.sessionId.slice(2)), wall(), 0];
        window.benchMarks.push(mark);
        requestAnimationFrame(() => { mark[2] = wall(); });
      }).observe(document.getElementById('jobs'), {childList: true});)JS");

    // Pushed: from another thread, spaced so each is measured on its own.
    std::vector<double> sent(static_cast<std::size_t>(events) + 1, 0);
    std::vector<double> call_ms;  // the send call itself (the script is made on the sender's thread)
    std::atomic<bool> sending{true};
    std::thread sender([&] {
      for (int n = 1; n <= events; ++n) {
        auto detail = activity(n, jobs);  // built before the clock starts, as the runner's snapshot is
        sent[static_cast<std::size_t>(n)] = now_ms();
        shell.send_page_event("activity", detail);
        call_ms.push_back(now_ms() - sent[static_cast<std::size_t>(n)]);
        std::this_thread::sleep_for(std::chrono::milliseconds(gap_ms));
      }
      sending = false;
    });
    // Only the loop turns meanwhile: asking the page how far it is would load both sides.
    testing::pump_until([&] { return !sending; }, std::chrono::seconds(60 + events * gap_ms / 1000 * 2));
    sender.join();
    testing::pump_for(std::chrono::milliseconds(500));  // the last change and frame
    std::vector<double> changed, painted, arrived;
    {
      auto out = testing::run_js(view, "return window.benchArrivals;");
      auto parsed = base::parse_json(out.value);
      if (out.ok && parsed.ok() && parsed->is_array())
        for (std::size_t i = 0; i < parsed->size() && i + 1 < sent.size(); ++i)
          arrived.push_back((*parsed)[i].get<double>() - sent[i + 1]);
    }
    for (const auto& m : marks(view)) {
      const auto n = static_cast<std::size_t>(m[0]);
      if (n < 1 || n >= sent.size()) continue;
      changed.push_back(m[1] - sent[n]);
      if (m[2] > 0) painted.push_back(m[2] - sent[n]);
      if (std::getenv("PAGE_EVENT_BENCH_EACH") != nullptr)
        std::printf("  event %zu: changed %.1f ms, frame %.1f ms\n", n, m[1] - sent[n], m[2] > 0 ? m[2] - sent[n] : -1.0);
    }

    // The peer: the page asks for the same activity through the bridge and renders it.
    std::vector<double> pulled, pulled_painted;
    for (int i = 0; i < events; ++i) {
      current = events + 1 + i;
      auto out = testing::run_js(view, "const n = " + std::to_string(current) + ";" + R"JS(
        const wall = () => performance.timeOrigin + performance.now();
        const t0 = wall();
        await refreshActivity();
        const m = await new Promise((resolve) => {
          const look = () => {
            const found = window.benchMarks.find((x) => x[0] === n && x[2] > 0);
            if (found) resolve(found); else requestAnimationFrame(look);
          };
          look();
        });
        return [m[1] - t0, m[2] - t0];)JS");
      auto parsed = base::parse_json(out.value);
      if (!out.ok || !parsed.ok() || !parsed->is_array() || parsed->size() != 2) continue;
      pulled.push_back((*parsed)[0].get<double>());
      pulled_painted.push_back((*parsed)[1].get<double>());
    }

    std::printf("activity events, %d events of %d jobs, %d ms apart (%zu changes seen):\n", events, jobs, gap_ms,
                changed.size());
    print("send_page_event call (on the sender's thread):", figures(call_ms));
    print("send_page_event -> script runs in the page:", figures(arrived));
    print("send_page_event -> job list changed:", figures(changed));
    print("send_page_event -> next animation frame:", figures(painted));
    std::printf("the peer, the page reading the activity itself (%zu reads):\n", pulled.size());
    print("invoke runner_activity -> job list changed:", figures(pulled));
    print("invoke runner_activity -> next animation frame:", figures(pulled_painted));
    const auto push = figures(changed).median, pull = figures(pulled).median;
    if (pull > 0) std::printf("  ratio pushed/read (job list changed, medians): %.2f\n", push / pull);
    std::printf("  goal: pushed change within 200 ms (median %s)\n", push <= 200 ? "met" : "NOT met");
    if (changed.size() < static_cast<std::size_t>(events)) status = 1;
    shell.exit(status);
    return base::Status{};
  };
  auto r = shell.run(std::move(handlers));
  if (!r.ok()) {
    std::fprintf(stderr, "page_event_bench: %s\n", r.error().c_str());
    return 1;
  }
  return *r;
}
