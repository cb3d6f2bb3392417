// The bytes of an answer on the wire: the status line and header block, a complete answer,
// and a streamed body sent as it is produced (chunked for HTTP/1.1, up to the close for
// HTTP/1.0). No sockets here: the bytes go to a ByteSink.
// Thread contract: a StreamWriter and its sink belong to the thread serving the request;
// the free functions may be called from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/http_message.h"

namespace app_lib::http {

// Where the bytes of an answer go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  // Sends the pieces in order, all of them; false when they could not be sent (the
  // client is gone, or the send time limit passed).
  virtual bool send(std::span<const std::string_view> pieces) = 0;
};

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

// Sends a streamed body. The status and headers are held back until the first piece,
// flush() or finish(), and go out in the same send (and packet) as what follows.
class StreamWriter final : public ChunkWriter {
 public:
  StreamWriter(ByteSink& sink, bool chunked, std::string head)
      : sink_(sink), chunked_(chunked), head_(std::move(head)) {}

  bool write(std::string_view data) override;
  bool write_last(std::string_view data) override;
  bool flush() override;
  // Ends the body: the last chunk for chunked encoding (with the head if still held),
  // once.
  bool finish();
  void abort() override { aborted_ = true; }

  bool failed() const { return failed_; }
  bool aborted() const { return aborted_; }

 private:
  bool sent(bool ok);

  ByteSink& sink_;
  bool chunked_;
  std::string head_;  // status and headers not sent yet
  bool failed_ = false;
  bool aborted_ = false;
  bool ended_ = false;  // write_last sent the end of the body
};

}  // namespace app_lib::http
