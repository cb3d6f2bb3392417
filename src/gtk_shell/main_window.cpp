#include "gtk_shell/main_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <utility>

#include "base/log.h"
#include "base/random.h"
#include "base/service_settings.h"
#include "base/subprocess.h"
#include "base/text.h"
#include "base/weak_list.h"
#include "gtk_shell/bridge.h"
#include "gtk_shell/gobject_ref.h"
#include "gtk_shell/web_assets.h"

namespace app_lib::gtk_shell {

namespace {

bool is_web_address(std::string_view uri) {
  return uri.starts_with("https://") || uri.starts_with("http://");
}

// The injected script only defines the bridge on the window's own pages.
std::string guarded_bridge_script(const std::string& nonce) {
  std::string origins = "[" + base::to_compact(base::Json(std::string(kAppOrigin)));
#if TESKARON_WEB_DEV_SERVER
  origins += "," + base::to_compact(base::Json(std::string(kDevServerOrigin)));
#endif
  origins += "]";
  return "if (" + origins + ".includes(location.origin)) {\n" + bridge_script(nonce) + "}\n";
}

// The private folders of the web view's storage, beside the program's other files.
WebKitWebsiteDataManager* new_data_manager() {
  gchar* data = g_build_filename(g_get_user_data_dir(), base::kBundleIdentifier, "webview", nullptr);
  gchar* cache = g_build_filename(g_get_user_cache_dir(), base::kBundleIdentifier, "webview", nullptr);
  auto* manager = webkit_website_data_manager_new("base-data-directory", data, "base-cache-directory",
                                                  cache, nullptr);
  g_free(data);
  g_free(cache);
  return manager;
}

}  // namespace

namespace {

// One outstanding answer to the page. Sends an error if it is dropped unanswered, so the
// page's promise always settles. Lives and dies on the main thread.
struct Pending {
  WebKitScriptMessageReply* reply;
  GObjectRef<JSCContext> context;
  bool done = false;

  Pending(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(GObjectRef<JSCContext>::take(c)) {}
  ~Pending() { send(reply_error("명령이 답하지 않고 끝났습니다")); }
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;

  // The first call answers; later ones do nothing. Either way the page's objects are let
  // go at once, so an answer that comes after the view is gone holds nothing of it.
  void send(const std::string& text) {
    if (done) return;
    done = true;
    const auto v = GObjectRef<JSCValue>::adopt(jsc_value_new_string(context.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply, v.get());
    webkit_script_message_reply_unref(reply);
    reply = nullptr;
    context.reset();
  }
};

}  // namespace

struct MainWindow::Impl {
  Impl(MainWindowOptions options, MainWindowHandlers handlers);
  ~Impl();

  void show();
  void hide();
  void set_minimized(bool minimized);
  bool visible() const;
  void request_close();
  void run_page_script(const std::string& script);

  void build_view();
  void release_view();
  void arm_release();
  void disarm_release();
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_window_shown(GtkWidget*, gpointer self);
  static void on_window_hidden(GtkWidget*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
  static gboolean on_release_due(gpointer self);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static gboolean on_permission(WebKitWebView*, WebKitPermissionRequest*, gpointer self);
  static gboolean on_message(WebKitUserContentManager*, JSCValue*, WebKitScriptMessageReply*, gpointer self);
  static void on_scheme_request(WebKitURISchemeRequest*, gpointer self);

  static void report_first_paint(WebKitWebView* view, GCancellable* cancellable);
  void handle_message(const std::string& text, JSCContext* context, WebKitScriptMessageReply* reply);
  void open_dialog(const DialogRequest& request, CommandReply reply);
  void open_outside(const std::string& uri);

  MainWindowOptions options_;
  MainWindowHandlers handlers_;
  std::string nonce_;
  GObjectRef<GtkWindow> window_;
  // The view and what belongs to it alone; all empty while released.
  GObjectRef<WebKitWebContext> context_;
  GObjectRef<WebKitUserContentManager> content_;
  GObjectRef<WebKitWebView> view_;
  GObjectRef<GCancellable> cancellable_;  // the view's own asynchronous calls
  base::WeakList<Pending> pending_;  // the view's unanswered messages
  guint release_source_ = 0;
  guint trim_source_ = 0;  // the allocator's trim a little after a release
  static constexpr guint kTrimAfterRelease = 5;  // seconds
  bool loaded_ = false;
  bool painted_ = false;
  bool minimized_ = false;
};

MainWindow::Impl::Impl(MainWindowOptions options, MainWindowHandlers handlers)
    : options_(std::move(options)), handlers_(std::move(handlers)) {
  window_ = GObjectRef<GtkWindow>::take(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
  gtk_widget_set_name(GTK_WIDGET(window_.get()), kMainWindowLabel);
  gtk_window_set_role(window_.get(), kMainWindowLabel);
  gtk_window_set_title(window_.get(), options_.title.c_str());
  gtk_window_set_default_size(window_.get(), options_.width, options_.height);
  GdkGeometry hints{};
  hints.min_width = options_.min_width;
  hints.min_height = options_.min_height;
  gtk_window_set_geometry_hints(window_.get(), nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_signal_connect(window_.get(), "delete-event", G_CALLBACK(&MainWindow::Impl::on_delete), this);
  g_signal_connect(window_.get(), "show", G_CALLBACK(&MainWindow::Impl::on_window_shown), this);
  g_signal_connect(window_.get(), "hide", G_CALLBACK(&MainWindow::Impl::on_window_hidden), this);
  g_signal_connect(window_.get(), "window-state-event", G_CALLBACK(&MainWindow::Impl::on_window_state), this);
  // No view yet: it is built when the window is first shown. A start in the background
  // (at login, after a pairing) starts no web content or network process and leaves the
  // engine's libraries untouched until the user opens the window.
}

MainWindow::Impl::~Impl() {
  disarm_release();
  if (trim_source_ != 0) g_source_remove(trim_source_);
  g_signal_handlers_disconnect_by_data(window_.get(), this);
  release_view();
  gtk_widget_destroy(GTK_WIDGET(window_.get()));
  window_.reset();
}

// Builds the web view and everything that belongs to it alone (its web context with the
// page's scheme, the bridge script and its message handler, the settings and the
// handlers of its signals), puts it in the window and loads the start page.
void MainWindow::Impl::build_view() {
  nonce_ = base::random_hex(16);
  const auto manager = GObjectRef<WebKitWebsiteDataManager>::adopt(new_data_manager());
  context_ = GObjectRef<WebKitWebContext>::adopt(webkit_web_context_new_with_website_data_manager(manager.get()));
  webkit_web_context_register_uri_scheme(context_.get(), std::string(kAppScheme).c_str(), &MainWindow::Impl::on_scheme_request,
                                         this, nullptr);
  auto* security = webkit_web_context_get_security_manager(context_.get());
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kAppScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kAppScheme).c_str());

  content_ = GObjectRef<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
  const std::string script = guarded_bridge_script(nonce_);
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_.get(), user_script);
  webkit_user_script_unref(user_script);
  const std::string handler(kMessageHandler);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), handler.c_str(), nullptr);
  const std::string signal = "script-message-with-reply-received::" + handler;
  g_signal_connect(content_.get(), signal.c_str(), G_CALLBACK(&MainWindow::Impl::on_message), this);

  view_ = GObjectRef<WebKitWebView>::take(WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager", content_.get(), nullptr)));
  cancellable_ = GObjectRef<GCancellable>::adopt(g_cancellable_new());
  WebKitSettings* settings = webkit_web_view_get_settings(view_.get());
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  g_signal_connect(view_.get(), "load-changed", G_CALLBACK(&MainWindow::Impl::on_load_changed), this);
  g_signal_connect(view_.get(), "load-failed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent, gchar* failing_uri, GError*, gpointer) -> gboolean {
                     // No error page for an address the window was never meant to show.
                     return failing_uri != nullptr && !is_own_page(failing_uri);
                   }),
                   this);
  g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(&MainWindow::Impl::on_decide_policy), this);
  g_signal_connect(view_.get(), "create", G_CALLBACK(&MainWindow::Impl::on_create), this);
  g_signal_connect(view_.get(), "permission-request", G_CALLBACK(&MainWindow::Impl::on_permission), this);

  gtk_container_add(GTK_CONTAINER(window_.get()), GTK_WIDGET(view_.get()));
  gtk_widget_show(GTK_WIDGET(view_.get()));
  loaded_ = false;
  painted_ = false;
  const std::string url = options_.url.empty() ? start_url() : options_.url;
  webkit_web_view_load_uri(view_.get(), url.c_str());
  if (handlers_.page_changed) handlers_.page_changed(true);
}

// Lets go of the view and all that belongs to it: its web content process ends once
// WebKit has no page left for it. Messages still unanswered are answered with an error
// now, while the page is still there; their commands' later answers go nowhere.
void MainWindow::Impl::release_view() {
  if (view_.get() == nullptr) return;
  for (const auto& p : pending_.take_alive()) p->send(reply_error("명령이 답하지 않고 끝났습니다"));
  g_cancellable_cancel(cancellable_.get());
  cancellable_.reset();
  g_signal_handlers_disconnect_by_data(content_.get(), this);
  g_signal_handlers_disconnect_by_data(view_.get(), this);
  gtk_widget_destroy(GTK_WIDGET(view_.get()));  // out of the window, and its page closed
  view_.reset();
  content_.reset();
  context_.reset();
  loaded_ = false;
  painted_ = false;
  if (handlers_.page_changed) handlers_.page_changed(false);
}

void MainWindow::Impl::arm_release() {
  disarm_release();
  if (view_.get() == nullptr || options_.release_view_after <= std::chrono::milliseconds::zero()) return;
  const auto ms = options_.release_view_after.count();
  // Whole seconds go on GLib's once-a-second wake-up, which it shares with other timers.
  release_source_ = ms % 1000 == 0
                        ? g_timeout_add_seconds(static_cast<guint>(ms / 1000), &MainWindow::Impl::on_release_due, this)
                        : g_timeout_add(static_cast<guint>(ms), &MainWindow::Impl::on_release_due, this);
}

void MainWindow::Impl::disarm_release() {
  if (release_source_ != 0) g_source_remove(release_source_);
  release_source_ = 0;
}

gboolean MainWindow::Impl::on_release_due(gpointer self) {
  auto* w = static_cast<Impl*>(self);
  w->release_source_ = 0;
  if ((!w->visible() || w->minimized_) && w->view_.get() != nullptr) {
    w->release_view();
    base::log_info(kLogTarget, w->visible() ? "teskaron runner: the minimised window let go of its page"
                                            : "teskaron runner: the hidden window let go of its page");
    if (w->handlers_.view_released) {
      // Whoever is told may end the process (or destroy this window) now: nothing of the
      // window is used after this call.
      w->handlers_.view_released();
      return G_SOURCE_REMOVE;
    }
#ifdef __GLIBC__
    // The engine frees what it kept for the page into the allocator's arenas as its web and
    // network processes end, which takes a moment after the view is gone; the pages go
    // back to the system once that is done.
    if (w->trim_source_ == 0) {
      w->trim_source_ = g_timeout_add_seconds(
          kTrimAfterRelease,
          +[](gpointer self) -> gboolean {
            static_cast<Impl*>(self)->trim_source_ = 0;
            malloc_trim(0);
            return G_SOURCE_REMOVE;
          },
          w);
    }
#endif
  }
  return G_SOURCE_REMOVE;
}

void MainWindow::Impl::on_window_shown(GtkWidget*, gpointer self) {
  auto* w = static_cast<Impl*>(self);
  w->disarm_release();
  if (w->view_.get() == nullptr) w->build_view();
  if (w->handlers_.visibility_changed) w->handlers_.visibility_changed(true);
}

void MainWindow::Impl::on_window_hidden(GtkWidget*, gpointer self) {
  auto* w = static_cast<Impl*>(self);
  w->arm_release();
  if (w->handlers_.visibility_changed) w->handlers_.visibility_changed(false);
}

// A minimised window is out of sight as a hidden one is: its view goes after the same
// delay. (The window manager's word counts both ways: the user may minimise or restore
// it from the task list.)
void MainWindow::Impl::set_minimized(bool minimized) {
  if (minimized == minimized_) return;
  minimized_ = minimized;
  if (visible()) {
    if (minimized) {
      arm_release();
    } else {
      disarm_release();
    }
  }
  if (handlers_.minimized_changed) handlers_.minimized_changed(minimized);
}

gboolean MainWindow::Impl::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
  if ((event->changed_mask & GDK_WINDOW_STATE_ICONIFIED) != 0) {
    static_cast<Impl*>(self)->set_minimized((event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  }
  return FALSE;
}

void MainWindow::Impl::show() {
  gtk_window_deiconify(window_.get());
  set_minimized(false);
  gtk_widget_show(GTK_WIDGET(window_.get()));
  gtk_window_present(window_.get());
}

void MainWindow::Impl::run_page_script(const std::string& script) {
  if (view_.get() == nullptr) return;
  webkit_web_view_evaluate_javascript(view_.get(), script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      cancellable_.get(), nullptr, nullptr);
}

void MainWindow::Impl::hide() { gtk_widget_hide(GTK_WIDGET(window_.get())); }

bool MainWindow::Impl::visible() const { return gtk_widget_get_visible(GTK_WIDGET(window_.get())); }

void MainWindow::Impl::request_close() {
  if (!visible()) return;
  if (!handlers_.close_requested || handlers_.close_requested()) {
    hide();
    if (handlers_.exit) handlers_.exit(0, false);
  }
}

gboolean MainWindow::Impl::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<Impl*>(self)->request_close();
  return TRUE;  // the window object lives on; hiding or exiting is decided above
}

void MainWindow::Impl::on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* w = static_cast<Impl*>(self);
  const char* uri = webkit_web_view_get_uri(view);
  if (event == WEBKIT_LOAD_STARTED && uri != nullptr && !is_own_page(uri)) {
    // A script sent the window elsewhere: the window only ever shows its own pages, so it
    // goes back to its start page (user-chosen links never get here: they go to the browser).
    base::log_warn(kLogTarget, std::string("teskaron runner: the window was sent to ") + uri + "; back to its page");
    webkit_web_view_stop_loading(view);
    const std::string home = w->options_.url.empty() ? start_url() : w->options_.url;
    webkit_web_view_load_uri(view, home.c_str());
    return;
  }
  if (event == WEBKIT_LOAD_STARTED) w->loaded_ = false;
  if (event == WEBKIT_LOAD_FINISHED) {
    w->loaded_ = true;
    if (!w->painted_) {
      w->painted_ = true;
      report_first_paint(view, w->cancellable_.get());
    }
  }
}

void MainWindow::Impl::report_first_paint(WebKitWebView* view, GCancellable* cancellable) {
  // Two animation frames after the load, the page has been painted once. The record (with
  // the wall-clock time, to compare with the moment the program was started or the window
  // shown) is what the window benchmark reads. Each new view reports its first paint.
  webkit_web_view_call_async_javascript_function(
      view, "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));", -1, nullptr,
      nullptr, nullptr, cancellable,
      +[](GObject* object, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        GObjectRef<JSCValue>::adopt(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error));
        const bool released = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        if (error != nullptr) g_error_free(error);
        if (released) return;  // the view went before it was painted
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
        base::log_info(kLogTarget, "teskaron runner: page painted at " + std::to_string(ms) + " ms");
      },
      nullptr);
}

gboolean MainWindow::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer self) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;
  }
  auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string target = uri == nullptr ? "" : uri;
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    static_cast<Impl*>(self)->open_outside(target);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (is_own_page(target)) return FALSE;
  // Elsewhere: a link the user followed opens in the browser; forms, history and reloads of
  // other addresses stay out of the window. Other navigations (a frame's own content, which
  // the content security policy governs) go on; a script that moves the window itself
  // away is caught when that load starts.
  switch (webkit_navigation_action_get_navigation_type(action)) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED:
      static_cast<Impl*>(self)->open_outside(target);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_NAVIGATION_TYPE_OTHER:
      return FALSE;
    default:
      webkit_policy_decision_ignore(decision);
      return TRUE;
  }
}

GtkWidget* MainWindow::Impl::on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

gboolean MainWindow::Impl::on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

void MainWindow::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const std::string prefix = std::string(kAppOrigin) + "/";
  const auto asset = uri != nullptr && std::string_view(uri).starts_with(prefix)
                         ? find_web_asset(webkit_uri_scheme_request_get_path(request))
                         : std::nullopt;
  if (!asset) {
    GError* error = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", uri ? uri : "");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GBytes* bytes = g_bytes_new(asset->body.data(), asset->body.size());
  const auto stream = GObjectRef<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
  const auto response = GObjectRef<WebKitURISchemeResponse>::adopt(
      webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(asset->body.size())));
  webkit_uri_scheme_response_set_content_type(response.get(), asset->mime_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              content_security_policy(builtin_csp_hosts()).c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Content-Type", asset->mime_type.c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response.get());
  g_bytes_unref(bytes);
}

gboolean MainWindow::Impl::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer self) {
  auto* w = static_cast<Impl*>(self);
  std::string text;
  if (jsc_value_is_string(value)) {
    gchar* s = jsc_value_to_string(value);
    text = s;
    g_free(s);
  }
  w->handle_message(text, jsc_value_get_context(value), reply);
  return TRUE;
}

void MainWindow::Impl::handle_message(const std::string& text, JSCContext* context, WebKitScriptMessageReply* reply) {
  auto pending = std::make_shared<Pending>(reply, context);
  pending_.add(pending);
  const CommandReply answer = [pending](base::Result<std::string> r) {
    pending->send(r.ok() ? reply_ok(*r) : reply_error(r.error()));
  };
  const char* page = view_.get() != nullptr ? webkit_web_view_get_uri(view_.get()) : nullptr;
  if (page == nullptr || !is_own_page(page)) {
    answer(base::fail("이 페이지에서는 명령을 호출할 수 없습니다"));
    return;
  }
  BridgeHandlers bridge;
  bridge.is_command = handlers_.is_command;
  bridge.run_command = handlers_.run_command;
  bridge.app_name = options_.title;
  bridge.exit = handlers_.exit;
  bridge.open_dialog = [this](const DialogRequest& request, CommandReply reply) {
    open_dialog(request, std::move(reply));
  };
  dispatch_bridge_message(text, nonce_, bridge, answer);
}

void MainWindow::Impl::open_outside(const std::string& uri) {
  if (!is_web_address(uri)) return;  // no other schemes leave the window
  if (handlers_.open_external) {
    handlers_.open_external(uri);
  } else {
    open_in_browser(uri);
  }
}

void MainWindow::Impl::open_dialog(const DialogRequest& request, CommandReply reply) {
  const std::string& title = request.title;
  const bool directory = request.directory;
  const bool multiple = request.multiple;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.c_str(), window_.get(), directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
      "선택", "취소");
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  struct Context {
    CommandReply reply;
    bool multiple;
  };
  auto* ctx = new Context{std::move(reply), multiple};
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
        auto* c = static_cast<Context*>(data);
        base::Json out = nullptr;
        if (response == GTK_RESPONSE_ACCEPT) {
          base::Json paths = base::Json::array();
          GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
          for (GSList* f = files; f != nullptr; f = f->next) {
            paths.push_back(std::string(static_cast<const char*>(f->data)));
          }
          g_slist_free_full(files, g_free);
          if (c->multiple) {
            out = paths;
          } else if (!paths.empty()) {
            out = paths[0];
          }
        }
        c->reply(base::to_compact(out));
        c->reply = nullptr;
        g_object_unref(d);
      }),
      ctx, +[](gpointer data, GClosure*) { delete static_cast<Context*>(data); }, GConnectFlags{});
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

MainWindow::MainWindow(MainWindowOptions options, MainWindowHandlers handlers)
    : impl_(std::make_unique<Impl>(std::move(options), std::move(handlers))) {}
MainWindow::~MainWindow() = default;
void MainWindow::show() { impl_->show(); }
void MainWindow::hide() { impl_->hide(); }

void MainWindow::minimize() {
  gtk_window_iconify(impl_->window_.get());
  impl_->set_minimized(true);
}

void MainWindow::unminimize() {
  gtk_window_deiconify(impl_->window_.get());
  impl_->set_minimized(false);
}

bool MainWindow::minimized() const { return impl_->minimized_; }
bool MainWindow::visible() const { return impl_->visible(); }
void MainWindow::request_close() { impl_->request_close(); }
void MainWindow::run_page_script(const std::string& script) { impl_->run_page_script(script); }
bool MainWindow::loaded() const { return impl_->loaded_; }
GtkWindow* MainWindow::window() const { return impl_->window_.get(); }
WebKitWebView* MainWindow::view() const { return impl_->view_.get(); }

GAppLaunchContext* new_user_launch_context() {
  GAppLaunchContext* context = g_app_launch_context_new();
  for (const auto& name : base::withheld_from_children()) g_app_launch_context_unsetenv(context, name.c_str());
  return context;
}

bool open_in_browser(const std::string& uri, std::string* why) {
  // The browser starts with the user's environment, without the engine settings this
  // program made for its own window (a browser on the same engine would take them).
  GAppLaunchContext* context = new_user_launch_context();
  GError* error = nullptr;
  const bool ok = g_app_info_launch_default_for_uri(uri.c_str(), context, &error);
  g_object_unref(context);
  if (!ok) {
    const std::string text = error != nullptr ? error->message : "unknown error";
    base::log_warn(kLogTarget, std::string("teskaron runner: failed to open ") + uri + " in the browser: " + text);
    if (why != nullptr) *why = text;
    if (error != nullptr) g_error_free(error);
  }
  return ok;
}

}  // namespace app_lib::gtk_shell
