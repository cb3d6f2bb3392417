// The tray icon with its runner menu, and the switch between the windowed application
// and the menu-bar-only background mode.
// Thread contract: `refresh_runner_tray`, `runner_menu`, `should_start_in_background` and
// `is_pairing_link` may be called from any thread; `install_runner_tray`,
// `enter_background`, `show_main_window` and `handle_menu_event` on the main thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_ui/shell.h"
#include "daemon/config.h"
#include "daemon/daemon.h"

namespace app_lib::app_ui {

inline constexpr std::string_view kTrayId = "teskaron-runner";
inline constexpr std::string_view kStatusItem = "teskaron-runner-status";
inline constexpr std::string_view kDetailItem = "teskaron-runner-detail";
inline constexpr std::string_view kOpenItem = "teskaron-open";
inline constexpr std::string_view kQuitItem = "teskaron-quit";

// The argument that launch at login passes.
inline constexpr std::string_view kBackgroundArg = "--background";

struct RunnerMenu {
  std::vector<MenuItem> items;  // status, detail (when paired), separator, open, quit
  std::string tooltip;
};

// The menu and tooltip for a snapshot of the stored configuration.
RunnerMenu runner_menu(const daemon::StoredConfig& config);

// Creates the tray icon from a snapshot of `daemon`, with the menu events below. The
// shell's error when the icon cannot be built.
base::Status install_runner_tray(Shell& shell, daemon::Daemon& daemon);

// Rebuilds the installed tray's menu and tooltip from a fresh snapshot. Nothing when the
// tray was never installed; failures are written as warning records.
void refresh_runner_tray(Shell& shell, daemon::Daemon& daemon);

// "teskaron-open" shows the window, "teskaron-quit" exits with 0, others do nothing.
void handle_menu_event(Shell& shell, std::string_view item_id);

// Hides the main window and the Dock icon; accessory activation policy. Failures ignored.
void enter_background(Shell& shell);
// The user closed the window of a paired device: the program keeps running. With a tray
// icon to come back through, the window hides (`enter_background`); on a desktop that
// shows no tray icons it is minimised instead and stays in the task list.
void close_to_background(Shell& shell);

// Regular activation policy, Dock icon shown; the main window restored, shown and
// focused. Failures ignored.
void show_main_window(Shell& shell);

// Exactly "teskaron://pair", or beginning with "teskaron://pair?".
bool is_pairing_link(std::string_view url);

// An argument is exactly "--background", or a launch link is a pairing link.
bool should_start_in_background(const std::vector<std::string>& args,
                                const std::vector<std::string>& urls);

}  // namespace app_lib::app_ui
