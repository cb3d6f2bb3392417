// Keeps the problems that come from watching current and retries what can recover: the
// loopback port that could not be bound and the configuration that could not be written
// are tried again every few seconds, and the runner's connections are looked at whenever
// they change (a credential the gateway refused; the service out of reach for minutes).
//
// Thread contract: `start`, `stop` and the destructor are called by the owner (Services)
// on one thread; `poke` and `retry_now` from any thread. The watch runs one thread of its
// own, in a task group it waits for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "base/problems.h"
#include "base/task_group.h"
#include "daemon/config.h"
#include "daemon/daemon.h"
#include "runner/activity.h"

namespace app_lib {

// How long a connection may fail before the service counts as unreachable.
inline constexpr std::chrono::minutes kUnreachableAfter{5};

// Raises and clears the connection problems of `activity`: a refused credential
// ("credential_refused") for each connection whose last attempt the gateway refused, and
// "service_unreachable" for each that has failed for `unreachable_after` or longer.
// `config` names the workspaces. Returns when the next connection may pass the threshold
// (nothing when none is failing).
std::optional<runner::WallTime> update_connection_problems(const runner::ActivitySnapshot& activity,
                                                           const daemon::StoredConfig& config, runner::WallTime now,
                                                           std::chrono::milliseconds unreachable_after,
                                                           base::ProblemList& problems);

// Raises "policy_unreadable" while the job policy's file cannot be read (every job is
// refused then), and clears it once it can.
void update_policy_problem(const runner::ActivitySnapshot& activity, base::ProblemList& problems);

// How long a streak has lasted, for the user: "12분째 연결 안 됨".
std::string unreachable_for_text(std::chrono::milliseconds streak);

// For a connection (its JSON in the activity) that is failing, how long: "12분째 연결 안 됨";
// empty for one that is not.
std::string failing_since_text(const base::Json& connection, runner::WallTime now);

// The lines `teskaron status` prints first: one block per problem of `problems` (the
// JSON of base::problems_json), with how long it has lasted; empty when there is none.
std::string problems_text(const base::Json& problems, runner::WallTime now);

// The exit status of `teskaron status` while there is a problem.
inline constexpr int kProblemsExit = 4;

class ProblemWatch {
 public:
  struct Options {
    std::chrono::milliseconds retry_interval{5000};
    std::chrono::milliseconds unreachable_after{kUnreachableAfter};
    runner::WallClock now;  // null: the system clock
    // Tries to bind the loopback port again; true once it is bound. Null: nothing to bind.
    std::function<bool()> retry_bind;
  };

  ProblemWatch(std::shared_ptr<base::ProblemList> problems, std::shared_ptr<daemon::Daemon> daemon,
               std::shared_ptr<runner::ActivityModel> activity, Options options);
  ~ProblemWatch();
  ProblemWatch(const ProblemWatch&) = delete;
  ProblemWatch& operator=(const ProblemWatch&) = delete;

  base::Status start();
  // Something changed: look again now.
  void poke();
  // The retries now rather than at their next turn (the user's "다시 시도").
  void retry_now();
  bool stop(base::TaskGroup::Clock::time_point deadline);

 private:
  void loop();

  std::shared_ptr<base::ProblemList> problems_;
  std::shared_ptr<daemon::Daemon> daemon_;
  std::shared_ptr<runner::ActivityModel> activity_;
  Options options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool poked_ = false;
  bool retry_ = false;
  bool stopping_ = false;
  bool bound_ = false;  // only on the watch's thread
  base::TaskGroup tasks_{"app_lib::daemon"};
};

}  // namespace app_lib
