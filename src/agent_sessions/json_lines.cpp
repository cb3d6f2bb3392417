/*
 * Carries JSON messages from a child's output to a thread that waits for an answer. The reader
 * thread parses each line and sends it into the channel; wait_for_app_server_response takes
 * messages out until one answers its request id. One mutex guards the channel's queue and its two
 * closing flags. When reading ends the sending side is closed, which turns a wait for an answer
 * into an early failure.
 */
#include "agent_sessions/json_lines.h"

#include <exception>
#include <limits>
#include <utility>

#include "agent_sessions/stream_text.h"
#include "base/log.h"
#include "base/panic.h"

namespace app_lib::agent_sessions {

namespace {
// The reader serves the connection of agent clients; its records carry that target.
constexpr std::string_view kLogTarget = "app_lib::agent_sessions";
// How the app-server says that it has no MCP server of the name asked for.
constexpr std::string_view kNoMcpServerNamed = "No MCP server named";
}  // namespace

std::string json_line(const base::Json& message) {
  std::string line = base::to_compact(message);
  line.push_back('\n');
  return line;
}

std::optional<std::int64_t> json_int64(const base::Json& value) {
  // Tested first because is_number_integer is true for unsigned values too. 9223372036854775808
  // gives nothing here; converted below it would come out negative.
  if (value.is_number_unsigned()) {
    const auto u = value.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return {};
    return static_cast<std::int64_t>(u);
  }
  if (value.is_number_integer()) return value.get<std::int64_t>();
  return {};
}

bool JsonChannel::send(base::Json message) {
  {
    std::lock_guard lock(mutex_);
    if (receiving_closed_) return false;
    queue_.push_back(std::move(message));
  }
  changed_.notify_all();
  return true;
}

void JsonChannel::close_sending() {
  {
    std::lock_guard lock(mutex_);
    sending_closed_ = true;
  }
  changed_.notify_all();
}

void JsonChannel::close_receiving() {
  // Declared outside the locked block, so the dropped messages are destroyed after the mutex is
  // free.
  std::deque<base::Json> dropped;
  {
    std::lock_guard lock(mutex_);
    receiving_closed_ = true;
    dropped.swap(queue_);
  }
  changed_.notify_all();
}

bool JsonChannel::receiving_closed() const {
  std::lock_guard lock(mutex_);
  return receiving_closed_;
}

JsonChannel::Received JsonChannel::receive_until(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return !queue_.empty() || sending_closed_; });
  // The queue is looked at before the flag, so messages sent before the closing are still
  // delivered, even after the deadline.
  if (!queue_.empty()) {
    Received received{Outcome::message, std::move(queue_.front())};
    queue_.pop_front();
    return received;
  }
  return {sending_closed_ ? Outcome::closed : Outcome::timed_out, {}};
}

base::Result<std::unique_ptr<JsonLineReader>> JsonLineReader::start(base::UniqueFd pipe,
                                                                   JsonChannelPtr channel) {
  std::unique_ptr<JsonLineReader> reader(new JsonLineReader());
  auto fd = std::make_shared<base::UniqueFd>(std::move(pipe));
  auto started = reader->task_.spawn("json lines", [fd, channel] {
    base::run_thread_body(kLogTarget, [&] {
      LineReader lines(std::move(*fd));
      for (;;) {
        auto line = lines.next_line();
        if (!line || !*line) break;  // end of file, read error or invalid UTF-8
        auto message = base::parse_json(**line);
        if (!message) continue;
        if (!channel->send(std::move(*message))) break;
      }
    });
    // Runs after the read loop, whichever break ended it; without it a waiting receiver would sit
    // until its deadline.
    channel->close_sending();
  });
  if (!started) {
    // The thread body never ran, so its close_sending has to happen here.
    channel->close_sending();
    return base::fail(started.error());
  }
  return reader;
}

JsonLineReader::JsonLineReader() : task_(std::string(kLogTarget)) {}

JsonLineReader::~JsonLineReader() { join(); }

void JsonLineReader::join() {
  (void)task_.wait(base::TaskGroup::Clock::time_point::max());
}

base::Result<base::Json> wait_for_app_server_response(JsonChannel& channel, std::int64_t id,
                                                      std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // receive_until hands out queued messages even after the deadline, so without this test a
    // stream of unrelated ones could keep the loop going. With a limit of 0 the wait fails even if
    // the answer is queued.
    if (std::chrono::steady_clock::now() >= deadline) {
      return base::fail(AppServerErrc::timed_out, std::string(kAppServerTimeout));
    }
    auto received = channel.receive_until(deadline);
    if (received.outcome != JsonChannel::Outcome::message) {
      return base::fail(AppServerErrc::timed_out, std::string(kAppServerTimeout));
    }
    const base::Json& message = received.message;
    if (!message.is_object()) continue;
    // A request of the app-server carries an id of its own numbering: not an answer.
    if (const auto method = message.find("method"); method != message.end() && method->is_string()) {
      continue;
    }
    const auto found = message.find("id");
    // json_int64 gives nothing for an id such as 7.0 or a quoted "7", and nothing is unequal to
    // every number, so the message is dropped.
    if (found == message.end() || json_int64(*found) != id) continue;
    // An "error" member of any type wins over "result"; without a text inside, the fixed message
    // below is used.
    if (const auto error = message.find("error"); error != message.end()) {
      if (error->is_object()) {
        const auto text = error->find("message");
        if (text != error->end() && text->is_string()) {
          std::string said = text->get<std::string>();
          // The app-server's own words are the only sign of this failure.
          const AppServerErrc code = said.find(kNoMcpServerNamed) != std::string::npos
                                         ? AppServerErrc::unknown_mcp_server
                                         : AppServerErrc::rejected;
          return base::fail(code, std::move(said));
        }
      }
      return base::fail(AppServerErrc::rejected, "Codex가 연결 요청을 거부했습니다.");
    }
    // Presence is what counts: a "result" of null is a success and is returned as null.
    if (const auto result = message.find("result"); result != message.end()) return *result;
    return base::fail(AppServerErrc::empty_answer, "Codex 연결 응답이 비어 있습니다.");
  }
}

}  // namespace app_lib::agent_sessions
