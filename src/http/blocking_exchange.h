// One request served on a worker thread with blocking calls, its body read whole on the
// loop already (the handler reads it from memory, as on the loop), and the complete answer
// sent with blocking sends (each within the server's request time limit). Internal to this
// module.
// Thread contract: an exchange belongs to the worker the connection is lent to.
#pragma once

#include <optional>
#include <string>

#include "http/connection.h"
#include "http/http_message.h"
#include "http/request_input.h"

namespace app_lib::http::detail {

// Serves `request`, whose head and body the loop has read into `input` (`body_error`: why
// the body could not be read whole), on the calling worker thread: its handler runs there
// and its answer is sent. True when the connection stays open for the next request.
bool serve_blocking(ServerCore& core, int fd, Input& input, std::optional<std::string> body_error,
                    Request& request);

}  // namespace app_lib::http::detail
