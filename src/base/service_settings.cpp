/*
 * Builds the shared settings from the build's macros and picks the loopback port.
 */
#include "base/service_settings.h"

#include <charconv>
#include <cstring>

namespace app_lib::base {

const ServiceSettings& ServiceSettings::builtin() {
  // Matched by position: keep the order of the struct's members, since swapped strings would still
  // compile.
  static const ServiceSettings settings{
      TESKARON_CLOUD_MCP_URL,  TESKARON_LEGACY_MCP_URL, TESKARON_WEB_APP_ORIGIN,
      TESKARON_MAIN_SITE_ORIGIN, TESKARON_AUTHORIZE_HOST, TESKARON_UPDATE_ENDPOINT,
      TESKARON_UPDATE_PUBLIC_KEY, TESKARON_ALLOW_LOOPBACK_ORIGINS,
  };
  return settings;
}

std::uint16_t daemon_port(const char* test_port) {
  if (!kTestPortFromEnvironment || test_port == nullptr || *test_port == '\0') return kDaemonPort;
  unsigned value = 0;
  const char* end = test_port + std::strlen(test_port);
  const auto [ptr, ec] = std::from_chars(test_port, end, value);
  // "80x" stops short of the end and "70000" is too large: both give kDaemonPort.
  if (ec != std::errc() || ptr != end || value > 65535) return kDaemonPort;
  return static_cast<std::uint16_t>(value);
}

}  // namespace app_lib::base
