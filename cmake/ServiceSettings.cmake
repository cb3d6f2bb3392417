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
configure_file(${CMAKE_SOURCE_DIR}/cmake/build_settings.h.in ${CMAKE_BINARY_DIR}/generated/build_settings.h @ONLY)
