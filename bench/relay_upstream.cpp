// A small, fast HTTP/1.x server on 127.0.0.1 playing the cloud's MCP endpoint for the
// relay benchmark. One thread per connection, keep-alive, answers by method and Accept:
//   GET  /mcp with "Accept: text/event-stream"  an event stream, one event every
//                                               interval, each "data: <send time>\n\n"
//                                               (steady clock, nanoseconds)
//   GET  /mcp with "Last-Event-ID: hold"        the head of an event stream, then
//                                               nothing until the client leaves
//   GET  /mcp otherwise                         a bulk body of a fixed size
//   POST /mcp                                   a small JSON-RPC answer
//   GET  /stats                                 {"mcp_connections": n, "requests": n}
// `mcp_connections` counts connections that carried at least one /mcp request, so the
// benchmark can tell how many upstream connections each way of reaching it opened.
//
// Usage: relay_upstream [--port N] [--bulk-bytes N] [--events N] [--event-interval-ms N]
// Prints "port <n>" on its first line once it listens; runs until killed.
//
// Thread contract: the accept loop runs on the main thread and joins the connections'
// threads that have ended; each connection's thread owns its socket and ends with it.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Settings {
  std::uint16_t port = 0;
  std::uint64_t bulk_bytes = 256ull << 20;
  int events = 400;
  std::chrono::milliseconds event_interval{10};
};

Settings g_settings;
std::atomic<std::uint64_t> g_mcp_connections{0};
std::atomic<std::uint64_t> g_requests{0};
std::vector<char> g_bulk_block;

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

bool contains_icase(std::string_view hay, std::string_view needle) {
  if (needle.size() > hay.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i) {
    if (iequals(hay.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

struct RequestHead {
  std::string method;
  std::string path;
  int minor_version = 1;
  std::uint64_t content_length = 0;
  bool chunked = false;
  bool keep_alive = true;
  bool wants_events = false;
  bool hold = false;  // "Last-Event-ID: hold": a stream that stays silent
};

// Parses a request head (without its final blank line). False when it is malformed.
bool parse_head(std::string_view text, RequestHead& out) {
  const auto eol = text.find("\r\n");
  const std::string_view line = text.substr(0, eol);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  out.method = std::string(line.substr(0, sp1));
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  target = target.substr(0, target.find('?'));
  out.path = std::string(target);
  const std::string_view version = line.substr(sp2 + 1);
  if (version == "HTTP/1.1") {
    out.minor_version = 1;
  } else if (version == "HTTP/1.0") {
    out.minor_version = 0;
  } else {
    return false;
  }
  out.keep_alive = out.minor_version == 1;
  std::string_view rest = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 2);
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) return false;
    const std::string_view name = field.substr(0, colon);
    std::string_view value = field.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    if (iequals(name, "content-length")) {
      out.content_length = std::strtoull(std::string(value).c_str(), nullptr, 10);
    } else if (iequals(name, "transfer-encoding")) {
      out.chunked = contains_icase(value, "chunked");
    } else if (iequals(name, "connection")) {
      if (contains_icase(value, "close")) out.keep_alive = false;
      if (contains_icase(value, "keep-alive")) out.keep_alive = true;
    } else if (iequals(name, "accept")) {
      out.wants_events = contains_icase(value, "text/event-stream");
    }
    if (iequals(name, "last-event-id") && value == "hold") out.hold = true;
  }
  return true;
}

std::string head_text(std::string_view status, std::string_view content_type,
                      const std::string& framing, bool keep_alive) {
  std::string out = "HTTP/1.1 ";
  out += status;
  out += "\r\nContent-Type: ";
  out += content_type;
  out += "\r\n";
  out += framing;
  out += keep_alive ? "" : "Connection: close\r\n";
  out += "\r\n";
  return out;
}

std::string length_field(std::uint64_t n) {
  return "Content-Length: " + std::to_string(n) + "\r\n";
}

bool send_small(int fd, std::string_view status, std::string_view type, std::string_view body,
                bool keep_alive) {
  std::string out = head_text(status, type, length_field(body.size()), keep_alive);
  out += body;
  return send_all(fd, out);
}

bool send_bulk(int fd, bool keep_alive) {
  const std::uint64_t total = g_settings.bulk_bytes;
  if (!send_all(fd,
                head_text("200 OK", "application/octet-stream", length_field(total), keep_alive)))
    return false;
  std::uint64_t left = total;
  while (left > 0) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(left, g_bulk_block.size()));
    if (!send_all(fd, std::string_view(g_bulk_block.data(), n))) return false;
    left -= n;
  }
  return true;
}

// Events on an absolute schedule; each carries the steady clock's time just before its
// send. Chunked for HTTP/1.1, up to the close otherwise. False when the client went away.
bool send_events(int fd, bool chunked) {
  const std::string framing = chunked ? "Transfer-Encoding: chunked\r\n" : "";
  if (!send_all(fd, head_text("200 OK", "text/event-stream",
                              "Cache-Control: no-cache\r\n" + framing, chunked))) {
    return false;
  }
  const auto start = Clock::now();
  for (int i = 0; i < g_settings.events; ++i) {
    std::this_thread::sleep_until(start + g_settings.event_interval * (i + 1));
    const auto now =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
            .count();
    const std::string event = "data: " + std::to_string(now) + "\n\n";
    std::string piece;
    if (chunked) {
      char size_line[24];
      const int n = std::snprintf(size_line, sizeof size_line, "%zx\r\n", event.size());
      piece.append(size_line, static_cast<std::size_t>(n)).append(event).append("\r\n");
    } else {
      piece = event;
    }
    if (!send_all(fd, piece)) return false;
  }
  return !chunked || send_all(fd, "0\r\n\r\n");
}

// Reads and discards `n` body bytes, of which `buffered` are already in `in`.
bool skip_body(int fd, std::string& in, std::uint64_t n) {
  const std::size_t have = static_cast<std::size_t>(std::min<std::uint64_t>(n, in.size()));
  in.erase(0, have);
  n -= have;
  char buf[16384];
  while (n > 0) {
    const ssize_t r =
        ::recv(fd, buf, static_cast<std::size_t>(std::min<std::uint64_t>(n, sizeof buf)), 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    n -= static_cast<std::uint64_t>(r);
  }
  return true;
}

void serve(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string in;
  bool counted = false;
  for (;;) {
    std::size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > 64 * 1024) return;
      char buf[16384];
      const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return;
      in.append(buf, static_cast<std::size_t>(r));
    }
    RequestHead head;
    const bool ok = parse_head(std::string_view(in).substr(0, end), head);
    in.erase(0, end + 4);
    if (!ok || head.chunked) {
      send_small(fd, "400 Bad Request", "application/json", R"({"error":"bad request"})", false);
      return;
    }
    if (!skip_body(fd, in, head.content_length)) return;
    g_requests.fetch_add(1, std::memory_order_relaxed);

    bool sent;
    if (head.path == "/mcp") {
      if (!counted) g_mcp_connections.fetch_add(1, std::memory_order_relaxed);
      counted = true;
      if (head.method == "POST") {
        sent = send_small(fd, "200 OK", "application/json",
                          R"({"jsonrpc":"2.0","id":1,"result":{"content":[],"isError":false}})",
                          head.keep_alive);
      } else if (head.method == "GET" && head.hold) {
        // An open stream with nothing to say: held until the client goes.
        if (!send_all(fd, head_text("200 OK", "text/event-stream", "Transfer-Encoding: chunked\r\n", true))) return;
        char buf[4096];
        while (::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        return;
      } else if (head.method == "GET" && head.wants_events) {
        sent = send_events(fd, head.minor_version == 1);
        head.keep_alive = head.keep_alive && head.minor_version == 1;
      } else if (head.method == "GET") {
        sent = send_bulk(fd, head.keep_alive);
      } else {
        sent = send_small(fd, "405 Method Not Allowed", "application/json",
                          R"({"error":"method not allowed"})", head.keep_alive);
      }
    } else if (head.path == "/stats") {
      const std::string body = "{\"mcp_connections\": " + std::to_string(g_mcp_connections.load()) +
                               ", \"requests\": " + std::to_string(g_requests.load()) + "}";
      sent = send_small(fd, "200 OK", "application/json", body, head.keep_alive);
    } else {
      sent = send_small(fd, "404 Not Found", "application/json", R"({"error":"not found"})",
                        head.keep_alive);
    }
    if (!sent || !head.keep_alive) return;
  }
}

bool parse_args(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view name = argv[i];
    const char* value = argv[i + 1];
    if (name == "--port") {
      g_settings.port = static_cast<std::uint16_t>(std::atoi(value));
    } else if (name == "--bulk-bytes") {
      g_settings.bulk_bytes = std::strtoull(value, nullptr, 10);
    } else if (name == "--events") {
      g_settings.events = std::atoi(value);
    } else if (name == "--event-interval-ms") {
      g_settings.event_interval = std::chrono::milliseconds(std::atoi(value));
    } else {
      return false;
    }
  }
  return argc % 2 == 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (!parse_args(argc, argv)) {
    std::fprintf(stderr,
                 "usage: relay_upstream [--port N] [--bulk-bytes N] [--events N] "
                 "[--event-interval-ms N]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  g_bulk_block.assign(1 << 20, 'x');

  const int listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(g_settings.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listen_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd, SOMAXCONN) != 0 ||
      ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::perror("relay_upstream: listen");
    return 1;
  }
  std::printf("port %u\n", static_cast<unsigned>(ntohs(addr.sin_port)));
  std::fflush(stdout);

  // Joined, not detached: glibc's pthread_detach still reads the thread's descriptor after
  // marking it detached, and a thread that has just ended may have unmapped its stack by
  // then (a crash seen under wrk's many short connections).
  struct Served {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Served> served;
  for (;;) {
    const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    for (auto it = served.begin(); it != served.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = served.erase(it);
      } else {
        ++it;
      }
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::perror("relay_upstream: accept");
      return 1;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    served.push_back(Served{std::thread([fd, done] {
                              serve(fd);
                              ::close(fd);
                              done->store(true);
                            }),
                            done});
  }
}
