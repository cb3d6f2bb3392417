// What the two drivers of upstream transfers share: the blocking one of client.cpp and
// the event-loop one of upstream_engine.cpp. Internal to this module.
#pragma once

#include <curl/curl.h>

#include <string>
#include <string_view>

#include "http/client.h"

namespace app_lib::http::detail {

// The process's one connection cache (with DNS cache and TLS sessions): every transfer,
// whichever thread drives it, reuses the connections of the others.
CURLSH* shared_connection_cache();

// Counts the new connections `easy`'s last transfer opened (upstream_connections_opened).
void count_new_connections(CURL* easy);

// Connections a multi handle's cache keeps.
inline constexpr long kMaxCachedConnections = 256;
// Bytes curl reads from the upstream at a time.
inline constexpr long kReadBufferSize = 256L * 1024;
// Body bytes gathered before they are handed on, and the most a transfer holds for a
// receiver that is not ready before it pauses.
inline constexpr std::size_t kPassOnSize = 256 * 1024;

// Sets everything of one transfer but its callbacks: the request (method, URL, headers
// and body, which is kept in `body` and read in place), the shared cache, time limits,
// TLS, close-on-exec sockets. `headers` receives the list to free after the transfer.
void set_transfer_options(CURL* easy, const UpstreamRequest& request, const UpstreamOptions& options,
                          char* errbuf, std::string& body, curl_slist*& headers);

// Takes one header line of an answer (as curl hands it over) into `head`. An interim
// (1xx) answer starts over; `complete` turns true at the end of the final head.
void take_header_line(std::string_view line, UpstreamHead& head, bool& complete);

}  // namespace app_lib::http::detail
