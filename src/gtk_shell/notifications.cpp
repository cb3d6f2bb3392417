#include "gtk_shell/notifications.h"

#include <libnotify/notify.h>

#include "base/log.h"

namespace app_lib::gtk_shell {

namespace {

constexpr std::string_view kLogTarget = "app_lib::app_ui";

// What one shown notification keeps until the service says it closed.
struct Shown {
  std::function<void(const std::string&)> on_action;
  std::weak_ptr<bool> alive;
};

void action_chosen(NotifyNotification*, char* action, gpointer data) {
  auto* shown = static_cast<Shown*>(data);
  if (shown->alive.expired() || !shown->on_action || action == nullptr) return;
  // A copy: the handler may show another notification, which may close this one.
  auto handler = shown->on_action;
  handler(action);
}

void closed(NotifyNotification* n, gpointer) { g_object_unref(n); }

}  // namespace

Notifications::Notifications(std::string app_name) : app_name_(std::move(app_name)) {}

Notifications::~Notifications() {
  *alive_ = false;
  if (initialized_) notify_uninit();
}

bool Notifications::show(app_ui::DesktopNotification n) {
  if (!initialized_) initialized_ = notify_init(app_name_.c_str());
  if (!initialized_) return false;
  NotifyNotification* shown = notify_notification_new(n.title.c_str(), n.body.c_str(), "teskaron");
  notify_notification_set_app_name(shown, app_name_.c_str());
  auto* keep = new Shown{std::move(n.on_action), alive_};
  // The record goes with the notification; each button holds a reference to it.
  g_object_set_data_full(G_OBJECT(shown), "teskaron-shown", keep, [](gpointer p) { delete static_cast<Shown*>(p); });
  for (const auto& [id, label] : n.actions) {
    notify_notification_add_action(shown, id.c_str(), label.c_str(), action_chosen, keep, nullptr);
  }
  g_signal_connect(shown, "closed", G_CALLBACK(closed), nullptr);
  GError* error = nullptr;
  if (!notify_notification_show(shown, &error)) {
    static bool told = false;
    if (!told) {
      told = true;
      base::log_warn(kLogTarget, std::string("teskaron runner: desktop notifications cannot be shown: ") +
                                     (error ? error->message : "unknown error"));
    }
    if (error) g_error_free(error);
    g_object_unref(shown);
    return false;
  }
  return true;
}

}  // namespace app_lib::gtk_shell
