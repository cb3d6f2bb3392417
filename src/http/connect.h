// The one way to an upstream server, for the WebSocket client and the upstream engine:
// name resolution (none for an address literal), a TCP connection to each address in turn,
// a CONNECT tunnel through an HTTP proxy, and the TLS handshake with the server-name checks.
// Internal to this module.
// Thread contract: an opening runs on the thread that runs the sockets' io_context.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "http/websocket_client.h"

namespace app_lib::http::detail {

// Where a connection goes: the server, and the proxy whose tunnel reaches it (if any).
struct ConnectRoute {
  std::string host;
  std::uint16_t port = 0;
  bool tls = false;
  std::optional<ProxyTarget> proxy;
};

// One connection being opened. `failure` gives the text of its current step failing with
// `ec` (for an owner that gives up on a deadline), in the same words as the failures it
// reports itself.
class Opening {
 public:
  virtual ~Opening() = default;
  virtual std::string failure(const boost::system::error_code& ec) const = 0;
};

struct OpenSteps {
  // Checked when each step completes: true when the owner has given up (the opening then
  // stops there, and `done` is not called).
  std::function<bool()> abandoned;
  // Called once: an empty text when the connection is open (tunnelled and its TLS
  // handshake done where the route asks for them), else the reason.
  std::function<void(std::string error)> done;
  // Held by every pending step (what owns the socket, the stream and the resolver).
  std::shared_ptr<void> keep;
  // TCP keep-alive on the socket as well.
  bool keep_alive = false;
};

// Opens `socket` (not open yet) along `route`; for an https route `tls` is the stream
// whose next layer is `socket`, given the server-name checks here. Sockets are
// close-on-exec from their creation (a child started meanwhile on another thread never
// inherits one), non-blocking, with no delay.
std::shared_ptr<Opening> open_connection(boost::asio::ip::tcp::socket& socket,
                                         boost::asio::ssl::stream<boost::asio::ip::tcp::socket>* tls,
                                         boost::asio::ip::tcp::resolver& resolver, ConnectRoute route,
                                         OpenSteps steps);

}  // namespace app_lib::http::detail
