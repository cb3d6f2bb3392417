/* The peer of the start-up benchmark: a bare WebKitGTK window of the same size loading
 * the same page from the source folder (file://), with nothing else. Prints the same
 * record as the program when the page has been painted, then waits to be stopped.
 * Usage: bare_webkit_window <path of web/index.html> */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static void painted(GObject* object, GAsyncResult* result, gpointer data) {
  (void)data;
  JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, NULL);
  if (v) g_object_unref(v);
  fprintf(stderr, "page painted at %lld ms\n", (long long)(g_get_real_time() / 1000));
  fflush(stderr);
}

static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  (void)data;
  if (event != WEBKIT_LOAD_FINISHED) return;
  webkit_web_view_call_async_javascript_function(
      view, "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));", -1, NULL, NULL, NULL,
      NULL, painted, NULL);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  gtk_init(&argc, &argv);
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare");
  gtk_window_set_default_size(GTK_WINDOW(window), 1440, 900);
  GtkWidget* view = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(view, "load-changed", G_CALLBACK(load_changed), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gchar* uri = g_filename_to_uri(argv[1], NULL, NULL);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), uri);
  g_free(uri);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
