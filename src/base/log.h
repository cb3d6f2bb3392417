// The logging facade. Records have a level and a target naming the module that owns
// them ("app_lib::daemon"); each module defines its own target. By default
// no sink is installed and records go nowhere; `install_log_sink_from_env` adds a sink
// on standard error when TESKARON_LOG is "info" or "warn".
// All functions may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace app_lib::base {

enum class LogLevel { info, warn };

void log_info(std::string_view target, std::string_view message);
void log_warn(std::string_view target, std::string_view message);

// Reads TESKARON_LOG ("info" or "warn"; anything else installs nothing). The sink writes
// repeated warnings once (WarningCollapser).
void install_log_sink_from_env();

// What the standard-error sink writes of the warnings, so that one that comes back every
// few seconds (a gateway that cannot be reached) does not fill the journal: a warning
// with the same text as one written in the last `every` is counted instead; the count is
// written as "<text> (repeated N times)" when a warning of another text comes, or with the
// first repeat once `every` has passed. One thread at a time (the sink's lock).
class WarningCollapser {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  static constexpr std::size_t kTexts = 64;  // texts remembered at most

  explicit WarningCollapser(Clock now = {}, std::chrono::steady_clock::duration every = std::chrono::minutes(10));

  // The lines to write for the warning `text` (none while it repeats).
  std::vector<std::string> take(std::string_view text);

 private:
  struct Seen {
    std::chrono::steady_clock::time_point written;
    std::size_t repeats = 0;
  };
  static std::string repeated(const std::string& text, std::size_t n);

  Clock now_;
  std::chrono::steady_clock::duration every_;
  std::map<std::string, Seen, std::less<>> seen_;
};

// For tests: receives every record while installed. Returns a handle; records stop
// reaching the callback when the handle is destroyed.
using LogCallback = std::function<void(LogLevel, std::string_view target, std::string_view message)>;
class LogCapture {
 public:
  explicit LogCapture(LogCallback callback);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

 private:
  void* sink_;
};

}  // namespace app_lib::base
