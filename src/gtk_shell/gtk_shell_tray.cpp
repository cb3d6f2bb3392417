// The tray of the app_ui shell on the indicator (tray.h): its image written where the
// indicator host reads it, its menu items, and the icons created.
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/service_settings.h"
#include "gtk_shell/gtk_shell.h"
#include "gtk_shell/web_assets.h"

namespace app_lib::gtk_shell {

namespace {

constexpr const char* kTrayIconName = "teskaron";

// Writes the tray image where the indicator host can read it; returns the folder.
std::string write_tray_icon(const std::string& wanted) {
  namespace fs = std::filesystem;
  fs::path dir = wanted.empty() ? fs::path(g_get_user_runtime_dir()) / base::kBundleIdentifier / "icons" : fs::path(wanted);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (auto png = find_icon("teskaron-128.png")) {
    // The indicator host may read it at any moment: the old image or the new, never a
    // part. A link at the path is replaced, not written through.
    (void)base::write_file_atomically(dir / (std::string(kTrayIconName) + ".png"), *png,
                                      {.mode = std::nullopt, .follow_links = false});
  }
  return dir.string();
}

void log_missing_tray_host_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!tray_host_present()) {
      base::log_info(kLogTarget,
                     "teskaron runner: no tray host on this desktop (no StatusNotifier watcher); "
                     "the tray icon is not shown and the window stays the way to reach Teskaron");
    }
  });
}

}  // namespace

std::vector<TrayItem> GtkShell::tray_items(const std::vector<app_ui::MenuItem>& menu) const {
  std::vector<TrayItem> items;
  for (const auto& m : menu) {
    TrayItem t;
    t.separator = m.kind == app_ui::MenuItem::Kind::separator;
    t.id = m.id;
    t.text = m.text;
    t.enabled = m.enabled;
    items.push_back(std::move(t));
  }
  return items;
}

base::Status GtkShell::create_tray(app_ui::TrayIconSpec icon) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& id : tray_ids_) {
      if (id == icon.id) return base::fail("트레이 아이콘이 이미 있습니다: " + icon.id);
    }
    // One indicator per program: a second icon would be a second entry in the panel.
    if (!tray_ids_.empty()) return base::fail("트레이 아이콘은 하나만 만들 수 있습니다");
    tray_ids_.push_back(icon.id);
  }
  log_missing_tray_host_once();
  auto handler = std::move(icon.on_menu_event);
  tray_ = std::make_unique<Tray>(icon.id, write_tray_icon(options_.tray_icon_dir), kTrayIconName,
                                 [handler](const std::string& id) {
                                   if (handler) handler(id);
                                 });
  tray_id_ = icon.id;
  tray_->set_menu(tray_items(icon.menu));
  tray_->set_tooltip(icon.tooltip);
  return {};
}

bool GtkShell::tray_host_present() { return gtk_shell::tray_host_present(); }

bool GtkShell::has_tray(std::string_view id) {
  std::lock_guard lock(mutex_);
  for (const auto& t : tray_ids_) {
    if (t == id) return true;
  }
  return false;
}

base::Status GtkShell::set_tray_menu(std::string_view id, std::vector<app_ui::MenuItem> menu) {
  if (!has_tray(id)) return base::fail("트레이 아이콘이 없습니다: " + std::string(id));
  auto items = tray_items(menu);
  on_main_thread([this, items = std::move(items)] {
    if (tray_) tray_->set_menu(items);
  });
  return {};
}

base::Status GtkShell::set_tray_tooltip(std::string_view id, std::string tooltip) {
  if (!has_tray(id)) return base::fail("트레이 아이콘이 없습니다: " + std::string(id));
  on_main_thread([this, tooltip = std::move(tooltip)] {
    if (tray_) tray_->set_tooltip(tooltip);
  });
  return {};
}

}  // namespace app_lib::gtk_shell
