// The tray icon on Linux: an Ayatana application indicator (StatusNotifierItem) with a GTK
// menu. Created and changed on the GTK main thread only (the shell posts changes from other
// threads to the main loop); the item callback runs there too.
#pragma once

#include <functional>
#include <string>
#include <vector>

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;

namespace app_lib::gtk_shell {

struct TrayItem {
  std::string id;  // empty for a separator
  std::string text;
  bool enabled = true;
  bool separator = false;
};

class Tray {
 public:
  // `icon_dir` holds `icon_name`.png (the indicator host loads the icon from there).
  Tray(std::string id, std::string icon_dir, std::string icon_name, std::function<void(const std::string&)> on_item);
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  void set_menu(const std::vector<TrayItem>& items);
  void set_tooltip(const std::string& text);

  // For tests: the current menu's items as built, and activating one as a click would.
  std::vector<TrayItem> items() const { return items_; }
  bool activate(const std::string& id);
  std::string tooltip() const { return tooltip_; }

 private:
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<TrayItem> items_;
  std::string tooltip_;
  std::function<void(const std::string&)> on_item_;
};

// Whether a tray host (a StatusNotifier watcher on the session bus) is present.
bool tray_host_present();

}  // namespace app_lib::gtk_shell
