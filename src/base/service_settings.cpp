#include "base/service_settings.h"

namespace app_lib::base {

const ServiceSettings& ServiceSettings::builtin() {
  static const ServiceSettings settings{
      TESKARON_CLOUD_MCP_URL,  TESKARON_LEGACY_MCP_URL, TESKARON_WEB_APP_ORIGIN,
      TESKARON_MAIN_SITE_ORIGIN, TESKARON_AUTHORIZE_HOST, TESKARON_UPDATE_ENDPOINT,
      TESKARON_UPDATE_PUBLIC_KEY, TESKARON_ALLOW_LOOPBACK_ORIGINS,
  };
  return settings;
}

}  // namespace app_lib::base
