#include "http/websocket_client.h"

#include <dirent.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <cstdint>
#include <cstdlib>
#include <variant>

#include "base/service_settings.h"
#include "base/text.h"
#include "http/connect.h"
#include "http/transport_detail.h"

namespace app_lib::http {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;

namespace {

struct Authority {
  std::string userinfo;  // before '@', empty when absent
  bool has_userinfo = false;
  std::string host;
  std::optional<std::uint16_t> port;
};

// host, [v6], host:port, [v6]:port, with an optional userinfo@ in front.
base::Result<Authority> parse_authority(std::string_view text) {
  Authority out;
  if (const auto at = text.rfind('@'); at != std::string_view::npos) {
    out.has_userinfo = true;
    out.userinfo = std::string(text.substr(0, at));
    text.remove_prefix(at + 1);
  }
  std::string_view port_text;
  bool has_port = false;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    if (close == std::string_view::npos) return base::fail("invalid IPv6 address in URL");
    out.host = std::string(text.substr(1, close - 1));
    const std::string_view rest = text.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return base::fail("invalid URL authority");
      has_port = true;
      port_text = rest.substr(1);
    }
    boost::system::error_code ec;
    net::ip::make_address_v6(out.host, ec);
    if (ec) return base::fail("invalid IPv6 address in URL");
  } else {
    const auto colon = text.find(':');
    out.host = std::string(text.substr(0, colon));
    if (colon != std::string_view::npos) {
      has_port = true;
      port_text = text.substr(colon + 1);
    }
  }
  if (out.host.empty()) return base::fail("URL has no host");
  if (has_port) {
    out.port = base::parse_port(port_text);
    if (!out.port) return base::fail("invalid port number in URL");
  }
  return out;
}

// %XX sequences decoded (for user:password in a proxy URL).
std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && base::hex_digit_value(text[i + 1]) >= 0 &&
        base::hex_digit_value(text[i + 2]) >= 0) {
      out += static_cast<char>(base::hex_digit_value(text[i + 1]) * 16 + base::hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool no_proxy_matches(std::string_view list, const std::string& host) {
  const std::string h = base::ascii_lower(host);
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find(',', start);
    if (end == std::string_view::npos) end = list.size();
    std::string entry = base::ascii_lower(base::trim(list.substr(start, end - start)));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.front() == '[' && entry.back() == ']') entry = entry.substr(1, entry.size() - 2);
    while (!entry.empty() && entry.front() == '.') entry.erase(0, 1);
    if (entry.empty()) continue;
    if (h == entry) return true;
    if (h.size() > entry.size() && h.ends_with(entry) && h[h.size() - entry.size() - 1] == '.') return true;
  }
  return false;
}


using detail::host_port;
using detail::is_ip_literal;
using PlainSocket = websocket::stream<tcp::socket>;
using TlsSocket = websocket::stream<ssl::stream<tcp::socket>>;

}  // namespace

base::Result<WebSocketUrl> detail::parse_url(std::string_view url, std::string_view plain, std::string_view tls) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7F) return base::fail("invalid character in URL");
  }
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return base::fail("URL has no scheme");
  const std::string scheme = base::ascii_lower(url.substr(0, sep));
  WebSocketUrl out;
  if (scheme == tls) {
    out.tls = true;
  } else if (scheme != plain) {
    return base::fail("URL scheme not supported: " + std::string(url.substr(0, sep)));
  }
  const std::string_view rest = url.substr(sep + 3);
  const auto authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  std::string_view target = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  auto parsed = parse_authority(authority);
  if (!parsed) return base::fail(parsed.error());
  if (parsed->has_userinfo) return base::fail("URL must not contain credentials");
  if (target.find('#') != std::string_view::npos) return base::fail("URL must not contain a fragment");
  out.host = parsed->host;
  out.port = parsed->port.value_or(out.tls ? 443 : 80);
  out.target = target.empty() || target.front() == '?' ? "/" + std::string(target) : std::string(target);
  return out;
}

base::Result<WebSocketUrl> parse_websocket_url(std::string_view url) { return detail::parse_url(url, "ws", "wss"); }

bool detail::is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  net::ip::make_address(host, ec);
  return !ec;
}

std::string detail::host_port(const std::string& host, std::uint16_t port) {
  const bool v6 = host.find(':') != std::string::npos;
  return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string detail::host_header(const WebSocketUrl& url) {
  if ((url.tls && url.port == 443) || (!url.tls && url.port == 80)) {
    return url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  }
  return host_port(url.host, url.port);
}

void detail::expect_server_name(SSL* native, const std::string& host) {
  X509_VERIFY_PARAM* param = SSL_get0_param(native);
  if (is_ip_literal(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    SSL_set_tlsext_host_name(native, host.c_str());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
  }
}

EnvLookup process_env() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

base::Result<std::optional<ProxyTarget>> proxy_for(const WebSocketUrl& url, const EnvLookup& env) {
  std::optional<std::string> value;
  const std::vector<std::string> names =
      url.tls ? std::vector<std::string>{"https_proxy", "HTTPS_PROXY"} : std::vector<std::string>{"http_proxy"};
  for (const auto& name : names) {
    value = env(name);
    if (value && !value->empty()) break;
    value.reset();
  }
  if (!value) return std::optional<ProxyTarget>();
  std::optional<std::string> no_proxy = env("no_proxy");
  if (!no_proxy || no_proxy->empty()) no_proxy = env("NO_PROXY");
  if (no_proxy && no_proxy_matches(*no_proxy, url.host)) return std::optional<ProxyTarget>();

  std::string_view text = base::trim(*value);
  if (const auto sep = text.find("://"); sep != std::string_view::npos) {
    const std::string scheme = base::ascii_lower(text.substr(0, sep));
    if (scheme != "http") return base::fail("proxy scheme not supported: " + std::string(text.substr(0, sep)));
    text.remove_prefix(sep + 3);
  }
  text = text.substr(0, text.find_first_of("/?#"));
  auto parsed = parse_authority(text);
  if (!parsed) return base::fail("invalid proxy URL: " + parsed.error());
  ProxyTarget proxy;
  proxy.host = parsed->host;
  proxy.port = parsed->port.value_or(1080);
  if (parsed->has_userinfo && !parsed->userinfo.empty()) {
    proxy.authorization = "Basic " + base::base64_encode(percent_decode(parsed->userinfo));
  }
  return std::optional<ProxyTarget>(std::move(proxy));
}

namespace {

// Whether `folder` holds certificates under their subject-hash names ("5ad8a5d6.0"), as
// the system's certificate folder does.
bool has_hashed_certificates(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return false;
  bool found = false;
  while (const dirent* e = ::readdir(dir)) {
    const std::string_view name(e->d_name);
    if (name.size() == 10 && name.ends_with(".0") &&
        name.find_first_not_of("0123456789abcdef") == 8) {
      found = true;
      break;
    }
  }
  ::closedir(dir);
  return found;
}

// The system's authorities where OpenSSL looks by default, but read one by one from the
// hashed certificate folder when a handshake needs them: parsing the whole bundle file
// up front costs several milliseconds of a core and keeps a megabyte of certificates for
// good. Where the user named a bundle (SSL_CERT_FILE) or there is no hashed folder, the
// default places as OpenSSL sets them, bundle included.
void trust_system_authorities(ssl::context& context, boost::system::error_code& ec) {
  const char* folder_env = std::getenv(X509_get_default_cert_dir_env());
  const std::string folder = folder_env != nullptr ? folder_env : X509_get_default_cert_dir();
  if (std::getenv(X509_get_default_cert_file_env()) == nullptr &&
      folder.find(':') == std::string::npos && has_hashed_certificates(folder)) {
    X509_STORE* store = SSL_CTX_get_cert_store(context.native_handle());
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (lookup != nullptr && X509_LOOKUP_add_dir(lookup, folder.c_str(), X509_FILETYPE_PEM) == 1) return;
  }
  context.set_default_verify_paths(ec);
}

base::Result<std::shared_ptr<TlsTrust::Loaded>> load_trust(const std::string& ca_file) {
  auto loaded = std::make_shared<TlsTrust::Loaded>();
  boost::system::error_code ec;
  loaded->context.set_verify_mode(ssl::verify_peer, ec);
  if (ca_file.empty()) {
    trust_system_authorities(loaded->context, ec);
  } else {
    loaded->context.load_verify_file(ca_file, ec);
  }
  if (ec) return base::fail("could not load the trusted certificates: " + ec.message());
  return loaded;
}

}  // namespace

TlsTrust::TlsTrust(std::string ca_file) : ca_file_(std::move(ca_file)) {}
TlsTrust::~TlsTrust() = default;

std::size_t TlsTrust::loads() const {
  std::lock_guard lock(mutex_);
  return loads_;
}

base::Result<std::shared_ptr<TlsTrust::Loaded>> TlsTrust::get() {
  {
    std::lock_guard lock(mutex_);
    if (loaded_) return loaded_;
  }
  // Loaded without the lock: two first connections may both load, and the first kept wins.
  auto loaded = load_trust(ca_file_);
  std::lock_guard lock(mutex_);
  ++loads_;
  if (!loaded) return loaded;
  if (!loaded_) loaded_ = std::move(*loaded);
  return loaded_;
}

// How long a close handshake we start may take before the connection is just dropped.
constexpr auto kCloseWait = std::chrono::milliseconds(2000);

struct WebSocketClient::Impl {
  net::io_context ioc;
  std::atomic<bool> cancelled{false};
  std::atomic<bool> close_requested{false};
  bool closed = false;  // the close handshake was done (or given up)
  bool broken = false;  // an operation was abandoned; the stream is unusable
  std::shared_ptr<TlsTrust::Loaded> trust;  // outlives the TLS stream that uses it
  std::variant<std::monostate, std::unique_ptr<PlainSocket>, std::unique_ptr<TlsSocket>> ws;
  beast::flat_buffer buffer;

  // The read in progress, which outlives the call that started it (a wait that ends on
  // its deadline or a wake leaves it running for the next call): its handler writes
  // here, never into a caller's frame.
  bool reading = false;    // started, not yet taken
  bool read_done = false;  // completed; the outcome below waits to be taken
  beast::error_code read_ec;
  bool read_text = true;
  // Set by wake() (and request_close) from any thread: the owner's current wait ends.
  std::atomic<bool> woken{false};

  using Clock = std::chrono::steady_clock;

  enum class Pumped { done, deadline, woken, failed };

  // Runs the context until `finished` holds (a completion handler sets it), `deadline`
  // passes, the client is cancelled or (when `wakeable`) wake() is called. Whatever else
  // is pending (a pong a read sends, a close handshake beside it) runs meanwhile.
  // `on_close_request`, when given, is called once if a close is requested meanwhile (it
  // starts the close handshake beside what runs); what runs then has kCloseWait to finish,
  // and the stream is unusable when it does not.
  Pumped pump(const bool& finished, std::optional<Clock::time_point> deadline, bool wakeable,
              const std::function<void()>& on_close_request) {
    bool close_started = false;
    ioc.restart();
    while (!finished) {
      if (on_close_request && !close_started && close_requested.load()) {
        close_started = true;
        on_close_request();
        const auto limit = Clock::now() + kCloseWait;
        if (!deadline || limit < *deadline) deadline = limit;
      }
      if (cancelled.load()) {
        broken = true;
        return Pumped::failed;
      }
      if (wakeable && woken.exchange(false)) return Pumped::woken;
      const std::size_t n = deadline ? ioc.run_one_until(*deadline) : ioc.run_one();
      if (n == 0 && !finished) {
        if (deadline && Clock::now() >= *deadline) {
          if (close_started) broken = true;
          return Pumped::deadline;
        }
        if (cancelled.load() || ioc.stopped()) {
          broken = true;
          return Pumped::failed;
        }
      }
    }
    return Pumped::done;
  }

  // Starts one asynchronous operation with a completion handler and runs the context
  // until it completes, the deadline passes or the client is cancelled. An abandoned
  // operation leaves the stream unusable; its handler is destroyed with the context,
  // never called.
  template <class Start>
  beast::error_code run(Start&& start, std::optional<Clock::time_point> deadline = std::nullopt) {
    if (broken || cancelled.load()) return net::error::operation_aborted;
    bool done = false;
    beast::error_code result;
    start([&done, &result](beast::error_code ec, auto&&...) {
      result = ec;
      done = true;
    });
    switch (pump(done, deadline, false, nullptr)) {
      case Pumped::done:
        return result;
      case Pumped::deadline:
        broken = true;
        return net::error::timed_out;
      case Pumped::woken:
      case Pumped::failed:
        break;
    }
    return net::error::operation_aborted;
  }

  tcp::socket& lowest_layer() {
    if (auto* p = std::get_if<std::unique_ptr<PlainSocket>>(&ws)) return (*p)->next_layer();
    return std::get<std::unique_ptr<TlsSocket>>(ws)->next_layer().next_layer();
  }

  base::Status connect(const WebSocketUrl& url, const WebSocketOptions& options) {
    const auto deadline = Clock::now() + options.connect_timeout;
    const EnvLookup env = options.env ? options.env : process_env();
    auto proxy = proxy_for(url, env);
    if (!proxy) return base::fail(proxy.error());

    if (url.tls) {
      auto loaded = options.trust ? options.trust->get() : load_trust(options.ca_file);
      if (!loaded) return base::fail(loaded.error());
      trust = std::move(*loaded);
      ws = std::make_unique<TlsSocket>(ioc, trust->context);
    } else {
      ws = std::make_unique<PlainSocket>(ioc);
    }
    // Name resolution and TCP connect, to the proxy or to the host itself, the tunnel and
    // the TLS handshake: one operation, given the connection's deadline.
    tcp::resolver resolver(ioc);
    auto* tls = std::get_if<std::unique_ptr<TlsSocket>>(&ws);
    std::string error;
    std::shared_ptr<detail::Opening> opening;
    beast::error_code ec = run(
        [&](auto handler) {
          detail::OpenSteps steps;
          steps.abandoned = [this] { return broken; };
          steps.done = [&error, handler](std::string e) mutable {
            error = std::move(e);
            handler(error.empty() ? beast::error_code{} : beast::error_code(net::error::fault));
          };
          opening = detail::open_connection(lowest_layer(), tls ? &(*tls)->next_layer() : nullptr, resolver,
                                            {url.host, url.port, url.tls, *proxy}, std::move(steps));
        },
        deadline);
    if (!error.empty()) return base::fail(error);
    if (ec && !opening) {  // given up before the opening started (the client was cancelled)
      return base::fail("could not resolve " + (*proxy ? (*proxy)->host : url.host) + ": " + ec.message());
    }
    if (ec) return base::fail(opening->failure(ec));

    const std::string host_header = detail::host_header(url);
    websocket::response_type response;
    auto decorate = [headers = options.headers](websocket::request_type& req) {
      req.set(bhttp::field::user_agent, std::string("teskaron-runner/") + base::kVersion);
      for (const auto& [name, value] : headers) req.set(name, value);
    };
    std::visit(
        [&](auto& stream) {
          if constexpr (!std::is_same_v<std::decay_t<decltype(stream)>, std::monostate>) {
            stream->set_option(websocket::stream_base::decorator(decorate));
            stream->read_message_max(64u << 20);
            ec = run([&](auto handler) { stream->async_handshake(response, host_header, url.target, handler); },
                     deadline);
          }
        },
        ws);
    if (ec) {
      if (response.result_int() != 0 && response.result_int() != 101) {
        const int status = response.result_int();
        std::string text = "the gateway refused the WebSocket handshake: HTTP " + std::to_string(status);
        if (status == 401 || status == 403) return base::fail(WebSocketError::credential_refused, std::move(text));
        return base::fail(std::move(text));
      }
      return base::fail("WebSocket handshake failed: " + ec.message());
    }
    return {};
  }

  template <class Fn>
  auto with_stream(Fn&& fn) {
    if (auto* p = std::get_if<std::unique_ptr<PlainSocket>>(&ws)) return fn(**p);
    return fn(*std::get<std::unique_ptr<TlsSocket>>(ws));
  }

  bool connected() const { return !std::holds_alternative<std::monostate>(ws); }

  // Starts the next read unless one is in progress or its outcome is not taken yet.
  void start_read() {
    if (reading) return;
    reading = true;
    read_done = false;
    buffer.clear();
    with_stream([this](auto& stream) {
      stream.async_read(buffer, [this, &stream](beast::error_code ec, std::size_t) {
        read_ec = ec;
        read_text = stream.got_text();
        read_done = true;
      });
    });
  }

  // Runs the connection until the read in progress completes, `deadline` passes, or
  // (when `wakeable`) wake() is called; as pump().
  Pumped pump_read(std::optional<Clock::time_point> deadline, bool wakeable,
                   const std::function<void()>& on_close_request = nullptr) {
    if (broken || cancelled.load()) return Pumped::failed;
    return pump(read_done, deadline, wakeable, on_close_request);
  }

  // Sends one message, text or binary.
  base::Status send(std::string_view data, bool text) {
    if (!connected()) return base::fail("not connected");
    const beast::error_code ec = with_stream([&](auto& stream) {
      stream.text(text);
      return run([&](auto handler) { stream.async_write(net::buffer(data.data(), data.size()), handler); });
    });
    if (ec) return base::fail(ec.message());
    return {};
  }

  // The completed read's message (or error); the next read may start.
  base::Result<WebSocketMessage> take_read() {
    reading = false;
    read_done = false;
    if (read_ec) return base::fail(read_ec.message());
    WebSocketMessage message;
    message.text = read_text;
    message.data = beast::buffers_to_string(buffer.data());
    buffer.clear();
    return message;
  }
};

WebSocketClient::WebSocketClient() : impl_(std::make_unique<Impl>()) {}

WebSocketClient::~WebSocketClient() {
  if (impl_->connected()) {
    boost::system::error_code ec;
    impl_->lowest_layer().close(ec);
  }
}

base::Status WebSocketClient::connect(const WebSocketUrl& url, const WebSocketOptions& options) {
  if (impl_->connected()) return base::fail("already connected");
  return impl_->connect(url, options);
}

base::Result<WebSocketMessage> WebSocketClient::read() {
  if (!impl_->connected()) return base::fail("not connected");
  if (impl_->close_requested.load()) {
    (void)close();
    return base::fail(std::string(kClosedOnRequest));
  }
  impl_->start_read();
  bool closing = false;
  bool close_done = false;
  const auto pumped = impl_->pump_read(std::nullopt, false, [&] {
    // The read stays pending: it ends when the gateway answers our close frame.
    closing = true;
    impl_->with_stream([&](auto& stream) {
      stream.async_close(websocket::close_code::normal, [&close_done](beast::error_code) { close_done = true; });
    });
  });
  if (closing) {
    // A message that completed before the close frame went out is not acted on either.
    const auto until = std::chrono::steady_clock::now() + kCloseWait;
    while (!close_done && !impl_->broken && impl_->ioc.run_one_until(until) > 0) {
    }
    impl_->closed = true;
    // What the close handshake left pending is never run again.
    impl_->broken = true;
    boost::system::error_code ignored;
    impl_->lowest_layer().close(ignored);
    return base::fail(std::string(kClosedOnRequest));
  }
  if (pumped != Impl::Pumped::done) return base::fail(beast::error_code(net::error::operation_aborted).message());
  return impl_->take_read();
}

base::Result<std::optional<WebSocketMessage>> WebSocketClient::read_until(std::chrono::steady_clock::time_point deadline) {
  if (!impl_->connected()) return base::fail("not connected");
  impl_->start_read();
  switch (impl_->pump_read(deadline, true)) {
    case Impl::Pumped::done: {
      auto message = impl_->take_read();
      if (!message) return base::fail(message.error());
      return std::optional<WebSocketMessage>(std::move(*message));
    }
    case Impl::Pumped::deadline:
    case Impl::Pumped::woken:
      return std::optional<WebSocketMessage>();
    case Impl::Pumped::failed:
      break;
  }
  return base::fail(beast::error_code(net::error::operation_aborted).message());
}

base::Status WebSocketClient::send_text(std::string_view text) { return impl_->send(text, true); }

base::Status WebSocketClient::send_binary(std::string_view data) { return impl_->send(data, false); }

void WebSocketClient::cancel() {
  impl_->cancelled.store(true);
  impl_->ioc.stop();
}

void WebSocketClient::request_close() {
  impl_->close_requested.store(true);
  // Wakes a read blocked in the context, which then starts the close handshake (or a
  // wait in read_until, whose owner decides).
  impl_->woken.store(true);
  net::post(impl_->ioc, [] {});
}

void WebSocketClient::wake() {
  impl_->woken.store(true);
  net::post(impl_->ioc, [] {});
}

bool WebSocketClient::close_requested() const { return impl_->close_requested.load(); }

base::Status WebSocketClient::close() {
  if (!impl_->connected()) return base::fail("not connected");
  if (impl_->closed) return {};
  impl_->closed = true;
  const beast::error_code ec = impl_->with_stream([&](auto& stream) {
    // Sends our close frame, reads up to the gateway's and ends the TCP connection.
    return impl_->run([&](auto handler) { stream.async_close(websocket::close_code::normal, handler); },
                      std::chrono::steady_clock::now() + kCloseWait);
  });
  boost::system::error_code ignored;
  impl_->lowest_layer().close(ignored);
  if (ec && ec != websocket::error::closed) return base::fail(ec.message());
  return {};
}

}  // namespace app_lib::http
