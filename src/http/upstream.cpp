#include "http/upstream.h"

#include <atomic>
#include <charconv>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "base/text.h"
#include "http/transport_detail.h"
#include "http/upstream_engine.h"

namespace app_lib::http {

namespace {

// New connections the engines have opened.
std::atomic<std::uint64_t> connections_opened{0};

// The body's length as the answer's Content-Length announces it, when a body follows (none
// does for HEAD, 204 or 304, whose Content-Length may tell of another answer's).
std::optional<std::uint64_t> announced_length(const UpstreamRequest& request, const UpstreamHead& head) {
  if (request.method == "HEAD" || head.status == 204 || head.status == 304) return std::nullopt;
  const auto field = head.header("Content-Length");
  if (!field) return std::nullopt;
  std::uint64_t length = 0;
  const auto [end, ec] = std::from_chars(field->data(), field->data() + field->size(), length);
  if (ec != std::errc() || end != field->data() + field->size()) return std::nullopt;
  return length;
}

}  // namespace

std::optional<std::string_view> UpstreamHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

base::Result<UpstreamResponse> fetch(const UpstreamRequest& request, const FetchOptions& options) {
  // An engine of this call's own, run here until the answer is whole: the connection it
  // opens ends with it.
  boost::asio::io_context io;
  UpstreamEngine engine(io);
  boost::beast::flat_buffer body;
  std::shared_ptr<AsyncTransfer> transfer;
  bool finished = false;
  bool head_checked = false;
  std::string refused;  // why the answer is not collected, past the bound
  const auto refuse = [&](std::string why) {
    refused = std::move(why);
    transfer->abort();
    finished = true;
  };
  transfer = engine.start(request, options, [&] {
    if (!head_checked && transfer->head_complete()) {
      head_checked = true;
      if (auto length = announced_length(request, transfer->head()); length && *length > options.max_body) {
        return refuse("the answer's body of " + std::to_string(*length) + " bytes is larger than the " +
                      std::to_string(options.max_body) + " bytes allowed");
      }
    }
    if (transfer->has_body()) {
      // Checked before the bytes are taken: no more than the bound is ever collected.
      if (transfer->body_size() > options.max_body - body.size()) {
        return refuse("the answer's body is larger than the " + std::to_string(options.max_body) +
                      " bytes allowed");
      }
      transfer->take_body_into(body);
    }
    if (transfer->done()) {
      finished = true;
    } else if (transfer->paused()) {
      transfer->resume();
    }
  });
  while (!finished) {
    if (io.run_one() == 0) return base::fail("the transfer stopped without an answer");
  }
  if (!refused.empty()) return base::fail(std::move(refused));
  if (!transfer->error().empty()) return base::fail(transfer->error());
  UpstreamResponse response;
  response.head = transfer->head();
  response.body = boost::beast::buffers_to_string(body.data());
  return response;
}

std::uint64_t upstream_connections_opened() { return connections_opened.load(); }

void detail::add_connections_opened(std::uint64_t n) { connections_opened.fetch_add(n); }

}  // namespace app_lib::http
