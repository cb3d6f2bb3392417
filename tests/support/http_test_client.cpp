/*
 * Speaks HTTP/1.1 over one blocking loopback socket. All receiving goes through fill(), which
 * appends one piece of data to buffer_ or tells why none came; the readers cut what they need off
 * the front, so bytes beyond one answer are kept for the next. read_reply() builds on read_head()
 * and then decides how the body is bounded. http_request() only composes text, which a test passes
 * to send().
 */
#include "support/http_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include "base/text.h"

namespace app_lib::testing {

using Clock = std::chrono::steady_clock;

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (base::iequals(n, name)) return v;
  }
  return std::nullopt;
}

TestConnection::TestConnection(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The destructor does not run for an object whose constructor throws, so the descriptor is
  // closed here by hand.
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    throw std::runtime_error("connect failed");
  }
}

TestConnection::~TestConnection() {
  close();
}

void TestConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  // Makes a second close, such as the destructor's after a test's own, do nothing.
  fd_ = -1;
}

// The kernel may take only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a
// closed peer into an exception instead of a SIGPIPE.
void TestConnection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Adds at least one byte when it returns data. A reset counts as closed just like an orderly end,
// and a failed poll counts as timeout. The time left is worked out anew on each round, so
// interruptions by signals do not stretch the wait.
TestConnection::Got TestConnection::fill(Clock::time_point deadline) {
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return Got::timeout;
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return Got::timeout;
    char buf[65536];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Got::closed;
    buffer_.append(buf, static_cast<std::size_t>(n));
    return Got::data;
  }
}

std::optional<HttpReply> TestConnection::read_head(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::size_t end;
  while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
    if (fill(deadline) != Got::data) return std::nullopt;
  }
  // Keeps the line end of the last header but not the empty line, so each line cut below ends in
  // "\r\n" and the search for it succeeds.
  const std::string head = buffer_.substr(0, end + 2);
  buffer_.erase(0, end + 4);
  HttpReply reply;
  std::size_t pos = head.find("\r\n");
  const std::string status_line = head.substr(0, pos);
  if (!status_line.starts_with("HTTP/1.1 "))
    throw std::runtime_error("bad status line: " + status_line);
  // Skips the 9 characters of "HTTP/1.1 "; atoi stops at the next space, so "HTTP/1.1 404 Not
  // Found" gives 404.
  reply.status = std::atoi(status_line.c_str() + 9);
  pos += 2;
  while (pos < head.size()) {
    const std::size_t eol = head.find("\r\n", pos);
    const std::string line = head.substr(pos, eol - pos);
    const std::size_t colon = line.find(':');
    reply.headers.emplace_back(line.substr(0, colon),
                               std::string(base::trim(line.substr(colon + 1))));
    pos = eol + 2;
  }
  reply.chunked = reply.header("Transfer-Encoding") == "chunked";
  return reply;
}

std::optional<HttpReply> TestConnection::read_reply(std::chrono::milliseconds limit, bool head) {
  // Set before the head is read, so head and body share one limit: a head that takes 3 of 5 s
  // leaves 2 for the body.
  const auto deadline = Clock::now() + limit;
  auto reply = read_head(limit);
  if (!reply) return std::nullopt;
  // These answers carry no body, whatever their headers say. A 1xx answer is returned by itself,
  // and the final one takes another call.
  if (head || reply->status == 204 || reply->status == 304 || reply->status / 100 == 1)
    return reply;
  if (auto length = reply->header("Content-Length")) {
    const auto n = static_cast<std::size_t>(std::stoull(*length));
    while (buffer_.size() < n) {
      if (fill(deadline) != Got::data) return std::nullopt;
    }
    reply->body = buffer_.substr(0, n);
    buffer_.erase(0, n);
    return reply;
  }
  if (reply->chunked) {
    for (;;) {
      std::size_t eol;
      while ((eol = buffer_.find("\r\n")) == std::string::npos) {
        if (fill(deadline) != Got::data) return std::nullopt;
      }
      // The size is hexadecimal, and parsing stops at a chunk extension: "1a;x" gives 26.
      const auto size = static_cast<std::size_t>(std::stoull(buffer_.substr(0, eol), nullptr, 16));
      // Waits for size line, data and closing line end together: "5\r\nhello\r\n" has eol 1 and
      // needs 1 + 2 + 5 + 2 = 10 bytes.
      while (buffer_.size() < eol + 2 + size + 2) {
        if (fill(deadline) != Got::data) return std::nullopt;
      }
      reply->body += buffer_.substr(eol + 2, size);
      buffer_.erase(0, eol + 2 + size + 2);
      if (size == 0) return reply;
    }
  }
  // Body up to the close.
  for (;;) {
    const Got g = fill(deadline);
    if (g == Got::closed) break;
    if (g == Got::timeout) return std::nullopt;
  }
  // A moved-from string has no specified content, hence the clear that follows.
  reply->body = std::move(buffer_);
  buffer_.clear();
  return reply;
}

std::string TestConnection::read_some(std::chrono::milliseconds limit) {
  // Bytes left over from an earlier read are handed out at once, without waiting.
  if (buffer_.empty()) (void)fill(Clock::now() + limit);
  return std::exchange(buffer_, {});
}

bool TestConnection::wait_closed(std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    const Got g = fill(deadline);
    buffer_.clear();
    if (g == Got::closed) return true;
    if (g == Got::timeout) return false;
  }
}

bool TestConnection::quiet_for(std::chrono::milliseconds span) {
  // Leftover bytes count as noise, and a close within the span gives false as well.
  return buffer_.empty() && fill(Clock::now() + span) == Got::timeout;
}

std::string http_request(std::string_view method, std::string_view target, std::uint16_t port,
                         const std::vector<std::string>& extra_headers, std::string_view body) {
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\n");
  out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& h : extra_headers) out += h + "\r\n";
  // A POST without a body still states a length of 0, so the server need not guess whether one
  // follows.
  if (!body.empty() || method == "POST")
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out.append(body);
  return out;
}

}  // namespace app_lib::testing
