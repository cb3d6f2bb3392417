// Addresses of the cloud service. The built-in values are settings of the build
// (cmake/ServiceSettings.cmake); code takes them through this type so that a test can
// pass its own. Plain data, safe to copy between threads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "build_settings.h"

namespace app_lib::base {

struct ServiceSettings {
  std::string cloud_mcp_url;      // HTTPS, path "/mcp", host beginning with "mcp."
  std::string legacy_mcp_url;     // a former MCP address
  std::string web_app_origin;     // HTTPS origin of the web application
  std::string main_site_origin;   // HTTPS origin of the main site
  std::string authorize_host;     // followed by "/oauth/authorize?"
  std::string update_endpoint;    // .../desktop-releases/{{target}}/{{arch}}/latest.json
  std::string update_public_key;  // Base64 of the public-key file
  // Whether http://localhost:<port> and http://127.0.0.1:<port> pages count as the web
  // application (development builds only).
  bool allow_loopback_origins = false;

  // The values compiled into this build.
  static const ServiceSettings& builtin();
};

// The loopback API's port, and the local MCP address written into every agent client
// entry (the relay on that port).
inline constexpr std::uint16_t kDaemonPort = 8791;
inline constexpr std::string_view kLocalMcpUrl = "http://127.0.0.1:8791/mcp";

// Whether this is a test build, whose loopback port the environment may choose.
inline constexpr bool kTestPortFromEnvironment = TESKARON_TEST_PORT;
// The environment variable a test build takes its loopback port from.
inline constexpr const char* kTestPortVariable = "TESKARON_TEST_DAEMON_PORT";
// The port the loopback API listens on: kDaemonPort; in a test build `test_port` (the value
// of kTestPortVariable, a decimal port, 0 for any free one) when it is given and valid.
std::uint16_t daemon_port(const char* test_port);

inline constexpr const char* kVersion = TESKARON_VERSION;
inline constexpr const char* kBundleIdentifier = "app.teskaron.desktop";

// The system this program was built for, as status reports name it.
#if defined(__APPLE__)
inline constexpr const char* kPlatform = "macos";
#elif defined(__linux__)
inline constexpr const char* kPlatform = "linux";
#elif defined(_WIN32)
inline constexpr const char* kPlatform = "windows";
#else
inline constexpr const char* kPlatform = "unix";
#endif

}  // namespace app_lib::base
