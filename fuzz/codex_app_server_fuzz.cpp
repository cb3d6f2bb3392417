// The Codex message rules on arbitrary message sequences, applied as the session's reader
// applies them (stopping at the close flag): no crash, no hang, and the run always ends
// in one of the six statuses, a failed run with an error text and code.
//
// The input is read as a script: the first byte chooses between raw JSON lines (the rest
// split at line feeds) and messages assembled from the bytes out of the protocol's
// pieces, so that deep paths (sign-in, turn completion) are reached often.
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "agent_sessions/codex_app_server.h"
#include "agent_sessions/codex_session.h"
#include "agent_sessions/json_lines.h"
#include "agent_sessions/sessions.h"

namespace {

using app_lib::base::Json;
namespace as = app_lib::agent_sessions;

class Bytes {
 public:
  Bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  std::uint8_t next() { return empty() ? 0 : data_[pos_++]; }
  template <class T>
  const T& pick(const std::vector<T>& options) { return options[next() % options.size()]; }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

Json any_value(Bytes& in, int depth = 0) {
  switch (in.next() % 8) {
    case 0: return nullptr;
    case 1: return in.next() % 2 == 0;
    case 2: return static_cast<int>(in.next()) - 128;
    case 3: return 1.5;
    case 4: return in.pick<std::string>({"", "login-1", "turn-1", "thread-1", "completed", "failed",
                                         "interrupted", "Unauthorized", "agentMessage", "\xff"});
    case 5: return depth > 3 ? Json::array() : Json::array({any_value(in, depth + 1)});
    default: {
      Json object = Json::object();
      if (depth > 3) return object;
      const int members = in.next() % 4;
      for (int i = 0; i < members; ++i) {
        object[in.pick<std::string>({"id", "turn", "thread", "status", "error", "message", "loginId",
                                     "success", "item", "type", "text", "codexErrorInfo", "account",
                                     "requiresOpenaiAuth", "verificationUrl", "userCode"})] =
            any_value(in, depth + 1);
      }
      return object;
    }
  }
}

Json assembled(Bytes& in) {
  Json message = Json::object();
  const std::uint8_t shape = in.next();
  if (shape & 1) {
    const std::uint8_t id = in.next() % 10;
    message["id"] = id < 7 ? Json(id) : id == 7 ? Json("req") : id == 8 ? Json(-1) : Json(nullptr);
  }
  if (shape & 2) {
    message["method"] = in.pick<std::string>({"error", "turn/started", "thread/started",
                                              "item/completed", "turn/completed",
                                              "account/login/completed", "other", ""});
  }
  if (shape & 4) message["error"] = any_value(in);
  if (shape & 8) message["result"] = any_value(in);
  if (shape & 16) message["params"] = any_value(in);
  return message;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Bytes in(data, size);
  const bool raw = in.next() % 4 == 0;
  std::vector<Json> messages;
  if (raw) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    text.remove_prefix(size > 0 ? 1 : 0);
    while (!text.empty()) {
      const auto lf = text.find('\n');
      auto parsed = app_lib::base::parse_json(text.substr(0, lf));
      if (parsed) messages.push_back(std::move(*parsed));
      text.remove_prefix(lf == std::string_view::npos ? text.size() : lf + 1);
    }
  } else {
    while (!in.empty() && messages.size() < 64) messages.push_back(assembled(in));
  }

  as::LocalAgentRun run;
  run.kind = "codex_app";
  run.status = "starting";
  as::LocalAgentProcess process("/w\xff", run);
  // Every request of a session has gone out, so that answers by id are taken as answers.
  process.codex.attach(app_lib::base::UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
  for (const auto& request : as::kCodexSessionIds) {
    if (!process.codex.request(request.method, std::nullopt)) std::abort();
  }
  for (const Json& message : messages) {
    const as::CodexReply reply = as::update_from_codex_app_server(process, message, "p", process.work_dir);
    // Every reply can be written as it is.
    for (const as::CodexMessage& out : reply.messages) {
      if (!process.codex.send(out)) std::abort();
    }
    if (reply.close) break;
  }
  const as::LocalAgentRun& end = process.run;
  const std::string_view s = end.status;
  if (s != "starting" && s != "running" && s != "waiting_for_approval" && s != "succeeded" &&
      s != "failed" && s != "cancelled") {
    std::abort();
  }
  if (s == "failed" && (!end.error || !end.error_code)) std::abort();
  return 0;
}
