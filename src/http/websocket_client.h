// Outbound WebSocket connections (ws:// and wss://) on Boost.Beast: TLS verified against
// the system's certificates (or a given CA file) with server name indication and
// host-name checking, extra request headers (the bearer credential), and a tunnel
// through an HTTP proxy with CONNECT when the usual proxy variables ask for one.
//
// Thread contract: a `WebSocketClient` belongs to one thread, which connects, reads and
// sends; `cancel()`, `request_close()` and `wake()` alone may be called from any other
// thread, at any time: `cancel()` makes the owner's blocked call return an error
// promptly, `wake()` ends the owner's current read_until. The free functions may be called
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace app_lib::http {

// A WebSocket address taken apart.
struct WebSocketUrl {
  bool tls = false;          // wss://
  std::string host;          // without the brackets of an IPv6 literal
  std::uint16_t port = 0;    // the scheme's default when the URL names none
  std::string target = "/";  // path and query

  bool operator==(const WebSocketUrl&) const = default;
};

// Parses a ws:// or wss:// URL (scheme case ignored). The error is the client's text.
base::Result<WebSocketUrl> parse_websocket_url(std::string_view url);

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// The process environment, read at every call.
EnvLookup process_env();

// An HTTP proxy to tunnel through.
struct ProxyTarget {
  std::string host;
  std::uint16_t port = 1080;
  std::optional<std::string> authorization;  // "Basic ..." from user:password in the URL

  bool operator==(const ProxyTarget&) const = default;
};

// The proxy for a connection to `url`, by the usual variables: https_proxy or HTTPS_PROXY for
// wss://, http_proxy for ws://, unless the host matches no_proxy (or NO_PROXY): "*",
// the host itself, or a domain the host is below (a leading dot is ignored). Nothing
// when no variable applies. Fails on a proxy URL that cannot be used (a scheme other
// than http://, a bad port).
base::Result<std::optional<ProxyTarget>> proxy_for(const WebSocketUrl& url, const EnvLookup& env);

// The trusted authorities for wss:// connections, loaded at the first connection that
// needs them and shared by the later ones: loading a trust store costs far more than a
// connection attempt. The system's authorities are read one by one, as handshakes need
// them, where the system keeps them in a hashed certificate folder. A load that fails is
// tried again by the next connection.
// Thread contract: any thread; the load runs without a lock held.
class TlsTrust {
 public:
  // `ca_file`: PEM file of the trusted authorities; empty: the system's trusted
  // certificates.
  explicit TlsTrust(std::string ca_file);
  ~TlsTrust();
  TlsTrust(const TlsTrust&) = delete;
  TlsTrust& operator=(const TlsTrust&) = delete;

  // How many times the authorities were loaded (tests).
  std::size_t loads() const;

  struct Loaded;  // the TLS client context, defined where it is used
  base::Result<std::shared_ptr<Loaded>> get();

 private:
  const std::string ca_file_;
  mutable std::mutex mutex_;
  std::shared_ptr<Loaded> loaded_;
  std::size_t loads_ = 0;
};

struct WebSocketOptions {
  // Added to the opening handshake request, replacing a header of the same name.
  std::vector<std::pair<std::string, std::string>> headers;
  // The trusted authorities, shared between connections; null: loaded for this
  // connection from `ca_file`.
  std::shared_ptr<TlsTrust> trust;
  // PEM file of the trusted authorities when `trust` is null; empty: the system's
  // trusted certificates.
  std::string ca_file;
  // Where the proxy variables are read; null: the process environment.
  EnvLookup env;
  // Bound on name resolution, TCP connect, proxy tunnel, TLS and WebSocket handshakes.
  std::chrono::milliseconds connect_timeout{30000};
};

struct WebSocketMessage {
  bool text = true;  // a text message (else binary)
  std::string data;
};

// The failures of connect() that callers branch on.
enum class WebSocketError {
  credential_refused,  // the handshake was answered 401 or 403: the credential is not accepted
};

// What read() fails with once a close was requested (see request_close).
inline constexpr std::string_view kClosedOnRequest = "the connection was closed on request";

class WebSocketClient {
 public:
  WebSocketClient();
  // Drops the connection without a close frame.
  ~WebSocketClient();
  WebSocketClient(const WebSocketClient&) = delete;
  WebSocketClient& operator=(const WebSocketClient&) = delete;

  // Opens the connection and performs the opening handshake. A client connects once.
  base::Status connect(const WebSocketUrl& url, const WebSocketOptions& options);

  // Blocks until the next text or binary message. Pings are answered and a close frame
  // is acknowledged while reading; a closed connection is an error. No time limit.
  base::Result<WebSocketMessage> read();

  // Waits for the next message until `deadline` or until wake() is called, whichever
  // comes first; meanwhile pings are answered and a close frame is acknowledged (the
  // connection then fails, as in read()). Nothing when the deadline passed or the wait
  // was woken: the read stays in progress, and the next read() or read_until() goes on
  // with it. A close request (request_close) wakes the wait but is acted on only by
  // read() or close(). Sends may come between two waits.
  base::Result<std::optional<WebSocketMessage>> read_until(std::chrono::steady_clock::time_point deadline);

  // From any thread: ends the owner's current read_until (or its next one, if none
  // waits now) with nothing.
  void wake();

  // Sends one text message.
  base::Status send_text(std::string_view text);

  // Sends one binary message.
  base::Status send_binary(std::string_view data);

  // From any thread: ends the connection; the owner's current and later calls fail.
  void cancel();

  // From any thread: asks the owner's current or next read() to end the connection with
  // a normal close frame (the close handshake, at most 2 seconds) and fail with
  // kClosedOnRequest. A send in progress completes first.
  void request_close();
  bool close_requested() const;

  // Owner thread: the close handshake with a normal close frame, at most 2 seconds, then
  // the connection ends. Later calls fail.
  base::Status close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace app_lib::http
