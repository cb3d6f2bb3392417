// One accepted connection of the loopback server, served on the calling thread: HTTP/1.1
// with keep-alive, request bodies read as the handler asks for them, complete and streamed
// answers (see response_writer.h), each wait with its own time limit.
// Thread contract: serve_connection runs on the connection's own thread; the context is
// shared by every connection and only read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/platform.h"
#include "base/task_group.h"
#include "http/server.h"

namespace app_lib::http {

struct ConnectionContext {
  const ServerOptions& options;
  const Handler& handler;
  std::uint16_t local_port;
  // The group the connections belong to: once it is asked to stop, a relay watching its
  // client learns that the client is gone.
  const base::TaskGroup& stopping;
};

// Serves requests on `fd` until either side closes the connection, the server stops (the
// socket is shut down) or a time limit passes. `refusal`: the connection is not served;
// its client gets 403 with this text. Does not close `fd`.
void serve_connection(const ConnectionContext& context, int fd, std::optional<std::string> refusal);

// Answers 503 busy on a connection that is not served, and closes it.
void refuse_busy(int fd);

// Why a new connection is not served (its text for the client), or nothing. Asked before
// the connection's first byte is read.
std::optional<std::string> refusal_for(const ServerOptions& options, base::PeerAccountLookup& lookup,
                                       int fd);

}  // namespace app_lib::http
