#include "app/services.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <set>

#include "base/log.h"
#include "commands/agent_client_routes.h"
#include "http/upstream.h"
#include "enable/enable.h"
#include "enable/recipes.h"

namespace app_lib {

namespace {

// The agent-client routes work with `agent_clients` (when given; else the program's own
// operations, their tools not counted anywhere).
base::Result<std::shared_ptr<http::HttpServer>> try_start_api(
    daemon::Api api, const http::ServerOptions& options,
    std::optional<commands::AgentClientOperations> agent_clients = std::nullopt) {
  if (!agent_clients) {
    agent_clients = commands::agent_client_operations(commands::AgentTools::from_process(api.settings, nullptr), nullptr);
  }
  for (auto& route : commands::agent_client_routes(std::move(*agent_clients))) api.routes.push_back(std::move(route));
  api.mcp_url = daemon::remote_url(api.settings);
  http::ServerOptions server_options = options;
  // Every account of the machine reaches 127.0.0.1; only this one is served.
  if (!server_options.only_account) server_options.only_account = ::geteuid();
  server_options.other_account_error = std::string(daemon::kOtherAccountError);
  server_options.unknown_account_error = std::string(daemon::kUnknownAccountError);
  auto shared_api = std::make_shared<const daemon::Api>(std::move(api));
  auto server = http::HttpServer::start(
      [shared_api](http::Request& request) { return daemon::handle(*shared_api, request); }, server_options,
      [shared_api](const http::Request& head) { return daemon::decide_head(*shared_api, head); });
  if (!server) {
    base::log_warn(daemon::kLogTarget, "teskaron daemon: failed to bind 127.0.0.1:" +
                                           std::to_string(options.port) + ": " + server.error());
    return server.failure();
  }
  base::log_info(daemon::kLogTarget,
                 "teskaron daemon listening on 127.0.0.1:" + std::to_string((*server)->port()));
  return std::move(*server);
}

std::shared_ptr<http::HttpServer> start_api(daemon::Api api, const http::ServerOptions& options) {
  auto server = try_start_api(std::move(api), options);
  return server ? std::move(*server) : nullptr;
}

// The loopback port that could not be bound, with the account that holds it when the
// kernel tells.
base::Problem port_problem(std::uint16_t port, const std::string& error) {
  base::Problem p;
  p.code = std::string(base::problem::kPortUnavailable);
  const std::string address = "127.0.0.1:" + std::to_string(port);
  p.message = "로컬 포트 " + address + " 을 열 수 없습니다";
  if (const auto uid = base::listening_account(port)) {
    if (*uid == ::geteuid()) {
      p.message += ". 이 계정의 다른 프로그램(다른 HOME으로 시작한 Teskaron일 수 있습니다)이 쓰고 있습니다";
    } else {
      std::string name;
      if (const passwd* pw = ::getpwuid(*uid); pw && pw->pw_name) name = std::string(pw->pw_name) + ", ";
      p.message += ". 다른 계정(" + name + "uid " + std::to_string(*uid) + ")이 쓰고 있습니다";
    }
  }
  p.message += ": " + error;
  p.remedy =
      "그 프로그램을 끝내 주세요. 그동안 브라우저 연결과 에이전트의 MCP 요청이 동작하지 않으며, 5초마다 다시 "
      "시도합니다.";
  p.action = base::ProblemAction{std::string(base::kActionRetry), "다시 시도", ""};
  return p;
}

using Clock = std::chrono::steady_clock;

// The one allowance of a stop, shared by every component in turn.
constexpr auto kStopWait = std::chrono::milliseconds(1800);
// The agent tools run by the API and the window are killed at once; they get no more than
// this of the allowance to return.
constexpr auto kAgentToolsStopWait = std::chrono::milliseconds(300);

std::chrono::milliseconds left_until(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

}  // namespace

// Reaches the runner once it runs and no more once it stops; the listener may be told of
// a pairing on a request thread at any time in between.
struct Services::RunnerWake {
  std::mutex mutex;
  runner::Runner* runner = nullptr;

  void set(runner::Runner* r) {
    std::lock_guard lock(mutex);
    runner = r;
  }
  void wake() {
    std::lock_guard lock(mutex);
    if (runner != nullptr) runner->credentials_changed();
  }
};

std::shared_ptr<http::HttpServer> start_with_listener(std::shared_ptr<daemon::Daemon> daemon,
                                                      const http::ServerOptions& options,
                                                      daemon::CredentialsListener credentials_changed,
                                                      const base::ServiceSettings& settings) {
  return start_api(daemon::Api{.daemon = std::move(daemon),
                               .credentials_changed = std::move(credentials_changed),
                               .settings = settings,
                               .upstream = {},
                               .home = enable::home_dir()},
                   options);
}

std::shared_ptr<http::HttpServer> start_with_app(std::shared_ptr<daemon::Daemon> daemon,
                                                 const http::ServerOptions& options,
                                                 const base::ServiceSettings& settings) {
  return start_with_listener(std::move(daemon), options,
                             daemon::follow_ups_listener({.agent_home = enable::home_dir()}), settings);
}

std::unique_ptr<Services> Services::start(std::shared_ptr<daemon::Daemon> daemon,
                                          ServicesOptions options) {
  std::unique_ptr<Services> s(new Services());
  s->daemon_ = std::move(daemon);
  s->memory_trim_ = std::make_shared<MemoryTrim>(std::move(options.memory_trim));
  s->agent_tools_ = std::make_shared<commands::ChildRegistry>();
  s->codex_sign_ins_ = std::make_shared<commands::CodexSignIns>();
  // One set of agent-client operations for the loopback API and the window; the tools
  // they run are counted in agent_tools_, whose stop ends them.
  {
    auto tools = commands::AgentTools::from_process(options.settings, s->agent_tools_);
    auto prepare = commands::builtin_prepare_codex_oauth(tools, s->codex_sign_ins_, options.settings);
    s->agent_clients_ = commands::agent_client_operations(std::move(tools), std::move(prepare));
  }
  const std::string home = options.home.empty() ? enable::home_dir() : options.home.string();
  // One listener for every change of the credentials, whichever way it came.
  s->runner_wake_ = std::make_shared<RunnerWake>();
  daemon::CredentialsFollowUps follow_ups = options.follow_ups;
  follow_ups.agent_home = home;
  follow_ups.wake_runner = [wake = s->runner_wake_] { wake->wake(); };
  s->credentials_changed_ = daemon::follow_ups_listener(std::move(follow_ups));
  s->problems_ = options.problems ? options.problems : std::make_shared<base::ProblemList>();
  s->daemon_->set_problems(s->problems_);
  // The port is tried again until it can be bound: another program may hold it for a while.
  auto bind = [s = s.get(), api = daemon::Api{.daemon = s->daemon_,
                                              .credentials_changed = s->credentials_changed_,
                                              .settings = options.settings,
                                              .upstream = options.upstream,
                                              .home = home,
                                              .problems = s->problems_},
               server_options = http::ServerOptions{
                   .port = options.port,
                   .on_connection_ended = [trim = s->memory_trim_] { trim->connection_ended(); }}]() {
    auto server = try_start_api(api, server_options, s->agent_clients_);
    if (!server) {
      s->problems_->raise(port_problem(server_options.port, server.error()));
      return false;
    }
    {
      std::lock_guard lock(s->http_mutex_);
      s->http_ = std::move(*server);
    }
    s->problems_->clear(base::problem::kPortUnavailable);
    return true;
  };
  const bool bound = bind();
  // A paired device keeps the agents' skills current; a failure is not worth stopping for.
  if (!s->daemon_->snapshot().tokens.empty()) (void)enable::write_agent_recipes(home);
  s->sessions_ = std::make_shared<agent_sessions::SessionRegistry>();
  // The jobs of earlier runs are shown beside the new ones; the switch of the last run holds.
  s->folder_ = s->daemon_->path().parent_path();
  auto journal = std::make_shared<const runner::ActivityJournal>(s->folder_);
  // An agent that a killed run of the program left behind runs unsupervised: it ends
  // before any new job starts.
  for (const auto& job : runner::end_leftover_agents(*journal)) {
    base::log_warn(daemon::kLogTarget, "teskaron runner: ended the agent of the interrupted job " + job.session_id +
                                           " (process " + std::to_string(job.agent->pid) + ")");
  }
  s->activity_ = std::make_shared<runner::ActivityModel>(kJobsKept);
  s->activity_->add_past_jobs(journal->read_recent(kJobsKept));
  auto runner_options = runner::options_for(options.settings);
  runner_options.activity = s->activity_;
  s->journal_ = journal;
  runner_options.journal = std::move(journal);
  s->records_ = runner::JobRecords::start(s->folder_);
  runner_options.records = s->records_;
  runner_options.paused = runner::read_paused(s->folder_);
  s->policy_ = std::make_shared<runner::PolicyStore>(s->folder_);
  runner_options.policy = s->policy_;
  s->show_policy();
  runner_options.problems = s->problems_;
  s->runner_ = runner::start(s->daemon_, s->sessions_, std::move(runner_options));
  s->runner_wake_->set(s->runner_.get());
  // Last: what is watched and retried from now on.
  s->watch_ = std::make_unique<ProblemWatch>(
      s->problems_, s->daemon_, s->activity_,
      ProblemWatch::Options{.retry_interval = options.retry_interval,
                            .unreachable_after = options.unreachable_after,
                            .now = {},
                            .retry_bind = bound ? std::function<bool()>() : std::function<bool()>(bind)});
  s->activity_->add_observer([watch = s->watch_.get()] { watch->poke(); });
  if (auto started = s->watch_->start(); !started) {
    base::log_warn(daemon::kLogTarget, "teskaron daemon: the problem watch did not start: " + started.error());
  }
  return s;
}

std::shared_ptr<http::HttpServer> Services::http() const {
  std::lock_guard lock(http_mutex_);
  return http_;
}

base::Status Services::problem_action(std::string_view code, std::string_view) {
  if (code == base::problem::kPortUnavailable || code == base::problem::kConfigUnwritable) {
    if (watch_) watch_->retry_now();
    return {};
  }
  if (code == base::problem::kCredentialRefused || code == base::problem::kServiceUnreachable) {
    runner_wake_->wake();
    return {};
  }
  return base::fail("이 문제에는 할 수 있는 동작이 없습니다: " + std::string(code));
}

runner::ActivitySnapshot Services::activity_snapshot() const { return activity_->snapshot(); }

base::Status Services::cancel_job(const std::string& session_id) { return runner_->cancel_job(session_id); }

void Services::show_policy() const {
  auto policy = policy_->current();
  activity_->set_policy(policy ? runner::policy_json(*policy) : base::Json(),
                        policy ? std::nullopt : std::optional<std::string>(policy.error()));
}

base::Result<runner::RunnerPolicy> Services::change_policy(
    const std::function<base::Status(runner::RunnerPolicy&)>& change) {
  auto changed = policy_->change(change);
  if (changed) {
    base::log_info(daemon::kLogTarget, "teskaron runner: job policy changed: " + base::to_compact(runner::policy_json(*changed)));
    runner_->policy_changed();
  }
  show_policy();
  return changed;
}

base::Result<runner::RunnerPolicy> Services::policy() const {
  auto current = policy_->current();
  // A file mended or damaged by hand shows as it is now.
  show_policy();
  return current;
}

std::optional<std::string> Services::policy_problem() const { return policy_->problem(); }

base::Status Services::set_paused(bool paused, bool now) {
  runner_->set_paused(paused, now);
  if (auto kept = policy_->set_paused(paused); !kept) {
    base::log_warn(daemon::kLogTarget, "teskaron runner: the pause switch was not kept: " + kept.error());
    return base::fail("설정을 저장하지 못해 다음 실행에는 이어지지 않습니다: " + kept.error());
  }
  return {};
}

base::Result<std::size_t> Services::clear_finished() {
  const auto cleared_at = std::chrono::system_clock::now();
  std::vector<std::string> running;
  for (const auto& j : activity_->snapshot().jobs)
    if (!runner::is_final_job_status(j.status)) running.push_back(j.session_id);
  // The journal first: what it no longer holds does not come back with the next start.
  auto from_journal = journal_->remove_finished(running, cleared_at);
  if (!from_journal) return base::fail("완료된 기록을 지우지 못했습니다: " + from_journal.error());
  std::set<std::string> gone(from_journal->begin(), from_journal->end());
  for (auto& id : activity_->remove_finished()) gone.insert(std::move(id));
  // Records of jobs the journal no longer knew (it turns over) go too; the writer keeps
  // a running job's.
  std::vector<std::string> records;
  const std::set<std::string> keep(running.begin(), running.end());
  for (auto& id : runner::recorded_sessions(records_->folder()))
    if (!keep.contains(id)) records.push_back(std::move(id));
  records_->remove(std::move(records));
  return gone.size();
}

std::optional<runner::JobActivity> Services::job(const std::string& session_id) const {
  for (auto& j : activity_->snapshot().jobs)
    if (j.session_id == session_id) return std::move(j);
  return std::nullopt;
}

Services::~Services() { stop(); }

void Services::stop() {
  if (stopped_) return;
  stopped_ = true;
  const auto deadline = Clock::now() + kStopWait;
  // The reverse of the start-up order, every step within the one deadline. A component
  // that has not ended by then says so; its destructor waits for the rest.
  // The runner's connections close and its jobs' sessions are cancelled first.
  // The watch first: it binds the port and writes the configuration again.
  if (watch_ && !watch_->stop(deadline)) {
    base::log_warn(daemon::kLogTarget, "teskaron daemon: the problem watch still running at stop");
  }
  if (runner_wake_) runner_wake_->set(nullptr);
  if (runner_ && !runner_->stop(deadline)) {
    base::log_warn(daemon::kLogTarget, "teskaron runner: threads still running at stop");
  }
  // Agent tools run for the window or the API are killed next; request threads waiting
  // for one then end.
  if (agent_tools_ && !agent_tools_->stop(std::min(kAgentToolsStopWait, left_until(deadline)))) {
    base::log_warn(daemon::kLogTarget, "teskaron daemon: agent tools still running at stop");
  }
  // Kills the Codex sign-in app-servers at once.
  if (codex_sign_ins_ && !codex_sign_ins_->stop(deadline)) {
    base::log_warn(daemon::kLogTarget, "teskaron daemon: Codex sign-in threads still running at stop");
  }
  if (sessions_ && !sessions_->stop(deadline)) {
    base::log_warn(daemon::kLogTarget, "teskaron daemon: agent session threads still running at stop");
  }
  // The records take the last lines of the agents and the runner's ends, then stop.
  if (records_ && !records_->stop(deadline)) {
    base::log_warn(daemon::kLogTarget, "teskaron runner: job records still being written at stop");
  }
  if (auto server = http()) (void)server->stop(deadline);
  if (memory_trim_) memory_trim_->stop();
}

}  // namespace app_lib
