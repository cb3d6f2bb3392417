// What the job policy adds to a job's start: reading the policy (runner.json, unchanged
// since the last job: one stat) and checking the job against it, with 50 listed folders,
// for a job inside the last of them (every folder is looked at) and one outside them
// all. Its peer is what every start already does with the folder: resolving it (the
// session's own canonicalisation). Prints the medians in microseconds, the ratio to the
// peer, and whether the goal (at most 50 µs) holds.
// Usage: policy_bench [folder] (default: a new folder under /tmp).
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runner/policy.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace app_lib::runner;
constexpr int kRounds = 5000;
constexpr int kListed = 50;
constexpr double kGoalUs = 50;

double median_us(const std::function<void()>& step) {
  std::vector<double> times;
  times.reserve(kRounds);
  for (int i = 0; i < 200; ++i) step();  // warm the caches, as a running program has them
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = Clock::now();
    step();
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::nth_element(times.begin(), times.begin() + kRounds / 2, times.end());
  return times[kRounds / 2];
}

// What the runner does for a job arriving: the policy in force, then both checks.
bool admit(const PolicyStore& store, const PolicyJob& job, const std::vector<std::string>& running) {
  auto policy = store.current();
  if (!policy) return false;
  return !check_job(*policy, job, running, {}).refusal;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::path();
  if (folder.empty()) {
    char tmpl[] = "/tmp/policy-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    folder = tmpl;
  }
  folder = fs::canonical(folder);
  const fs::path projects = folder / "home" / "someone" / "projects";
  std::vector<std::string> listed;
  for (int i = 0; i < kListed; ++i) {
    const fs::path p = projects / ("project-" + std::to_string(i));
    fs::create_directories(p / "src" / "module");
    listed.push_back(p.string());
  }
  fs::create_directories(folder / "elsewhere" / "repository");
  const PolicyJob inside{"claude_code", listed.back() + "/src/module"};
  const PolicyJob outside{"claude_code", (folder / "elsewhere" / "repository").string()};
  const std::vector<std::string> running = {listed[0], listed[1]};

  const fs::path defaults_dir = folder / "defaults";
  fs::create_directories(defaults_dir);
  const PolicyStore defaults(defaults_dir);
  const fs::path policy_dir = folder / "policy";
  fs::create_directories(policy_dir);
  PolicyStore store(policy_dir);
  auto written = store.change([&](RunnerPolicy& p) {
    p.folders = FolderScope::listed;
    p.listed_folders = listed;
    p.max_jobs = 4;
    p.one_job_per_folder = true;
    p.max_run_minutes = 120;
    return app_lib::base::Status{};
  });
  if (!written || !admit(store, inside, running) || admit(store, outside, running)) {
    std::fprintf(stderr, "policy_bench: the policy does not decide as expected\n");
    return 1;
  }

  const double peer = median_us([&] {
    char* resolved = ::realpath(inside.cwd.c_str(), nullptr);
    std::free(resolved);
  });
  const double none = median_us([&] { (void)admit(defaults, inside, running); });
  const double allowed = median_us([&] { (void)admit(store, inside, running); });
  const double refused = median_us([&] { (void)admit(store, outside, running); });
  const double worst = std::max({none, allowed, refused});
  std::printf("policy check at a job's start, median of %d, %d listed folders (microseconds):\n", kRounds, kListed);
  std::printf("  peer: resolving the job's folder     %8.2f\n", peer);
  std::printf("  no policy file (the defaults)        %8.2f  (%.1fx the peer)\n", none, none / peer);
  std::printf("  listed, job inside the last folder   %8.2f  (%.1fx the peer)\n", allowed, allowed / peer);
  std::printf("  listed, job outside every folder     %8.2f  (%.1fx the peer)\n", refused, refused / peer);
  std::printf("goal: at most %.0f us: %s\n", kGoalUs, worst <= kGoalUs ? "met" : "NOT met");
  if (argc <= 1) fs::remove_all(folder);
  return worst <= kGoalUs ? 0 : 2;
}
