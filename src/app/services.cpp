#include "app/services.h"

#include "base/log.h"
#include "commands/agent_client_api.h"
#include "enable/enable.h"
#include "enable/recipes.h"

namespace app_lib {

std::shared_ptr<http::HttpServer> start_with_pair_hook(std::shared_ptr<daemon::Daemon> daemon,
                                                       const http::ServerOptions& options,
                                                       daemon::PairHook pair_hook,
                                                       const base::ServiceSettings& settings,
                                                       std::shared_ptr<commands::ChildRegistry> agent_tools) {
  daemon::Api api{.daemon = std::move(daemon),
                  .pair_hook = std::move(pair_hook),
                  .settings = settings,
                  .upstream = {},
                  .home = enable::home_dir()};
  auto tools = commands::AgentTools::from_process(settings, std::move(agent_tools));
  auto prepare_codex_oauth = commands::builtin_prepare_codex_oauth(tools);
  commands::install_agent_client_operations(api, std::move(tools), std::move(prepare_codex_oauth));
  http::ServerOptions server_options = options;
  server_options.log_target = std::string(daemon::kLogTarget);
  auto server = http::HttpServer::start(
      [api = std::move(api)](http::Request& request) { return daemon::handle(api, request); },
      server_options);
  if (!server) {
    base::log_warn(daemon::kLogTarget, "teskaron daemon: failed to bind 127.0.0.1:" +
                                           std::to_string(options.port) + ": " + server.error());
    return nullptr;
  }
  base::log_info(daemon::kLogTarget,
                 "teskaron daemon listening on 127.0.0.1:" + std::to_string((*server)->port()));
  return std::move(*server);
}

namespace {

daemon::PairHook default_pair_hook() {
  return std::make_shared<const std::function<void()>>([] {
    base::log_info(daemon::kLogTarget, "teskaron daemon: device paired through the browser");
  });
}

}  // namespace

std::shared_ptr<http::HttpServer> start_with_app(std::shared_ptr<daemon::Daemon> daemon,
                                                 const http::ServerOptions& options,
                                                 const base::ServiceSettings& settings) {
  return start_with_pair_hook(std::move(daemon), options, default_pair_hook(), settings);
}

std::unique_ptr<Services> Services::start(std::shared_ptr<daemon::Daemon> daemon,
                                          ServicesOptions options) {
  std::unique_ptr<Services> s(new Services());
  s->daemon_ = std::move(daemon);
  s->agent_tools_ = std::make_shared<commands::ChildRegistry>();
  s->http_ = start_with_pair_hook(s->daemon_, http::ServerOptions{.port = options.port},
                                  options.pair_hook ? options.pair_hook : default_pair_hook(),
                                  options.settings, s->agent_tools_);
  // A paired device keeps the agents' skills current; a failure is not worth stopping for.
  if (!s->daemon_->snapshot().tokens.empty()) (void)enable::write_agent_recipes(enable::home_dir());
  s->sessions_ = std::make_shared<agent_sessions::SessionRegistry>();
  return s;
}

Services::~Services() { stop(); }

void Services::stop() {
  if (stopped_) return;
  stopped_ = true;
  // Request threads waiting for an agent tool end once it is killed.
  if (agent_tools_) (void)agent_tools_->stop(std::chrono::milliseconds(1000));
  if (http_) http_->stop();
}

}  // namespace app_lib
