// The upstream engine and its transfers as their owners see them: a transfer started (its
// upstream address taken apart once for the transfers after it, its request laid out in
// one piece), its body handed over, paused and resumed, its end, and the news of it told.
// The steps in between send the request (upstream_send.cpp) and read the answer
// (upstream_answer.cpp); connections are kept per upstream and credential
// (keep_alive_pool.h).
#include "http/upstream_engine.h"

#include <array>
#include <boost/asio/post.hpp>
#include <charconv>
#include <cstring>
#include <string_view>

#include "base/text.h"
#include "http/http_message.h"
#include "http/transport_detail.h"
#include "http/upstream_transfer_steps.h"

namespace app_lib::http {

using namespace std::string_view_literals;

namespace {

// The bytes a header name may hold, by value.
constexpr auto kTokenChars = [] {
  std::array<bool, 256> table{};
  const std::string_view separators = "\"(),/:;<=>?@[\\]{}";
  for (int c = 0x21; c < 0x7F; ++c) {
    table[c] = separators.find(static_cast<char>(c)) == std::string_view::npos;
  }
  return table;
}();

bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!kTokenChars[c]) return false;
  }
  return true;
}

// Methods whose request sent twice does what it does once: only such a request goes once
// more when the upstream may have received it. An MCP call (a POST) is not one of them.
bool idempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE" || method == "PUT" ||
         method == "DELETE";
}

}  // namespace

// ---- AsyncTransfer ----

AsyncTransfer::AsyncTransfer(Private, UpstreamEngine& engine, std::function<void()> notify)
    : engine_(&engine), notify_(std::move(notify)) {}

AsyncTransfer::~AsyncTransfer() {
  abort();
  // The answer's fields leave their room to the next transfer's (the engine may be gone
  // already, at a stop).
  if (io_ && *io_->alive) engine_->impl_->give_spare_fields(std::move(head_.headers));
}

void AsyncTransfer::take_body_into(beast::flat_buffer& out) {
  if (!has_body()) return;
  if (out.size() == 0 && !filling_) {
    swap(out, body_);  // no copy; the owner's spent buffer takes the next bytes
    body_.clear();
    return;
  }
  // Copied: after what `out` still holds, or out of a body whose room a read is filling
  // (the bytes stay in place until the read ends, and are dropped then).
  const auto held = asio::buffer(static_cast<const char*>(body_.data().data()) + given_, body_size());
  out.commit(asio::buffer_copy(out.prepare(held.size()), held));
  if (filling_) {
    given_ = body_.size();
  } else {
    body_.clear();
  }
}

void AsyncTransfer::resume() {
  if (!paused_ || done_) return;
  paused_ = false;
  TransferSteps::read_body(*this);
}

void AsyncTransfer::abort() {
  notify_ = nullptr;
  ready_ = nullptr;
  if (done_) return;
  done_ = true;
  if (error_.empty()) error_ = "aborted";
  if (io_) {
    // The engine may be gone already (at a stop); only this transfer's own parts go.
    const bool engine_alive = *io_->alive;
    io_->stop();
    if (engine_alive) --engine_->running_;
  }
}

void AsyncTransfer::fail(std::string error) {
  if (done_) return;
  done_ = true;
  error_ = std::move(error);
  if (io_) io_->stop();
  --engine_->running_;
  engine_->has_news(*this);
}

// ---- UpstreamEngine ----

UpstreamEngine::Impl::Impl(asio::io_context& context)
    : io(context), idle(context, detail::kIdlePerUpstream, detail::kIdleLimit) {}

UpstreamEngine::Impl::~Impl() { *alive = false; }

std::shared_ptr<TlsTrust> UpstreamEngine::Impl::trust_for(const std::string& ca_file) {
  auto& t = trusts[ca_file];
  if (!t) t = std::make_shared<TlsTrust>(ca_file);
  return t;
}

UpstreamEngine::UpstreamEngine(asio::io_context& io) : impl_(std::make_unique<Impl>(io)) {}

UpstreamEngine::~UpstreamEngine() = default;

std::size_t UpstreamEngine::idle_connections() const { return impl_->idle.size(); }

std::shared_ptr<AsyncTransfer> UpstreamEngine::start(const UpstreamRequest& request,
                                                     const UpstreamOptions& options,
                                                     std::function<void()> notify) {
  auto t = std::make_shared<AsyncTransfer>(AsyncTransfer::Private{}, *this, std::move(notify));
  t->io_ = std::make_unique<AsyncTransfer::Io>(impl_->io, impl_->alive);
  ++running_;
  AsyncTransfer::Io& io = *t->io_;
  if (!impl_->last || impl_->last->url != request.url || impl_->last->ca_file != options.ca_file) {
    auto parts = detail::parse_url(request.url, "http", "https");
    if (!parts) {
      t->fail("invalid upstream URL: " + parts.error());
      return t;
    }
    auto proxy = proxy_for(*parts, process_env());
    if (!proxy) {
      t->fail(proxy.error());
      return t;
    }
    auto target = std::make_shared<Impl::Target>();
    target->url = request.url;
    target->ca_file = options.ca_file;
    target->where = std::move(*parts);
    target->proxy = std::move(*proxy);
    const WebSocketUrl& w = target->where;
    target->key = (w.tls ? "https://" : "http://") + detail::host_port(w.host, w.port);
    if (target->proxy) {
      const ProxyTarget& p = *target->proxy;
      target->key +=
          " via " + detail::host_port(p.host, p.port) + " " + p.authorization.value_or("");
    }
    target->key += " " + options.ca_file;
    target->after_method = " " + w.target + " HTTP/1.1\r\nHost: " + detail::host_header(w) + "\r\n";
    impl_->last = std::move(target);
  }
  io.target = impl_->last;
  io.connect_timeout = options.connect_timeout;
  io.total_timeout = options.total_timeout;
  if (io.target->where.tls) io.trust = impl_->trust_for(options.ca_file);
  io.head_request = request.method == "HEAD";
  io.idempotent = idempotent(request.method);

  // The request in one piece: its head, then the body when there is one. Its size is known
  // before a byte of it is written, so it is laid out at once and filled with plain copies.
  std::size_t size = request.method.size() + io.target->after_method.size() + 2 + request.body.size();
  static const std::string kNoCredential;
  const std::string* credential = &kNoCredential;
  for (const auto& [name, value] : request.headers) {
    if (!is_header_name(name) || !is_valid_header_value(value)) {
      t->fail("invalid request header: " + name);
      return t;
    }
    if (credential == &kNoCredential && base::iequals(name, "authorization")) credential = &value;
    size += name.size() + value.size() + 4;
  }
  constexpr std::string_view kLengthName = "Content-Length: ";
  char length[24];
  std::size_t length_size = 0;
  if (!request.body.empty()) {
    length_size = static_cast<std::size_t>(
        std::to_chars(length, length + sizeof length, request.body.size()).ptr - length);
    size += kLengthName.size() + length_size + 2;
  }
  io.out = impl_->take_spare();
  std::string& out = io.out;
  out.resize(size);
  char* at = out.data();
  const auto put = [&at](std::string_view piece) {
    std::memcpy(at, piece.data(), piece.size());
    at += piece.size();
  };
  put(request.method);
  put(io.target->after_method);
  for (const auto& [name, value] : request.headers) {
    put(name);
    put(": "sv);
    put(value);
    put("\r\n"sv);
  }
  if (length_size > 0) {
    put(kLengthName);
    put({length, length_size});
    put("\r\n"sv);
  }
  put("\r\n"sv);
  put(request.body);
  TransferSteps::begin(*t, *credential);
  return t;
}

void UpstreamEngine::has_news(AsyncTransfer& t) {
  if (t.queued_) return;
  t.queued_ = true;
  // An owner that drops its transfer aborts it; the weak pointer then expires.
  impl_->news.push_back(t.weak_from_this());
  if (impl_->in_io || impl_->delivery_posted) return;
  impl_->delivery_posted = true;
  asio::post(impl_->io, [impl = impl_.get(), alive = impl_->alive] {
    if (*alive) impl->deliver();
  });
}

}  // namespace app_lib::http
