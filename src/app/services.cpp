#include "app/services.h"

#include "base/log.h"
#include "enable/enable.h"
#include "enable/recipes.h"

namespace app_lib {

std::shared_ptr<http::HttpServer> start_with_pair_hook(std::shared_ptr<daemon::Daemon> daemon,
                                                       const http::ServerOptions& options,
                                                       daemon::PairHook pair_hook,
                                                       const base::ServiceSettings& settings) {
  daemon::Api api{.daemon = std::move(daemon),
                  .pair_hook = std::move(pair_hook),
                  .settings = settings,
                  .upstream = {},
                  .home = enable::home_dir()};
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
  s->http_ = start_with_pair_hook(s->daemon_, http::ServerOptions{.port = options.port},
                                  options.pair_hook ? options.pair_hook : default_pair_hook(),
                                  options.settings);
  // A paired device keeps the agents' skills current; a failure is not worth stopping for.
  if (!s->daemon_->snapshot().tokens.empty()) (void)enable::write_agent_recipes(enable::home_dir());
  s->sessions_ = std::make_shared<agent_sessions::SessionRegistry>();
  s->runner_ = runner::start(s->daemon_, s->sessions_, runner::options_for(options.settings));
  return s;
}

Services::~Services() { stop(); }

void Services::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (runner_) runner_->stop();
  if (http_) http_->stop();
}

}  // namespace app_lib
