#include "app/services.h"

#include "enable/enable.h"
#include "enable/recipes.h"

namespace app_lib {

Services start_services(std::shared_ptr<daemon::Daemon> daemon,
                        const base::ServiceSettings& settings) {
  Services s;
  s.daemon = std::move(daemon);
  s.http = daemon::start_with_app(s.daemon, daemon::ServerOptions{.port = daemon::kDaemonPort},
                                  settings);
  // A paired device keeps the agents' skills current; a failure is not worth stopping for.
  if (!s.daemon->snapshot().tokens.empty()) (void)enable::write_agent_recipes(enable::home_dir());
  return s;
}

void stop_services(Services& services) {
  if (services.http) services.http->stop();
}

}  // namespace app_lib
