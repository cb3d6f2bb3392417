// Calling the dispatch directly, without a socket, in route tests.
#pragma once

#include <string>
#include <string_view>

#include "http/http_message.h"

namespace app_lib::daemon {

// Collects a streamed body.
struct CollectingWriter final : ChunkWriter {
  std::string body;
  bool write(std::string_view data) override {
    body.append(data);
    return true;
  }
};

// The whole body of a response, streamed or not.
inline std::string body_of(const Response& r) {
  if (!r.stream) return r.body;
  CollectingWriter w;
  r.stream(w);
  return w.body;
}

}  // namespace app_lib::daemon
