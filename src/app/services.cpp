#include "app/services.h"

namespace app_lib {

Services start_services(std::shared_ptr<daemon::Daemon> daemon,
                        const base::ServiceSettings& settings) {
  Services s;
  s.daemon = std::move(daemon);
  s.http = daemon::start_with_app(s.daemon, daemon::ServerOptions{.port = daemon::kDaemonPort},
                                  settings);
  return s;
}

void stop_services(Services& services) {
  if (services.http) services.http->stop();
}

}  // namespace app_lib
