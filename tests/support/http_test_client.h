// A minimal HTTP/1.1 client over plain sockets for tests of the loopback server: it
// sends exactly the bytes a test gives and reads answers with explicit time limits.
// One object per thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app_lib::testing {

struct HttpReply {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as received
  std::string body;                                          // de-chunked
  bool chunked = false;

  // The first header of that name (ASCII case-insensitive).
  std::optional<std::string> header(std::string_view name) const;
};

class TestConnection {
 public:
  // Connects to 127.0.0.1:<port> (close-on-exec socket). Throws on failure.
  explicit TestConnection(std::uint16_t port);
  ~TestConnection();
  TestConnection(const TestConnection&) = delete;
  TestConnection& operator=(const TestConnection&) = delete;

  void send(std::string_view bytes);
  // Reads one answer; nullopt when the connection closed or the time ran out first.
  // `head`: the answer to a HEAD request (no body follows).
  std::optional<HttpReply> read_reply(std::chrono::milliseconds limit = std::chrono::seconds(5),
                                      bool head = false);
  // Reads just the status line and headers; the body stays to be read with read_some.
  std::optional<HttpReply> read_head(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // Bytes received within the limit (empty on close or time-out).
  std::string read_some(std::chrono::milliseconds limit);
  // Whether the server closes the connection within the limit (end of stream or reset);
  // bytes received meanwhile are discarded.
  bool wait_closed(std::chrono::milliseconds limit);
  // Whether nothing arrives and the connection stays open for `span`.
  bool quiet_for(std::chrono::milliseconds span);
  void close();
  int fd() const { return fd_; }

 private:
  enum class Got { data, closed, timeout };
  Got fill(std::chrono::steady_clock::time_point deadline);
  int fd_ = -1;
  std::string buffer_;
};

// "GET <target> HTTP/1.1" with Host 127.0.0.1:<port> and the extra header lines
// (each "Name: value").
std::string http_request(std::string_view method, std::string_view target, std::uint16_t port,
                         const std::vector<std::string>& extra_headers = {},
                         std::string_view body = {});

}  // namespace app_lib::testing
