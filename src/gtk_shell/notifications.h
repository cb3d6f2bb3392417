// Desktop notifications through libnotify, which speaks org.freedesktop.Notifications on
// the session bus. A button's choice comes back as a signal, handled by the main loop.
// Thread contract: main thread only (the GTK shell posts to it).
#pragma once

#include <memory>
#include <string>

#include "app_ui/shell.h"

namespace app_lib::gtk_shell {

class Notifications {
 public:
  explicit Notifications(std::string app_name);
  // Closes nothing: shown notifications stay; their buttons no longer reach anyone.
  ~Notifications();
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // Shows `n`; false (with one warning record) when the desktop's service cannot be reached.
  bool show(app_ui::DesktopNotification n);

 private:
  std::string app_name_;
  bool initialized_ = false;
  // Told to the buttons' handlers when this object goes, so that they do nothing.
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace app_lib::gtk_shell
