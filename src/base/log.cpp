/*
 * Sends log records through one process-wide spdlog logger to whatever sinks are attached at the
 * time. emit joins target and message with the separator \x1f, and each sink splits them again:
 * one hands them to a callback, the other writes lines to stderr and thins out repeated warnings.
 * The logger stays off until a sink is attached, so a change to the sink list must be followed by
 * refresh_level.
 */
#include "base/log.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

#include "base/text.h"

namespace app_lib::base {

namespace {

// Records carry their target as the logger-independent prefix "target: message"; the
// callback sink splits it off again.
class CallbackSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CallbackSink(LogCallback cb) : cb_(std::move(cb)) {}

 protected:
  // Runs with the sink's mutex held, so the callback must not log itself. The views it gets point
  // into the record and are valid only during the call.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    const auto sep = text.find('\x1f');
    const std::string_view target = sep == std::string_view::npos ? "" : text.substr(0, sep);
    const std::string_view message = sep == std::string_view::npos ? text : text.substr(sep + 1);
    cb_(msg.level >= spdlog::level::warn ? LogLevel::warn : LogLevel::info, target, message);
  }
  void flush_() override {}

 private:
  LogCallback cb_;
};

// Turns the "target\x1fmessage" payload into "target: message" for people, one line
// each: a message carries text from outside (errors of peers, of agents), shown with what
// could steer the terminal escaped. Repeated warnings are written once.
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string_view payload(msg.payload.data(), msg.payload.size());
    const auto sep = payload.find('\x1f');
    const std::string text = sep == std::string_view::npos
                                 ? terminal_safe(payload)
                                 : std::string(payload.substr(0, sep)) + ": " + terminal_safe(payload.substr(sep + 1));
    if (msg.level < spdlog::level::warn) return write(msg, text);
    // May write nothing, or several lines: counts of earlier texts go out under this record's time
    // and level.
    for (const auto& line : warnings_.take(text)) write(msg, line);
  }

 private:
  void write(const spdlog::details::log_msg& msg, const std::string& text) {
    spdlog::details::log_msg copy = msg;
    copy.payload = text;
    spdlog::memory_buf_t out;
    formatter_->format(copy, out);
    std::fwrite(out.data(), 1, out.size(), stderr);
  }
  WarningCollapser warnings_;

 protected:
  void flush_() override { std::fflush(stderr); }
};

// `dist` must stay declared before `logger`, whose initializer uses it.
struct Facade {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("teskaron", dist);
  Facade() { logger->set_level(spdlog::level::off); }

  void refresh_level() {
    // Info is the lowest level logged here; a sink that wants only warnings filters by its own
    // level.
    logger->set_level(dist->sinks().empty() ? spdlog::level::off : spdlog::level::info);
  }
};

Facade& facade() {
  static Facade* f = new Facade();  // never destroyed: threads may log during exit
  return *f;
}

void emit(spdlog::level::level_enum level, std::string_view target, std::string_view message) {
  auto& f = facade();
  if (!f.logger->should_log(level)) return;
  std::string payload;
  payload.reserve(target.size() + 1 + message.size());
  payload.append(target).push_back('\x1f');
  payload.append(message);
  // Passed as a plain view, so braces in a message are not taken for format placeholders.
  f.logger->log(level, spdlog::string_view_t(payload.data(), payload.size()));
}

}  // namespace

void log_info(std::string_view target, std::string_view message) {
  emit(spdlog::level::info, target, message);
}

void log_warn(std::string_view target, std::string_view message) {
  emit(spdlog::level::warn, target, message);
}

void install_log_sink_from_env() {
  const char* value = std::getenv("TESKARON_LOG");
  if (value == nullptr) return;
  const std::string v = value;
  // Case counts, and other values attach nothing. Each accepted call adds a further sink, so a
  // second one would double the lines.
  if (v != "info" && v != "warn") return;
  auto sink = std::make_shared<StderrSink>();
  sink->set_level(v == "warn" ? spdlog::level::warn : spdlog::level::info);
  sink->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%l%$ %v");
  auto& f = facade();
  f.dist->add_sink(sink);
  f.refresh_level();
}

WarningCollapser::WarningCollapser(Clock now, std::chrono::steady_clock::duration every)
    : now_(now ? std::move(now) : Clock([] { return std::chrono::steady_clock::now(); })), every_(every) {}

std::string WarningCollapser::repeated(const std::string& text, std::size_t n) {
  return text + " (repeated " + std::to_string(n) + (n == 1 ? " time)" : " times)");
}

// With a period of 10 s: a text at 0 s is written, at 3 and 5 s only counted, and at 12 s comes
// out with "(repeated 3 times)". If another text arrives at 6 s instead, the first goes out with
// "(repeated 2 times)" ahead of it and is forgotten, so its next arrival is written in full.
std::vector<std::string> WarningCollapser::take(std::string_view text) {
  const auto now = now_();
  std::vector<std::string> out;
  if (const auto it = seen_.find(text); it != seen_.end()) {
    Seen& seen = it->second;
    if (now - seen.written < every_) {
      ++seen.repeats;
      return out;
    }
    // Once a period: the count so far, with this one.
    out.push_back(repeated(it->first, seen.repeats + 1));
    seen = Seen{now, 0};
    return out;
  }
  // Another text: the counts of the texts that repeated meanwhile go first.
  for (auto it = seen_.begin(); it != seen_.end();) {
    if (it->second.repeats > 0) {
      out.push_back(repeated(it->first, it->second.repeats));
      it = seen_.erase(it);
    } else {
      ++it;
    }
  }
  // Bounds the map. Pending counts have just been moved to `out`, so clearing loses none of them.
  if (seen_.size() >= kTexts) seen_.clear();
  seen_.emplace(std::string(text), Seen{now, 0});
  out.emplace_back(text);
  return out;
}

LogCapture::LogCapture(LogCallback callback) {
  auto sink = std::make_shared<CallbackSink>(std::move(callback));
  auto& f = facade();
  f.dist->add_sink(sink);
  f.refresh_level();
  // Kept only to recognise the sink on removal; `dist` owns it.
  sink_ = sink.get();
}

LogCapture::~LogCapture() {
  auto& f = facade();
  for (const auto& s : f.dist->sinks()) {
    if (s.get() == sink_) {
      // A copy, because `s` refers to the list entry that remove_sink erases; the loop must end
      // there for the same reason.
      const auto keep = s;
      f.dist->remove_sink(keep);
      break;
    }
  }
  f.refresh_level();
}

}  // namespace app_lib::base
