// Calling the dispatch directly, without a socket, in route tests.
#pragma once

#include <cstddef>
#include <limits>

#include "http/http_message.h"
#include "http/upstream.h"

namespace app_lib::daemon {

// The answer a client gets: a relay is performed with the one client (a blocking fetch,
// the whole body at once, of any size as a relay's), its head and failure made into our
// answer by the relay's own callbacks.
inline Response performed(Response r) {
  if (!r.relay) return r;
  const http::Relay& relay = *r.relay;
  http::FetchOptions options = relay.options;
  options.max_body = std::numeric_limits<std::size_t>::max();
  auto got = http::fetch(relay.request, options);
  if (!got) return relay.answer_failure(got.error());
  Response out = relay.answer_head(got->head);
  out.body = std::move(got->body);
  return out;
}

}  // namespace app_lib::daemon
