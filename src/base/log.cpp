#include "base/log.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>

namespace app_lib::base {

namespace {

// Records carry their target as the logger-independent prefix "target: message"; the
// callback sink splits it off again.
class CallbackSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit CallbackSink(LogCallback cb) : cb_(std::move(cb)) {}

 protected:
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

// Turns the "target\x1fmessage" payload into "target: message" for people.
class StderrSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::string text(msg.payload.data(), msg.payload.size());
    const auto sep = text.find('\x1f');
    if (sep != std::string::npos) text.replace(sep, 1, ": ");
    spdlog::details::log_msg copy = msg;
    copy.payload = text;
    spdlog::memory_buf_t out;
    formatter_->format(copy, out);
    std::fwrite(out.data(), 1, out.size(), stderr);
  }
  void flush_() override { std::fflush(stderr); }
};

struct Facade {
  std::shared_ptr<spdlog::sinks::dist_sink_mt> dist = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>("teskaron", dist);
  Facade() { logger->set_level(spdlog::level::off); }

  void refresh_level() {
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
  if (v != "info" && v != "warn") return;
  auto sink = std::make_shared<StderrSink>();
  sink->set_level(v == "warn" ? spdlog::level::warn : spdlog::level::info);
  sink->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%l%$ %v");
  auto& f = facade();
  f.dist->add_sink(sink);
  f.refresh_level();
}

LogCapture::LogCapture(LogCallback callback) {
  auto sink = std::make_shared<CallbackSink>(std::move(callback));
  auto& f = facade();
  f.dist->add_sink(sink);
  f.refresh_level();
  sink_ = sink.get();
}

LogCapture::~LogCapture() {
  auto& f = facade();
  for (const auto& s : f.dist->sinks()) {
    if (s.get() == sink_) {
      const auto keep = s;
      f.dist->remove_sink(keep);
      break;
    }
  }
  f.refresh_level();
}

}  // namespace app_lib::base
