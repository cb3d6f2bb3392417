# Addresses of the cloud service. They are settings of the build: override any of them
# with -D<NAME>=<value> at configure time. The defaults are the production placeholders.
set(TESKARON_CLOUD_MCP_URL "https://mcp.teskaron.app/mcp" CACHE STRING "Cloud MCP endpoint (HTTPS, path /mcp)")
set(TESKARON_LEGACY_MCP_URL "https://api.teskaron.app/mcp" CACHE STRING "Former MCP address, replaced in registrations")
set(TESKARON_WEB_APP_ORIGIN "https://app.teskaron.app" CACHE STRING "Web application origin")
set(TESKARON_MAIN_SITE_ORIGIN "https://teskaron.app" CACHE STRING "Main site origin")
set(TESKARON_AUTHORIZE_HOST "https://app.teskaron.app" CACHE STRING "Authorization page address (followed by /oauth/authorize?)")
set(TESKARON_UPDATE_ENDPOINT
  "https://releases.teskaron.app/desktop-releases/{{target}}/{{arch}}/latest.json"
  CACHE STRING "Update manifest endpoint")
set(TESKARON_UPDATE_PUBLIC_KEY
  "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDAwMDAwMDAwMDAwMDAwMApSV1FRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVFRUVEK"
  CACHE STRING "Update signature public key (Base64 of the public-key file)")
# Pages on loopback origins (http://localhost:<port>, http://127.0.0.1:<port>) count as the
# web application: for developing it against a local server. Any local web page could
# then pair the device, so release builds leave it off.
option(TESKARON_ALLOW_LOOPBACK_ORIGINS "Accept loopback origins as the web application (development)" OFF)
if(TESKARON_ALLOW_LOOPBACK_ORIGINS)
  set(TESKARON_ALLOW_LOOPBACK_ORIGINS_VALUE true)
else()
  set(TESKARON_ALLOW_LOOPBACK_ORIGINS_VALUE false)
endif()
# The loopback port from the environment (TESKARON_TEST_DAEMON_PORT, 0 for any free port),
# so that tests that run the program do not contend for the one fixed port, also not with a
# build in another folder. Release builds leave it off and always listen on 8791.
option(TESKARON_TEST_PORT "Let TESKARON_TEST_DAEMON_PORT choose the loopback port (test builds)" OFF)
if(TESKARON_TEST_PORT)
  set(TESKARON_TEST_PORT_VALUE true)
else()
  set(TESKARON_TEST_PORT_VALUE false)
endif()
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
# Hosts the window's content security policy lets the embedded pages reach (GTK shell).
set(TESKARON_CSP_BACKEND_DOMAIN "data.teskaron.app" CACHE STRING "Hosted database and storage backend (any subdomain, HTTPS and WSS)")
set(TESKARON_CSP_IMAGE_HOST "https://images.teskaron.app" CACHE STRING "Image host of the web application")
set(TESKARON_CSP_CDN "https://cdn.teskaron.app" CACHE STRING "Content-delivery network for styles and fonts")
