#include "http/upstream.h"

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <memory>

#include "base/text.h"
#include "http/transport_detail.h"
#include "http/upstream_engine.h"

namespace app_lib::http {

namespace {

// New connections the engines have opened.
std::atomic<std::uint64_t> connections_opened{0};

}  // namespace

std::optional<std::string_view> UpstreamHead::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (base::iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

base::Result<UpstreamResponse> fetch(const UpstreamRequest& request, const UpstreamOptions& options) {
  // An engine of this call's own, run here until the answer is whole: the connection it
  // opens ends with it.
  boost::asio::io_context io;
  UpstreamEngine engine(io);
  boost::beast::flat_buffer body;
  std::shared_ptr<AsyncTransfer> transfer;
  bool finished = false;
  transfer = engine.start(request, options, [&] {
    if (transfer->has_body()) transfer->take_body_into(body);
    if (transfer->done()) {
      finished = true;
    } else if (transfer->paused()) {
      transfer->resume();
    }
  });
  while (!finished) {
    if (io.run_one() == 0) return base::fail("the transfer stopped without an answer");
  }
  if (!transfer->error().empty()) return base::fail(transfer->error());
  UpstreamResponse response;
  response.head = transfer->head();
  response.body = boost::beast::buffers_to_string(body.data());
  return response;
}

std::uint64_t upstream_connections_opened() { return connections_opened.load(); }

void detail::add_connections_opened(std::uint64_t n) { connections_opened.fetch_add(n); }

}  // namespace app_lib::http
