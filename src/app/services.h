// The native services started at start-up, in their fixed order. Used by the headless
// start-up and by the desktop shell. Called from the main thread.
#pragma once

#include <memory>

#include "base/service_settings.h"
#include "daemon/daemon.h"
#include "daemon/http_server.h"

namespace app_lib {

struct Services {
  std::shared_ptr<daemon::Daemon> daemon;
  // The loopback API; null when its port could not be bound.
  std::shared_ptr<daemon::HttpServer> http;
};

Services start_services(std::shared_ptr<daemon::Daemon> daemon,
                        const base::ServiceSettings& settings);

// Stops what can be stopped cleanly; threads that cannot are left to end with the
// process.
void stop_services(Services& services);

}  // namespace app_lib
