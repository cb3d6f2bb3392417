// The measuring client of the relay benchmark: one GET of /mcp on 127.0.0.1:<port>,
// with "Host: 127.0.0.1:<port>" (the daemon only answers its own host name).
//
//   relay_client bulk <port> <expected bytes>
//     reads the bulk body and prints "<body bytes> <seconds>" (request sent to last byte)
//   relay_client events <port> <expected events>
//     reads the event stream; each event carries its send time on the steady clock (same
//     machine) and prints "<events> <median us> <p99 us>" of arrival minus send
//
//   relay_client paired <first port> <second port> <expected events> <offset ms>
//     reads two event streams at the same time, the second opened <offset ms> after the
//     first, and prints "<events> <median us> <p99 us> <median us> <p99 us>" (first, second)
//
//   relay_client hold <port> <idle> <streams>
//     opens <idle> keep-alive connections, each answered one GET /health and then left
//     idle, and <streams> event streams (GET /mcp, "Last-Event-ID: hold": the upstream
//     keeps them open and silent); prints "ready <idle served> <streams open> <refused>"
//     and holds everything until its standard input ends
//
// The body may be framed by Content-Length, chunked or the close. Exits non-zero on any
// failure or when the count differs from the expected one.
//
// Thread contract: single-threaded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "relay_client: %s\n", message.c_str());
  std::exit(1);
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// Decodes a response body framed by Content-Length, chunked encoding or the close, and
// hands its bytes to a consumer.
class BodyDecoder {
 public:
  enum class Framing { length, chunked, close };
  BodyDecoder(Framing framing, std::uint64_t length) : framing_(framing), left_(length) {
    if (framing_ == Framing::length && left_ == 0) done_ = true;
  }

  // Feeds received bytes; calls `sink(std::string_view)` for body bytes.
  template <class Sink>
  void feed(std::string_view data, Sink&& sink) {
    while (!data.empty() && !done_) {
      switch (framing_) {
        case Framing::close:
          sink(data);
          return;
        case Framing::length: {
          const std::size_t n =
              static_cast<std::size_t>(std::min<std::uint64_t>(left_, data.size()));
          sink(data.substr(0, n));
          data.remove_prefix(n);
          left_ -= n;
          if (left_ == 0) done_ = true;
          break;
        }
        case Framing::chunked:
          feed_chunked(data, sink);
          break;
      }
    }
  }

  bool done() const { return done_; }
  Framing framing() const { return framing_; }

 private:
  enum class State { size_line, data, data_end, trailer };

  template <class Sink>
  void feed_chunked(std::string_view& data, Sink&& sink) {
    switch (state_) {
      case State::size_line:
      case State::trailer: {
        const auto nl = data.find('\n');
        line_.append(data.substr(0, nl));
        if (nl == std::string_view::npos) {
          data = {};
          return;
        }
        data.remove_prefix(nl + 1);
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        if (state_ == State::trailer) {
          if (line_.empty()) done_ = true;
        } else {
          char* end = nullptr;
          left_ = std::strtoull(line_.c_str(), &end, 16);
          if (end == line_.c_str()) die("bad chunk size line: " + line_);
          state_ = left_ == 0 ? State::trailer : State::data;
        }
        line_.clear();
        return;
      }
      case State::data: {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, data.size()));
        sink(data.substr(0, n));
        data.remove_prefix(n);
        left_ -= n;
        if (left_ == 0) state_ = State::data_end;
        return;
      }
      case State::data_end: {
        // The CRLF after a chunk's data, possibly split over two reads.
        const std::size_t n = std::min<std::size_t>(crlf_left_, data.size());
        data.remove_prefix(n);
        crlf_left_ -= n;
        if (crlf_left_ == 0) crlf_left_ = 2, state_ = State::size_line;
        return;
      }
    }
  }

  Framing framing_;
  std::uint64_t left_;
  bool done_ = false;
  State state_ = State::size_line;
  std::string line_;
  std::size_t crlf_left_ = 2;
};

int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    die("connect to port " + std::to_string(port) + ": " + std::strerror(errno));
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void send_request(int fd, std::uint16_t port, std::string_view accept) {
  std::string req = "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nAccept: " + std::string(accept) + "\r\nConnection: close\r\n\r\n";
  std::string_view rest = req;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die(std::string("send: ") + std::strerror(errno));
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

ssize_t receive(int fd, char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(fd, buf, size, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) die(std::string("recv: ") + std::strerror(errno));
    return n;
  }
}

// Reads the response head; returns the body decoder and leaves the body bytes that came
// with the head in `rest`.
BodyDecoder read_head(int fd, std::vector<char>& buf, std::string& rest) {
  std::string in;
  std::size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = receive(fd, buf.data(), buf.size());
    if (n == 0) die("connection closed before the response head");
    in.append(buf.data(), static_cast<std::size_t>(n));
  }
  const std::string_view head = std::string_view(in).substr(0, end);
  if (!head.starts_with("HTTP/1.1 200") && !head.starts_with("HTTP/1.0 200"))
    die("unexpected answer: " + std::string(head.substr(0, head.find("\r\n"))));
  std::optional<std::uint64_t> length;
  bool chunked = false;
  std::string_view fields = head.substr(head.find("\r\n") + 2);
  while (!fields.empty()) {
    const auto eol = fields.find("\r\n");
    const std::string_view field = fields.substr(0, eol);
    fields = eol == std::string_view::npos ? std::string_view() : fields.substr(eol + 2);
    const auto colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = field.substr(0, colon);
    std::string value(field.substr(colon + 1));
    if (iequals(name, "content-length")) length = std::strtoull(value.c_str(), nullptr, 10);
    if (iequals(name, "transfer-encoding") && value.find("chunked") != std::string::npos)
      chunked = true;
  }
  rest = in.substr(end + 4);
  if (chunked) return BodyDecoder(BodyDecoder::Framing::chunked, 0);
  if (length) return BodyDecoder(BodyDecoder::Framing::length, *length);
  return BodyDecoder(BodyDecoder::Framing::close, 0);
}

int run_bulk(std::uint16_t port, std::uint64_t expected) {
  std::vector<char> buf(1 << 20);
  const auto start = Clock::now();
  const int fd = connect_to(port);
  send_request(fd, port, "application/octet-stream");
  std::string rest;
  BodyDecoder body = read_head(fd, buf, rest);
  std::uint64_t bytes = 0;
  auto count = [&](std::string_view piece) { bytes += piece.size(); };
  body.feed(rest, count);
  while (!body.done()) {
    const ssize_t n = receive(fd, buf.data(), buf.size());
    if (n == 0) {
      if (body.framing() == BodyDecoder::Framing::close) break;
      die("connection closed in the middle of the body");
    }
    body.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), count);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  ::close(fd);
  if (bytes != expected)
    die("received " + std::to_string(bytes) + " bytes, expected " + std::to_string(expected));
  std::printf("%llu %.6f\n", static_cast<unsigned long long>(bytes), seconds);
  return 0;
}

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// One event stream being read, and the arrival minus send time of each of its events (us).
class EventStream {
 public:
  explicit EventStream(std::uint16_t port) : buf_(1 << 16), fd_(connect_to(port)) {
    send_request(fd_, port, "text/event-stream");
    std::string rest;
    body_.emplace(read_head(fd_, buf_, rest));
    arrival_ns_ = now_ns();
    body_->feed(rest, [this](std::string_view piece) { on_body(piece); });
  }
  ~EventStream() { ::close(fd_); }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  int fd() const { return fd_; }
  bool done() const { return ended_ || body_->done(); }

  // Reads what has come, waiting for it when nothing has.
  void read() {
    const ssize_t n = receive(fd_, buf_.data(), buf_.size());
    arrival_ns_ = now_ns();
    if (n == 0) {
      if (body_->framing() != BodyDecoder::Framing::close) die("connection closed in the middle of the stream");
      ended_ = true;
      return;
    }
    body_->feed(std::string_view(buf_.data(), static_cast<std::size_t>(n)),
                [this](std::string_view piece) { on_body(piece); });
  }

  // "<median us> <p99 us>" of the stream's events; dies unless there were `expected`.
  std::string summary(std::size_t expected) {
    if (latencies_us_.size() != expected)
      die("received " + std::to_string(latencies_us_.size()) + " events, expected " + std::to_string(expected));
    std::sort(latencies_us_.begin(), latencies_us_.end());
    auto at = [&](double q) {
      const auto i = static_cast<std::size_t>(q * static_cast<double>(latencies_us_.size() - 1) + 0.5);
      return latencies_us_[i];
    };
    char out[64];
    std::snprintf(out, sizeof out, "%.1f %.1f", at(0.5), at(0.99));
    return out;
  }

 private:
  void on_body(std::string_view piece) {
    pending_.append(piece);
    std::size_t end;
    while ((end = pending_.find("\n\n")) != std::string::npos) {
      const std::string_view event = std::string_view(pending_).substr(0, end);
      if (!event.starts_with("data: ")) die("unexpected event: " + std::string(event));
      const std::int64_t sent = std::strtoll(std::string(event.substr(6)).c_str(), nullptr, 10);
      latencies_us_.push_back(static_cast<double>(arrival_ns_ - sent) / 1000.0);
      pending_.erase(0, end + 2);
    }
  }

  std::vector<char> buf_;
  int fd_;
  std::optional<BodyDecoder> body_;
  std::string pending_;  // body text not yet split into events
  std::int64_t arrival_ns_ = 0;
  bool ended_ = false;
  std::vector<double> latencies_us_;
};

int run_events(std::uint16_t port, std::size_t expected) {
  EventStream stream(port);
  while (!stream.done()) stream.read();
  std::printf("%zu %s\n", expected, stream.summary(expected).c_str());
  return 0;
}

// Two streams read at the same time, the second opened `offset` after the first: with an
// offset of half the upstream's interval their events take turns, so that both meet the
// same moments of the machine.
int run_paired(std::uint16_t first_port, std::uint16_t second_port, std::size_t expected,
               std::chrono::milliseconds offset) {
  EventStream first(first_port);
  ::usleep(static_cast<useconds_t>(std::chrono::microseconds(offset).count()));
  EventStream second(second_port);
  EventStream* streams[] = {&first, &second};
  while (!first.done() || !second.done()) {
    pollfd fds[2];
    nfds_t count = 0;
    EventStream* polled[2];
    for (EventStream* s : streams) {
      if (s->done()) continue;
      fds[count] = pollfd{s->fd(), POLLIN, 0};
      polled[count++] = s;
    }
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      die(std::string("poll: ") + std::strerror(errno));
    }
    for (nfds_t i = 0; i < count; ++i) {
      if (fds[i].revents != 0) polled[i]->read();
    }
  }
  std::printf("%zu %s %s\n", expected, first.summary(expected).c_str(), second.summary(expected).c_str());
  return 0;
}

// Reads one answer head (up to its blank line) on a blocking socket: its status, or 0.
int read_status(int fd) {
  std::string in;
  char buf[4096];
  while (in.find("\r\n\r\n") == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    in.append(buf, static_cast<std::size_t>(n));
  }
  if (!in.starts_with("HTTP/1.")) return 0;
  return std::atoi(in.c_str() + 9);
}

void send_text(int fd, const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

int run_hold(std::uint16_t port, int idle, int streams) {
  std::vector<int> fds;
  int served = 0, open_streams = 0, refused = 0;
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (int i = 0; i < idle; ++i) {
    const int fd = connect_to(port);
    send_text(fd, "GET /health HTTP/1.1\r\n" + host + "\r\n");
    const int status = read_status(fd);  // a /health answer is small: its head comes whole
    status == 200 ? ++served : ++refused;
    fds.push_back(fd);
  }
  for (int i = 0; i < streams; ++i) {
    const int fd = connect_to(port);
    send_text(fd, "GET /mcp HTTP/1.1\r\n" + host +
                      "Accept: text/event-stream\r\nLast-Event-ID: hold\r\n\r\n");
    read_status(fd) == 200 ? ++open_streams : ++refused;
    fds.push_back(fd);
  }
  std::printf("ready %d %d %d\n", served, open_streams, refused);
  std::fflush(stdout);
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  for (const int fd : fds) ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string_view(argv[1]) == "hold") {
    return run_hold(static_cast<std::uint16_t>(std::atoi(argv[2])), std::atoi(argv[3]), std::atoi(argv[4]));
  }
  if (argc == 6 && std::string_view(argv[1]) == "paired") {
    const std::size_t expected = std::strtoull(argv[4], nullptr, 10);
    if (expected == 0) die("expected at least one event");
    return run_paired(static_cast<std::uint16_t>(std::atoi(argv[2])), static_cast<std::uint16_t>(std::atoi(argv[3])),
                      expected, std::chrono::milliseconds(std::atoi(argv[5])));
  }
  if (argc != 4) {
    std::fprintf(stderr, "usage: relay_client bulk|events <port> <expected bytes|events>\n"
                         "       relay_client paired <port> <port> <expected events> <offset ms>\n"
                         "       relay_client hold <port> <idle> <streams>\n");
    return 2;
  }
  const std::string_view mode = argv[1];
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  const std::uint64_t expected = std::strtoull(argv[3], nullptr, 10);
  if (mode == "bulk") return run_bulk(port, expected);
  if (mode == "events") {
    if (expected == 0) die("expected at least one event");
    return run_events(port, static_cast<std::size_t>(expected));
  }
  std::fprintf(stderr, "relay_client: unknown mode %s\n", argv[1]);
  return 2;
}
