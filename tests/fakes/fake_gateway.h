// A stand-in for the service's runner gateway, for tests: a WebSocket server on
// 127.0.0.1 (an ephemeral port, optionally with TLS) that accepts connections at
// /runner for a set of bearer tokens and refuses others at the handshake. Tests send
// jobs and other frames on command, drop or close connections, and read every event
// the device sent with its arrival time. Requests that are not a WebSocket upgrade can
// be answered by a fallback (the standalone stand-in cloud answers /mcp there).
//
// Thread contract: every member function may be called from any thread. All network
// work runs on the gateway's own thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace app_lib::fakes {

struct GatewayEvent {
  std::size_t connection = 0;  // id of the connection it came on
  std::string token;           // that connection's bearer token
  std::string text;
  std::chrono::steady_clock::time_point at;
};

// A close frame a device sent.
struct GatewayClose {
  std::size_t connection = 0;
  std::string token;
  unsigned code = 0;  // 1000: normal
  std::chrono::steady_clock::time_point at;
};

struct GatewayHandshake {
  std::string target;
  std::optional<std::string> bearer;
  std::optional<std::string> host;
  bool accepted = false;
};

struct FakeGatewayOptions {
  // PEM text of the server certificate chain and key; empty for plain ws://.
  std::string tls_cert_pem;
  std::string tls_key_pem;
  std::vector<std::string> tokens;  // accepted bearer tokens
  // Answers requests that are not an upgrade at /runner: (status, JSON body) for a
  // target. Null: 404.
  std::function<std::pair<int, std::string>(const std::string& target)> http_fallback;
  std::uint16_t port = 0;  // 0: an ephemeral port
  // After a close frame, how long the gateway waits for the device's answering close
  // frame before it ends the TCP connection, as a real server does. Nothing: for ever.
  std::optional<std::chrono::milliseconds> close_timeout;
};

class FakeGateway {
 public:
  explicit FakeGateway(FakeGatewayOptions options = {});
  // Stops the server, closes every connection and joins its thread.
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port>/runner" (or wss).
  std::string url() const;
  // "http://127.0.0.1:<port>" (or https): base_url() + "/mcp" gives the device this
  // gateway at /runner.
  std::string base_url() const;

  void allow_token(const std::string& token);
  void refuse_token(const std::string& token);

  std::vector<GatewayHandshake> handshakes() const;
  std::size_t connections_accepted() const;  // upgrades accepted so far
  std::size_t open_connections() const;
  std::size_t open_connections(const std::string& token) const;
  std::vector<std::string> open_tokens() const;  // one entry per open connection
  bool wait_open(const std::string& token, std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_open_total(std::size_t count, std::chrono::milliseconds timeout) const;
  bool wait_accepted(std::size_t count, std::chrono::milliseconds timeout) const;

  // Commands for the newest open connection with `token`; false when there is none.
  bool send_text(const std::string& token, std::string text);
  bool send_binary(const std::string& token, std::string data);
  bool send_ping(const std::string& token);
  bool close(const std::string& token);  // a close frame, then the close handshake
  bool drop(const std::string& token);   // the TCP connection ends without a close frame
  // Drops every open connection.
  void drop_all();
  std::size_t pongs() const;

  std::vector<GatewayEvent> events() const;
  std::vector<GatewayClose> closes() const;  // close frames from devices, in arrival order
  // Waits until `done` holds for the events received so far. `done` runs under the
  // gateway's lock and must not call the gateway.
  bool wait_events(const std::function<bool(const std::vector<GatewayEvent>&)>& done,
                   std::chrono::milliseconds timeout) const;

  // Called on the gateway's thread with the token of every accepted connection.
  void on_open(std::function<void(const std::string& token)> callback);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

// A job message as the gateway sends it.
std::string job_message(const std::string& session_id, const std::string& runtime_kind,
                        const std::string& lease_token, const std::string& prompt, const std::string& cwd);

}  // namespace app_lib::fakes
