#include "app/services.h"

namespace app_lib {

Services start_services(std::shared_ptr<daemon::Daemon> daemon, const base::ServiceSettings& /*settings*/) {
  Services s;
  s.daemon = std::move(daemon);
  return s;
}

void stop_services(Services& /*services*/) {}

}  // namespace app_lib
