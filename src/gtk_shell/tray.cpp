/*
 * Puts an application indicator on the desktop and rebuilds its GTK menu from scratch whenever the
 * items change. Clickable widgets carry their item's id as object data; a click and activate()
 * both end in the same signal handler, which passes that id to the owner's callback. The
 * constructor installs an empty menu, so later calls find one in place.
 */
#include "gtk_shell/tray.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace app_lib::gtk_shell {

namespace {
constexpr const char* kItemIdKey = "teskaron-item-id";
}

Tray::Tray(std::string id, std::string icon_dir, std::string icon_name,
           std::function<void(const std::string&)> on_item)
    : on_item_(std::move(on_item)) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  indicator_ = app_indicator_new_with_path(id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                           icon_dir.c_str());
  G_GNUC_END_IGNORE_DEPRECATIONS
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  set_menu({});
}

Tray::~Tray() {
  if (indicator_ != nullptr) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

void Tray::set_menu(const std::vector<TrayItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  // A new menu starts with a floating reference. Sinking it makes the reference the tray's own,
  // given back by the unref at the next replacement or in the destructor.
  g_object_ref_sink(menu);
  for (const auto& item : items) {
    GtkWidget* w = nullptr;
    if (item.separator) {
      w = gtk_separator_menu_item_new();
    } else {
      w = gtk_menu_item_new_with_label(item.text.c_str());
      gtk_widget_set_sensitive(w, item.enabled);
      g_object_set_data_full(G_OBJECT(w), kItemIdKey, g_strdup(item.id.c_str()), g_free);
      g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem* mi, gpointer self) {
                         auto* tray = static_cast<Tray*>(self);
                         const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(mi), kItemIdKey));
                         if (tray->on_item_ && item_id != nullptr) tray->on_item_(item_id);
                       }),
                       this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
    gtk_widget_show(w);
  }
  // The indicator gets the new menu before the old one is destroyed, so it is not left holding a
  // destroyed widget.
  app_indicator_set_menu(indicator_, GTK_MENU(menu));
  if (menu_ != nullptr) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
  menu_ = menu;
  items_ = items;
}

void Tray::set_tooltip(const std::string& text) {
  // Indicators have no tooltip of their own; hosts show the title in its place.
  app_indicator_set_title(indicator_, text.c_str());
  tooltip_ = text;
}

bool Tray::activate(const std::string& id) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu_));
  bool found = false;
  for (GList* c = children; c != nullptr; c = c->next) {
    const char* item_id = static_cast<const char*>(g_object_get_data(G_OBJECT(c->data), kItemIdKey));
    // Separators carry no id and are passed over. gtk_menu_item_activate emits the signal even for
    // a disabled item, hence the sensitivity test; if a disabled and then an enabled item share an
    // id, the second is activated.
    if (item_id != nullptr && id == item_id && gtk_widget_get_sensitive(GTK_WIDGET(c->data))) {
      gtk_menu_item_activate(GTK_MENU_ITEM(c->data));
      found = true;
      break;
    }
  }
  g_list_free(children);
  return found;
}

bool tray_host_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  // Blocks the caller for up to 2000 ms; a timeout or error gives null, which counts as no host.
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, nullptr);
  bool present = false;
  if (answer != nullptr) {
    gboolean owned = FALSE;
    g_variant_get(answer, "(b)", &owned);
    present = owned;
    g_variant_unref(answer);
  }
  g_object_unref(bus);
  return present;
}

}  // namespace app_lib::gtk_shell
