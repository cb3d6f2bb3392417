// The owner of every long-lived component of the program: it starts them in start-up
// order (configuration store, loopback server, session registry, runner) and stops them in the
// reverse order, passing each the one deadline of the stop. Each component owns its threads
// in task groups; what has not ended by the deadline is waited for when the component is
// destroyed. Used by the headless start-up and by the desktop shell. start and stop are
// called from one thread (the main thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "agent_sessions/sessions.h"
#include "app/memory_trim.h"
#include "app/problems_watch.h"
#include "base/problems.h"
#include "base/platform.h"
#include "base/service_settings.h"
#include "commands/agent_clients.h"
#include "commands/child_registry.h"
#include "commands/codex_oauth.h"
#include "daemon/config_changes.h"
#include "daemon/daemon.h"
#include "daemon/routes.h"
#include "http/server.h"
#include "runner/runner.h"

namespace app_lib {

// Starts the loopback API for `daemon` with the application's routes; `credentials_changed`
// is told of a browser pairing. A failure to bind is written as a warning record and gives
// null: the program goes on without the API.
std::shared_ptr<http::HttpServer> start_with_listener(
    std::shared_ptr<daemon::Daemon> daemon, const http::ServerOptions& options,
    daemon::CredentialsListener credentials_changed,
    const base::ServiceSettings& settings = base::ServiceSettings::builtin());

// start_with_listener with the program's follow-ups without a desktop: the agents' skills
// in the user's home folder.
std::shared_ptr<http::HttpServer> start_with_app(
    std::shared_ptr<daemon::Daemon> daemon, const http::ServerOptions& options,
    const base::ServiceSettings& settings = base::ServiceSettings::builtin());

struct ServicesOptions {
  base::ServiceSettings settings = base::ServiceSettings::builtin();
  std::uint16_t port = base::kDaemonPort;
  // What follows a change of the credentials beyond what the services do themselves (the
  // agents' skills in `home`, the runner): the desktop's launch at login and tray. Its
  // `agent_home` and `wake_runner` are the services' own.
  daemon::CredentialsFollowUps follow_ups;
  http::UpstreamOptions upstream;
  std::filesystem::path home;  // the home folder for agent files; empty: the user's
  // The allocator's free memory goes back to the system a second after the last of a run
  // of connections has ended.
  MemoryTrim::Options memory_trim{.quiet = std::chrono::seconds(1), .release = base::release_free_memory};
  // The retries of a port that could not be bound and of a configuration that could not
  // be written; how long a connection may fail before the service counts as unreachable.
  std::chrono::milliseconds retry_interval{5000};
  std::chrono::milliseconds unreachable_after{kUnreachableAfter};
  // Where the problems are kept; null: a list of the services' own.
  std::shared_ptr<base::ProblemList> problems;
};

class Services {
 public:
  // Starts every component for `daemon` (the store, already loaded).
  static std::unique_ptr<Services> start(std::shared_ptr<daemon::Daemon> daemon,
                                         ServicesOptions options);
  ~Services();  // stop()
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  // Stops every component in the reverse order of start-up: open relays end, running
  // agent children are killed and reaped, and the components' threads are waited for
  // until one deadline, under 2 seconds from the call. Idempotent.
  void stop();

  const std::shared_ptr<daemon::Daemon>& daemon() const { return daemon_; }
  // When the services started (the wall clock).
  std::chrono::system_clock::time_point started_at() const { return started_at_; }
  // Any thread. The loopback API; null while its port cannot be bound (it is tried again
  // every retry interval).
  std::shared_ptr<http::HttpServer> http() const;
  // The current problems (the window, `teskaron status`, /health and the notifications
  // show them).
  const std::shared_ptr<base::ProblemList>& problems() const { return problems_; }
  // Any thread. The user's action on the problem (code, subject): "retry" binds the port
  // or writes the configuration again now, "reconnect" has the runner read the
  // credentials again.
  base::Status problem_action(std::string_view code, std::string_view subject);
  const agent_sessions::SessionRegistryPtr& sessions() const { return sessions_; }
  // The agent command-line tools run for the window and the loopback API; stopped (their
  // tools killed) first when the services stop.
  const std::shared_ptr<commands::ChildRegistry>& agent_tools() const { return agent_tools_; }
  // The agent-client operations of the loopback API's routes, for the window's commands
  // too; their tools are counted in agent_tools().
  const commands::AgentClientOperations& agent_clients() const { return agent_clients_; }
  // The runner's connections and jobs (also those read back from the journal).
  const std::shared_ptr<runner::ActivityModel>& activity() const { return activity_; }
  // Any thread. The runner's connections and recent jobs.
  runner::ActivitySnapshot activity_snapshot() const;
  // Any thread. Cancels one running job (see runner::Runner::cancel_job).
  base::Status cancel_job(const std::string& session_id);
  // The jobs' records (jobs/ in the per-application folder).
  const std::shared_ptr<runner::JobRecords>& records() const { return records_; }
  // The one listener of changes of the credentials, for the loopback API and the window's
  // commands alike.
  const daemon::CredentialsListener& credentials_listener() const { return credentials_changed_; }
  // Any thread. Switches the runner and keeps the switch for the next start; the switch
  // takes effect even when it cannot be kept (the error says so). `now` also cancels
  // the running jobs (see runner::Runner::set_paused).
  base::Status set_paused(bool paused, bool now = false);
  // Any thread. Forgets the finished jobs: from the shown activity, the journal and
  // jobs/ (a running job and its record stay). How many jobs went.
  base::Result<std::size_t> clear_finished();
  // Any thread. The job `session_id` as shown, with its final message; nothing when the
  // activity does not hold it.
  std::optional<runner::JobActivity> job(const std::string& session_id) const;

  // Any thread. The job policy in force (runner.json), or why it cannot be read (then
  // every job is refused).
  base::Result<runner::RunnerPolicy> policy() const;
  // Any thread. Why runner.json cannot be read, or nothing: for the list of problems.
  std::optional<std::string> policy_problem() const;
  // Any thread. Changes the policy and keeps it; it applies from the next job, and the
  // running jobs it would refuse are marked. Fails, changing nothing, when `change` does
  // or the file cannot be read or written.
  base::Result<runner::RunnerPolicy> change_policy(const std::function<base::Status(runner::RunnerPolicy&)>& change);

 private:
  Services() = default;
  bool stopped_ = false;
  std::chrono::system_clock::time_point started_at_ = std::chrono::system_clock::now();
  std::shared_ptr<daemon::Daemon> daemon_;
  mutable std::mutex http_mutex_;
  std::shared_ptr<http::HttpServer> http_;  // under http_mutex_
  std::shared_ptr<base::ProblemList> problems_;
  std::unique_ptr<ProblemWatch> watch_;
  agent_sessions::SessionRegistryPtr sessions_;
  std::shared_ptr<commands::ChildRegistry> agent_tools_;
  std::shared_ptr<commands::CodexSignIns> codex_sign_ins_;  // browser sign-ins of Codex
  commands::AgentClientOperations agent_clients_;
  std::filesystem::path folder_;  // the per-application folder
  std::shared_ptr<runner::ActivityModel> activity_;
  std::shared_ptr<runner::JobRecords> records_;
  std::shared_ptr<const runner::ActivityJournal> journal_;
  std::shared_ptr<runner::PolicyStore> policy_;  // runner.json: the job policy and the pause switch
  // The activity model shows the policy as the file has it now.
  void show_policy() const;
  std::unique_ptr<runner::Runner> runner_;
  struct RunnerWake;
  std::shared_ptr<RunnerWake> runner_wake_;  // the listener's way to the runner
  daemon::CredentialsListener credentials_changed_;
  std::shared_ptr<MemoryTrim> memory_trim_;  // told of every ended connection of the API
};

// How many past jobs are read back from the journal at start-up.
inline constexpr std::size_t kJobsKept = 100;

}  // namespace app_lib
