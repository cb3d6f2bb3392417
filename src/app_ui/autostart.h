// Launch at login for the current user: an XDG autostart entry on Linux
// ($XDG_CONFIG_HOME/autostart/app.teskaron.desktop), a LaunchAgent property list on macOS
// (~/Library/LaunchAgents/app.teskaron.desktop.plist). Both start the program by its
// absolute path with the registered extra arguments. On Linux the systemd user service
// (teskaron.service) may start the program at login instead: while it is enabled, no
// autostart entry is written, so that login starts one instance.
// Thread contract: an `Autostart` may be used from any thread (it has its own lock; the
// lock is held only around the file write or removal).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace app_lib::app_ui {

// The file formats of a launch-at-login entry.
enum class AutostartFormat {
  xdg_desktop_entry,    // freedesktop.org desktop entry in the autostart folder
  launch_agent_plist,   // macOS per-user LaunchAgent property list
};

// The systemd user unit the package installs.
inline constexpr std::string_view kUserServiceName = "teskaron.service";

// Where and what to register. Plain data.
struct AutostartLocation {
  AutostartFormat format = AutostartFormat::xdg_desktop_entry;
  std::filesystem::path file;     // the entry's full path; empty: launch at login unavailable
  std::filesystem::path program;  // the program's absolute path
  // The links `systemctl --user enable` (or `--global enable`) makes for the user service;
  // while one exists the service starts the program at login.
  std::vector<std::filesystem::path> service_links;

  // The entry of this platform for a home folder and an XDG configuration folder (empty:
  // <home>/.config), starting `program`; on Linux with the user service's links in that
  // configuration folder and in /etc/systemd/user.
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
  // harmless. Fails when nothing is registered or the file cannot be written. While the
  // user service is enabled, writes nothing and removes an entry written before.
  base::Status enable();
  // Removes the entry; an absent entry is no error.
  base::Status disable();
  // Whether the entry exists.
  bool is_enabled() const;
  // Whether the user service starts the program at login (one of its links exists).
  bool service_enabled() const;

  const AutostartLocation& location() const { return location_; }

 private:
  const AutostartLocation location_;
  mutable std::mutex mutex_;
  std::optional<std::vector<std::string>> args_;
};

}  // namespace app_lib::app_ui
