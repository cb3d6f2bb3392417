// What keeping a job's record costs the agent: the stand-in claude (tests/fakes/claude on
// PATH) prints `lines` stream lines as fast as it can ("flood <lines>"), as a session of the
// program reads them, with its record kept (each line queued to the records' writer, as the
// runner does) and without, alternately in the same run. Each time is from the start of the
// session to its final status; prints the medians and their ratio (goal: at most 1.1), and
// checks that each kept record ends with the agent's last line.
//
//   record_bench [lines (100000)] [rounds (7)]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_sessions/sessions.h"
#include "runner/job_record.h"

namespace {

namespace as = app_lib::agent_sessions;
using Clock = std::chrono::steady_clock;

std::string session_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int lines = argc > 1 ? std::atoi(argv[1]) : 100000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  char tmpl[] = "/tmp/record-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const std::filesystem::path work = tmpl;
  std::filesystem::create_directories(work / "project");
  auto records = app_lib::runner::JobRecords::start(work / "app");
  auto registry = std::make_shared<as::SessionRegistry>();

  std::vector<double> on, off;
  int n = 0;
  bool complete = true;
  for (int round = 0; round < 2 * rounds + 2; ++round) {
    const bool keep = round % 2 == 1;
    const std::string id = session_id(++n);
    app_lib::runner::JobRecordPtr record = keep ? records->open(id) : nullptr;
    as::OutputObserver observer;
    if (record) observer = [record](std::string_view line, bool is_json) { record->agent_line(line, is_json); };
    const auto t0 = Clock::now();
    auto started = as::start_agent_session(*registry, id, "claude_code", "flood " + std::to_string(lines),
                                           (work / "project").string(), observer);
    if (!started) {
      std::fprintf(stderr, "record_bench: %s\n", started.error().c_str());
      return 1;
    }
    for (;;) {
      auto run = as::agent_session_snapshot(*registry, id);
      if (!run || as::is_terminal_status(run->status)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    as::release_agent_session(*registry, id);
    if (record) record->close();
    record.reset();
    if (round < 2) continue;  // warm-up: one of each
    (keep ? on : off).push_back(ms);
    if (keep) {
      records->flush(std::chrono::seconds(30));
      // Its end is there (a long flood is cut in its middle at the record's cap).
      std::ifstream in(records->path_of(id));
      std::string last;
      for (std::string line; std::getline(in, line);) last = line;
      if (last.find("flooded") == std::string::npos) complete = false;
    }
  }
  records->stop(Clock::now() + std::chrono::seconds(10));
  registry->stop(Clock::now() + std::chrono::seconds(5));
  std::filesystem::remove_all(work);
  const double m_on = median(on), m_off = median(off);
  std::printf("flood of %d lines, %d rounds each, alternating\n", lines, rounds);
  std::printf("  record off: median %.1f ms (min %.1f, max %.1f)\n", m_off, *std::min_element(off.begin(), off.end()),
              *std::max_element(off.begin(), off.end()));
  std::printf("  record on:  median %.1f ms (min %.1f, max %.1f)\n", m_on, *std::min_element(on.begin(), on.end()),
              *std::max_element(on.begin(), on.end()));
  std::printf("  ratio on/off: %.3f (goal <= 1.1)%s\n", m_on / m_off, complete ? "" : "  [record incomplete!]");
  return complete ? 0 : 1;
}
