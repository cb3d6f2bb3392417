#include "http/connect.h"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <vector>

#include "base/platform.h"
#include "http/transport_detail.h"

namespace app_lib::http::detail {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using boost::system::error_code;
using tcp = asio::ip::tcp;

class OpeningState final : public Opening, public std::enable_shared_from_this<OpeningState> {
 public:
  enum class Step { resolve, connect, tunnel, handshake };

  OpeningState(tcp::socket& socket, asio::ssl::stream<tcp::socket>* tls, tcp::resolver& resolver,
               ConnectRoute route, OpenSteps steps)
      : socket_(socket), tls_(tls), resolver_(resolver), route_(std::move(route)), steps_(std::move(steps)) {}

  std::string failure(const error_code& ec) const override {
    switch (step_) {
      case Step::resolve:
        return "could not resolve " + first_host() + ": " + ec.message();
      case Step::connect:
        return "could not connect to " + host_port(first_host(), first_port()) + ": " +
               (ec ? ec.message() : std::string("no address"));
      case Step::tunnel:
        return "proxy tunnel failed: " + ec.message();
      case Step::handshake:
        return "TLS handshake failed: " + ec.message();
    }
    return ec.message();
  }

  void start() {
    const std::string& host = first_host();
    if (is_ip_literal(host)) {
      endpoints_.emplace_back(asio::ip::make_address(host), first_port());
      step_ = Step::connect;
      return connect_next(asio::error::host_not_found);
    }
    resolver_.async_resolve(host, std::to_string(first_port()),
                            [self = shared_from_this()](error_code ec, const tcp::resolver::results_type& results) {
                              if (self->given_up()) return;
                              if (ec) return self->finish(self->failure(ec));
                              for (const auto& r : results) self->endpoints_.push_back(r.endpoint());
                              self->step_ = Step::connect;
                              self->connect_next(asio::error::host_not_found);
                            });
  }

 private:
  // The proxy's address, or the server's when there is no proxy.
  const std::string& first_host() const { return route_.proxy ? route_.proxy->host : route_.host; }
  std::uint16_t first_port() const { return route_.proxy ? route_.proxy->port : route_.port; }

  bool given_up() const { return steps_.abandoned && steps_.abandoned(); }

  void finish(std::string error) {
    auto done = std::move(steps_.done);
    steps_.done = nullptr;
    if (done) done(std::move(error));
  }

  void connect_next(error_code last) {
    while (next_ < endpoints_.size()) {
      const tcp::endpoint endpoint = endpoints_[next_++];
      error_code ec;
      if (socket_.is_open()) socket_.close(ec);
      const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) {
        last = error_code(errno, boost::system::system_category());
        continue;
      }
      base::prepare_socket(fd);
      socket_.assign(endpoint.protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        last = ec;
        continue;
      }
      socket_.async_connect(endpoint, [self = shared_from_this()](error_code e) {
        if (self->given_up()) return;
        if (e) return self->connect_next(e);
        self->connected();
      });
      return;
    }
    finish(failure(last));
  }

  void connected() {
    error_code ignored;
    socket_.set_option(tcp::no_delay(true), ignored);
    if (steps_.keep_alive) socket_.set_option(asio::socket_base::keep_alive(true), ignored);
    if (route_.proxy) return tunnel();
    handshake();
  }

  void tunnel() {
    step_ = Step::tunnel;
    const std::string target = host_port(route_.host, route_.port);
    request_ = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
    if (const auto& authorization = route_.proxy->authorization) {
      request_ += "Proxy-Authorization: " + *authorization + "\r\n";
    }
    request_ += "\r\n";
    asio::async_write(socket_, asio::buffer(request_), [self = shared_from_this()](error_code ec, std::size_t) {
      if (self->given_up()) return;
      if (ec) return self->finish(self->failure(ec));
      self->parser_.emplace();
      self->parser_->skip(true);
      bhttp::async_read_header(self->socket_, self->buffer_, *self->parser_,
                               [self](error_code e, std::size_t) {
                                 if (self->given_up()) return;
                                 if (e) return self->finish(self->failure(e));
                                 const unsigned status = self->parser_->get().result_int();
                                 if (status != 200) {
                                   return self->finish("proxy refused the tunnel: HTTP " + std::to_string(status));
                                 }
                                 self->handshake();
                               });
    });
  }

  void handshake() {
    if (!route_.tls || tls_ == nullptr) return finish({});
    step_ = Step::handshake;
    expect_server_name(tls_->native_handle(), route_.host);
    tls_->async_handshake(asio::ssl::stream_base::client, [self = shared_from_this()](error_code ec) {
      if (self->given_up()) return;
      if (ec) return self->finish(self->failure(ec));
      self->finish({});
    });
  }

  tcp::socket& socket_;
  asio::ssl::stream<tcp::socket>* tls_;
  tcp::resolver& resolver_;
  ConnectRoute route_;
  OpenSteps steps_;
  Step step_ = Step::resolve;
  std::vector<tcp::endpoint> endpoints_;
  std::size_t next_ = 0;
  std::string request_;
  boost::beast::flat_buffer buffer_;
  std::optional<bhttp::response_parser<bhttp::empty_body>> parser_;
};

}  // namespace

std::shared_ptr<Opening> open_connection(tcp::socket& socket, asio::ssl::stream<tcp::socket>* tls,
                                         tcp::resolver& resolver, ConnectRoute route, OpenSteps steps) {
  auto state = std::make_shared<OpeningState>(socket, tls, resolver, std::move(route), std::move(steps));
  state->start();
  return state;
}

}  // namespace app_lib::http::detail
