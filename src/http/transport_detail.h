// What the two Beast-based clients share: the WebSocket client of websocket_client.cpp
// and the relay's transfers of upstream_engine.cpp. Internal to this module.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/websocket_client.h"

namespace app_lib::http {

struct TlsTrust::Loaded {
  boost::asio::ssl::context context{boost::asio::ssl::context::tls_client};
};

namespace detail {

// Parses "<plain>://…" or "<tls>://…" (scheme case ignored) into its parts; the port is
// the scheme's default (80 or 443) when the URL names none.
base::Result<WebSocketUrl> parse_url(std::string_view url, std::string_view plain, std::string_view tls);

// Server name indication and the name (or address) the server's certificate must match.
void expect_server_name(SSL* ssl, const std::string& host);

// "host:port" for a CONNECT target, brackets around an IPv6 literal.
std::string host_port(const std::string& host, std::uint16_t port);

// The Host header: the port only when it is not the scheme's default.
std::string host_header(const WebSocketUrl& url);

// Whether `host` is an IPv4 or IPv6 literal.
bool is_ip_literal(const std::string& host);

// Adds to upstream_connections_opened (upstream.h).
void add_connections_opened(std::uint64_t n);

}  // namespace detail
}  // namespace app_lib::http
