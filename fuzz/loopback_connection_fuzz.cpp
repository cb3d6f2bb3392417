// The loopback port as a client sees it: the input's bytes go to the program's own server
// (its parser, its head rules and limits, its routes) over a real connection, in pieces of
// the sizes the input chooses. Every byte that comes back must be a sequence of whole,
// well-framed HTTP answers, and the connection must be given up once the client is done.
// The route that writes into a folder the request names (/enable) is left out; the cloud
// is an address where nothing listens.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "daemon/daemon.h"
#include "daemon/routes.h"
#include "http/server.h"

namespace {

using namespace app_lib;
using Clock = std::chrono::steady_clock;
namespace bhttp = boost::beast::http;

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<daemon::Api> api = std::make_shared<daemon::Api>();
  std::shared_ptr<http::HttpServer> server;

  Fixture() {
    ::signal(SIGPIPE, SIG_IGN);
    std::string tmpl = (std::filesystem::temp_directory_path() / "teskaron-fuzz-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    api->daemon = daemon::Daemon::load(dir / "cfg");
    api->settings.web_app_origin = "https://app.example";
    api->settings.main_site_origin = "https://example";
    api->settings.allow_loopback_origins = true;
    api->settings.cloud_mcp_url = "http://127.0.0.1:1/mcp";
    api->mcp_url = api->settings.cloud_mcp_url;
    api->home = (dir / "home").string();
    http::ServerOptions options;
    options.port = 0;
    // Short waits: an input that stops in the middle of a request is given up soon.
    options.request_timeout = std::chrono::milliseconds(300);
    options.body_idle_timeout = std::chrono::milliseconds(300);
    options.idle_timeout = std::chrono::milliseconds(300);
    options.body_timeout = std::chrono::milliseconds(1000);
    auto started = http::HttpServer::start(
        [api = api](http::Request& r) { return daemon::handle(*api, r); }, options,
        [api = api](const http::Request& head) { return daemon::decide_head(*api, head); });
    if (!started) std::abort();
    server = *started;
  }
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Reads what arrives within `wait_ms` into `out`; false once the server closed (`reset`
// when it reset the connection, which may have cut short what was in flight).
bool read_available(int fd, std::string& out, int wait_ms, bool& reset) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, wait_ms) <= 0) return true;
  char buf[65536];
  const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) {
    out.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return true;
  reset = n < 0;
  return false;
}

// Whether `bytes` is a sequence of whole answers (interim 100 answers included); with
// `cut`, the last may be unfinished.
bool well_framed(std::string_view bytes, bool cut) {
  while (!bytes.empty()) {
    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(boost::none);
    parser.eager(true);
    boost::beast::error_code ec;
    const std::size_t used = parser.put(boost::asio::buffer(bytes.data(), bytes.size()), ec);
    if (cut && (ec == bhttp::error::need_more || (!ec && !parser.is_done()))) return true;
    if (ec || !parser.is_done()) return false;
    const int status = parser.get().result_int();
    if (status < 100 || status > 599) return false;
    bytes.remove_prefix(used);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Fixture fixture;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (size < 1) return 0;
  // A route that writes where the request says, and answers to HEAD (no body follows their
  // length, which the framing check cannot know), are not part of this target.
  if (in.find("/enable") != std::string_view::npos || in.find("HEAD") != std::string_view::npos) return 0;

  // "8791" stands for the port the server was given (the host rule wants it).
  const std::uint16_t port = fixture.server->port();
  std::string bytes(in.substr(1));
  for (std::size_t at = 0; (at = bytes.find("8791", at)) != std::string::npos;) {
    const std::string number = std::to_string(port);
    bytes.replace(at, 4, number);
    at += number.size();
  }
  // The first byte chooses the pieces' sizes: 1 to 64 bytes, varied by a simple sequence.
  std::uint32_t state = static_cast<std::uint8_t>(in[0]) * 2654435761u + 1;
  std::string_view rest = bytes;
  const int fd = connect_to(port);
  std::string received;
  bool open = true, reset = false;
  while (!rest.empty() && open) {
    state = state * 1103515245u + 12345u;
    const std::size_t piece = std::min<std::size_t>(rest.size(), 1 + (state >> 16) % 64);
    if (::send(fd, rest.data(), piece, MSG_NOSIGNAL) < 0) break;  // the server closed on us
    rest.remove_prefix(piece);
    if ((state >> 8) & 1) std::this_thread::yield();
    open = read_available(fd, received, 0, reset);
  }
  ::shutdown(fd, SHUT_WR);
  // Every answer, then the close: the server ends a connection whose client is done.
  const auto deadline = Clock::now() + std::chrono::seconds(5);
  while (open && Clock::now() < deadline) open = read_available(fd, received, 50, reset);
  ::close(fd);
  if (open) std::abort();  // still open 5 s after the client was done
  if (!well_framed(received, reset)) std::abort();
  return 0;
}
