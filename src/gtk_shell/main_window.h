// The main window: a GTK window labelled "main" holding a WebKit view that shows the
// embedded pages (served under the teskaron-app scheme with the window's content security
// policy) and carries the page's invoke() bridge to the product's commands and the
// permitted shell facilities. Created, used and destroyed on the GTK main thread only;
// every callback below is called there.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

#include "base/json.h"
#include "base/result.h"

namespace app_lib::gtk_shell {

inline constexpr const char* kMainWindowLabel = "main";

struct MainWindowOptions {
  std::string title = "Teskaron";
  int width = 1440;
  int height = 900;
  int min_width = 900;
  int min_height = 600;
  std::string url;  // empty: the embedded index page (or the development server)
};

// The answer of a command: the JSON text of its value, or its error string. Must be
// called once, on the main thread.
using CommandReply = std::function<void(base::Result<std::string>)>;

struct MainWindowHandlers {
  // Whether a name is one of the product's commands.
  std::function<bool(std::string_view)> is_command;
  // Runs a product command; answers through the reply (now or later, on the main thread).
  std::function<void(const std::string& name, const base::Json& args, CommandReply reply)> run_command;
  // The user asked to close the window. True lets the close proceed (the window hides and
  // `exit` is called with 0); false keeps the program running (the handler hides it).
  std::function<bool()> close_requested;
  // The page asked to end the process (restart: start it again afterwards).
  std::function<void(int code, bool restart)> exit;
  // Opens an http(s) address outside the window (null: the user's browser).
  std::function<void(const std::string& uri)> open_external;
};

class MainWindow {
 public:
  MainWindow(MainWindowOptions options, MainWindowHandlers handlers);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  void show();     // de-minimizes, shows and focuses
  void hide();
  bool visible() const;
  // As if the user had clicked the window's close button.
  void request_close();

  // Whether the page has finished loading (for tests and the start-up measurement).
  bool loaded() const { return loaded_; }
  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

 private:
  struct Pending;
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest*, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
  static void on_scheme_request(WebKitURISchemeRequest*, gpointer self);

  static void report_first_paint(WebKitWebView* view);
  void handle_message(const std::string& text, JSCContext* context, WebKitScriptMessageReply* reply);
  void open_dialog(const base::Json& args, CommandReply reply);
  void open_outside(const std::string& uri);

  MainWindowOptions options_;
  MainWindowHandlers handlers_;
  std::string nonce_;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  bool loaded_ = false;
  bool painted_ = false;
};

// Opens an http(s) address in the user's browser. False when there is none.
bool open_in_browser(const std::string& uri);

}  // namespace app_lib::gtk_shell
