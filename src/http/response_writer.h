// The bytes of an answer on the wire: the status line and header block, a complete answer
// and a chunk's size line; and the answer to a request whose handling failed. No sockets
// here.
// Thread contract: the functions may be called from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/http_message.h"

namespace app_lib::http {

// Whether an answer with this status carries a body.
bool has_body_status(int status);

// Status line and header block. `length` is the Content-Length to declare, if any.
// Header fields with an empty name or a CR, LF or NUL in them are left out.
std::string response_head(const Response& r, std::optional<std::size_t> length, bool chunked,
                          bool keep_alive, int request_version);
// The same, appended to `out` (whose room a connection keeps from one answer to the next).
void append_response_head(std::string& out, const Response& r, std::optional<std::size_t> length,
                          bool chunked, bool keep_alive, int request_version);

// The size line of a chunk ("1a\r\n"), written into `buffer`.
std::string_view chunk_size_line(char (&buffer)[24], std::size_t size);

// A complete answer with its Content-Length (its body left out for a HEAD request).
std::string complete_response_bytes(const Response& r, bool keep_alive, int request_version,
                                    bool head);

// The answer to a request whose handling failed (`why`: a route's or head rule's exception,
// or a relay where none may be), which is said in the log: 500 {"error": "internal error"}.
Response failed_request(std::string_view why);

}  // namespace app_lib::http
