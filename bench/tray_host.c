/* A stand-in tray host for bench/window_bench.sh: owns the StatusNotifier watcher's name on
 * the session bus (DBUS_SESSION_BUS_ADDRESS), so the program sees a tray and closing its
 * window hides it, as on a desktop with a tray. Prints "ready" once the name is owned and
 * runs until SIGTERM or SIGINT. */
#include <gio/gio.h>
#include <glib-unix.h>
#include <stdio.h>

static gboolean quit(gpointer loop) {
  g_main_loop_quit(loop);
  return G_SOURCE_REMOVE;
}

static void acquired(GDBusConnection* connection, const gchar* name, gpointer data) {
  (void)connection;
  (void)name;
  (void)data;
  printf("ready\n");
  fflush(stdout);
}

static void lost(GDBusConnection* connection, const gchar* name, gpointer loop) {
  (void)connection;
  fprintf(stderr, "tray_host: could not own %s\n", name);
  g_main_loop_quit(loop);
}

int main(void) {
  GMainLoop* loop = g_main_loop_new(NULL, FALSE);
  g_unix_signal_add(SIGTERM, quit, loop);
  g_unix_signal_add(SIGINT, quit, loop);
  const guint id = g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
                                  NULL, acquired, lost, loop, NULL);
  g_main_loop_run(loop);
  g_bus_unown_name(id);
  g_main_loop_unref(loop);
  return 0;
}
