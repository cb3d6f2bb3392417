/*
 * Builds the tray menu from a configuration snapshot and moves the main window between foreground
 * and background. Installing and refreshing both go through `runner_menu`, so equal snapshots give
 * equal menus, and clicks come back as item ids to `handle_menu_event`. The window switches
 * discard the shell's results, so a failed step does not stop the later ones.
 */
#include "app_ui/tray.h"

#include "base/log.h"

namespace app_lib::app_ui {

RunnerMenu runner_menu(const daemon::StoredConfig& config) {
  const std::size_t n = config.tokens.size();
  RunnerMenu menu;
  const bool paired = n >= 1;
  menu.tooltip = paired ? "Teskaron Runner · 연결됨" : "Teskaron Runner · 연결 대기 중";
  menu.items.push_back({MenuItem::Kind::text, std::string(kStatusItem),
                        paired ? "Runner · 연결됨" : "Runner · 연결 대기 중", false});
  if (paired) {
    const std::string* name = nullptr;
    if (config.default_workspace_id) {
      const auto it = config.workspace_names.find(*config.default_workspace_id);
      if (it != config.workspace_names.end()) name = &it->second;
    }
    // The default workspace may be unset or have no stored name; the first name in the map then
    // stands in.
    if (!name && !config.workspace_names.empty()) name = &config.workspace_names.begin()->second;
    std::string detail;
    if (name && n == 1) {
      detail = *name;
    } else if (name) {
      // The named workspace is not counted again: three tokens and the name A give "A 외 2개
      // 워크스페이스".
      detail = *name + " 외 " + std::to_string(n - 1) + "개 워크스페이스";
    } else {
      // No name is stored at all, so the full token count is shown.
      detail = std::to_string(n) + "개 워크스페이스";
    }
    menu.items.push_back({MenuItem::Kind::text, std::string(kDetailItem), std::move(detail), false});
  }
  menu.items.push_back({MenuItem::Kind::separator, "", "", true});
  menu.items.push_back({MenuItem::Kind::text, std::string(kOpenItem), "Teskaron 열기", true});
  menu.items.push_back({MenuItem::Kind::text, std::string(kQuitItem), "Teskaron 종료", true});
  return menu;
}

base::Status install_runner_tray(Shell& shell, daemon::Daemon& daemon) {
  auto menu = runner_menu(daemon.snapshot());
  TrayIconSpec icon;
  icon.id = std::string(kTrayId);
  icon.menu = std::move(menu.items);
  icon.tooltip = std::move(menu.tooltip);
  icon.use_default_window_icon = true;
  icon.menu_on_left_click = true;
  // Holds the shell by reference, so the shell must outlive this callback.
  icon.on_menu_event = [&shell](const std::string& id) { handle_menu_event(shell, id); };
  return shell.create_tray(std::move(icon));
}

void refresh_runner_tray(Shell& shell, daemon::Daemon& daemon) {
  if (!shell.has_tray(kTrayId)) return;
  // The snapshot releases the configuration lock before the shell is called.
  auto menu = runner_menu(daemon.snapshot());
  if (auto s = shell.set_tray_menu(kTrayId, std::move(menu.items)); !s)
    base::log_warn(kLogTarget, "teskaron runner: failed to refresh tray menu: " + s.error());
  (void)shell.set_tray_tooltip(kTrayId, std::move(menu.tooltip));
  base::log_info(kLogTarget, "teskaron runner: tray refreshed");
}

void handle_menu_event(Shell& shell, std::string_view item_id) {
  if (item_id == kOpenItem) {
    show_main_window(shell);
  } else if (item_id == kQuitItem) {
    shell.exit(0);
  }
}

void enter_background(Shell& shell) {
  if (shell.has_window(kMainWindow)) (void)shell.hide_window(kMainWindow);
  (void)shell.set_dock_visible(false);
  (void)shell.set_activation_policy(ActivationPolicy::accessory);
}

void close_to_background(Shell& shell) {
  // Hiding the window without a tray icon would leave the user no way back to it, so it is
  // minimised instead.
  if (shell.tray_host_present()) {
    enter_background(shell);
    return;
  }
  if (shell.has_window(kMainWindow)) (void)shell.minimize_window(kMainWindow);
}

void show_main_window(Shell& shell) {
  (void)shell.set_activation_policy(ActivationPolicy::regular);
  (void)shell.set_dock_visible(true);
  if (shell.has_window(kMainWindow)) {
    (void)shell.unminimize_window(kMainWindow);
    (void)shell.show_window(kMainWindow);
    (void)shell.focus_window(kMainWindow);
  }
}

bool is_pairing_link(std::string_view url) {
  return url == "teskaron://pair" || url.starts_with("teskaron://pair?");
}

bool should_start_in_background(const std::vector<std::string>& args, const std::vector<std::string>& urls) {
  for (const auto& a : args)
    if (a == kBackgroundArg) return true;
  // One pairing link is enough, whatever other links came with it.
  for (const auto& u : urls)
    if (is_pairing_link(u)) return true;
  return false;
}

}  // namespace app_lib::app_ui
