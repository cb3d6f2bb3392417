// The logging facade. Records have a level and a target naming the module that owns
// them ("app_lib::daemon"); each module defines its own target. By default
// no sink is installed and records go nowhere; `install_log_sink_from_env` adds a sink
// on standard error when TESKARON_LOG is "info" or "warn".
// All functions may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace app_lib::base {

enum class LogLevel { info, warn };

void log_info(std::string_view target, std::string_view message);
void log_warn(std::string_view target, std::string_view message);

// Reads TESKARON_LOG ("info" or "warn"; anything else installs nothing).
void install_log_sink_from_env();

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
