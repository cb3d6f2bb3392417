// The activity journal's append (one job line: JSON encoding, open, O_APPEND write,
// close; a final state also flushed to disk) against its peer, a bare O_APPEND write of
// the same bytes to a descriptor kept open. Prints the medians in microseconds and the
// ratio. Usage: journal_bench [folder] (default: a new folder under /tmp).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "runner/activity.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 2000;

// Passes the round number to the step, so each round can write a job of its own. Whatever the step
// does is timed, building the job included.
double median_us(const std::function<void(int)>& step) {
  std::vector<double> times;
  times.reserve(kRounds);
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = Clock::now();
    step(i);
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // Only the middle value has to be in its place, so a full sort is not needed. For 2000 rounds it
  // is index 1000, the upper of the middle two.
  std::nth_element(times.begin(), times.begin() + kRounds / 2, times.end());
  return times[kRounds / 2];
}

app_lib::runner::JobActivity job(int i, const char* status) {
  app_lib::runner::JobActivity j;
  // The large base keeps the last group at 12 digits in every round: round 7 gives 100000000007,
  // so the line length does not vary with the number.
  j.session_id = "00000000-0000-4000-8000-" + std::to_string(100000000000 + i);
  j.label = "workspace:0f6e3c1a-7d2b-4c4e-9b1f-2a6d8e5c4b3a";
  j.runtime_kind = "claude_code";
  j.cwd = "/home/someone/projects/teskaron-example";
  j.prompt = std::string(200, 'p');
  j.status = status;
  j.started_at = std::chrono::system_clock::now();
  if (app_lib::runner::is_final_job_status(status)) j.ended_at = j.started_at;
  return j;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path();
  if (folder.empty()) {
    char tmpl[] = "/tmp/journal-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    folder = tmpl;
  }
  const app_lib::runner::ActivityJournal journal(folder);
  // Encoded once, outside the clock, so the peer's time is the write alone.
  const std::string line = app_lib::base::to_compact(app_lib::runner::job_json(job(0, "running"))) + "\n";
  const int peer = ::open((folder / "peer.jsonl").c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (peer < 0) return 1;

  const double start = median_us([&](int i) { (void)journal.append(job(i, "running")); });
  // The negation uses the result of write, which a cast to void alone does not do for compilers
  // that warn about ignoring it.
  const double start_peer = median_us([&](int) { (void)!::write(peer, line.data(), line.size()); });
  const double final_state = median_us([&](int i) { (void)journal.append(job(i, "succeeded")); });
  // The flush is inside the step, to match the one the journal makes for a final state.
  const double final_peer = median_us([&](int) {
    (void)!::write(peer, line.data(), line.size());
    (void)::fsync(peer);
  });
  ::close(peer);
  std::printf("journal append (job start), median: %.1f us; bare write: %.1f us; ratio %.1f\n", start, start_peer,
              start / start_peer);
  std::printf("journal append (final state, flushed), median: %.1f us; bare write+fsync: %.1f us; ratio %.2f\n",
              final_state, final_peer, final_state / final_peer);
  std::printf("folder: %s (%s)\n", folder.c_str(), argc > 1 ? "kept" : "removed");
  // Only a folder made here is removed; one named by the caller stays, with the lines written to
  // it.
  if (argc <= 1) fs::remove_all(folder);
  return 0;
}
