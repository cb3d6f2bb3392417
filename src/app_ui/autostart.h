// Launch at login for the current user: an XDG autostart entry on Linux
// ($XDG_CONFIG_HOME/autostart/app.teskaron.desktop), a LaunchAgent property list on macOS
// (~/Library/LaunchAgents/app.teskaron.desktop.plist). Both start the program by its
// absolute path with the registered extra arguments.
// Thread contract: an `Autostart` may be used from any thread (it has its own lock; the
// lock is held only around the file write or removal).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace app_lib::app_ui {

// The file formats of a launch-at-login entry.
enum class AutostartFormat {
  xdg_desktop_entry,    // freedesktop.org desktop entry in the autostart folder
  launch_agent_plist,   // macOS per-user LaunchAgent property list
};

// Where and what to register. Plain data.
struct AutostartLocation {
  AutostartFormat format = AutostartFormat::xdg_desktop_entry;
  std::filesystem::path file;     // the entry's full path; empty: launch at login unavailable
  std::filesystem::path program;  // the program's absolute path

  // The entry of this platform for a home folder and an XDG configuration folder (empty:
  // <home>/.config), starting `program`.
  static AutostartLocation for_platform(const std::filesystem::path& home,
                                        const std::filesystem::path& xdg_config_home,
                                        const std::filesystem::path& program);
};

// The entry's text for `location` starting the program with `args`.
std::string autostart_entry_text(const AutostartLocation& location,
                                 const std::vector<std::string>& args);

class Autostart {
 public:
  explicit Autostart(AutostartLocation location);

  // Remembers the extra arguments of the entry. Does not switch anything on. Fails when
  // launch at login is unavailable (no home folder or no program path).
  base::Status register_entry(std::vector<std::string> args);
  // Writes the entry atomically (a temporary file renamed over it). Enabling twice is
  // harmless. Fails when nothing is registered or the file cannot be written.
  base::Status enable();
  // Removes the entry; an absent entry is no error.
  base::Status disable();
  // Whether the entry exists.
  bool is_enabled() const;

  const AutostartLocation& location() const { return location_; }

 private:
  const AutostartLocation location_;
  mutable std::mutex mutex_;
  std::optional<std::vector<std::string>> args_;
};

}  // namespace app_lib::app_ui
