/*
 * Puts a window with a web view on one end of a line channel and translates in both directions.
 * Messages from the channel are decoded and become window operations, page scripts or answers to
 * waiting page commands, while the window's callbacks are encoded and sent out. Commands are
 * asynchronous: each gets an id, its reply callback waits under that id, and the matching answer
 * releases it. The process entry point moves the channel off the standard descriptors before it
 * starts GTK, then runs a main loop until the host reports that its input closed or its view was
 * released.
 */
#include "gtk_shell/window_host.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/log.h"
#include "gtk_shell/bridge.h"
#include "gtk_shell/engine_environment.h"
#include "gtk_shell/gobject_ref.h"
#include "gtk_shell/web_assets.h"
#include "gtk_shell/window_protocol.h"

namespace app_lib::gtk_shell {

// The channel is built before the window because the window's handlers send through it. handle()
// in turn uses window_, so no incoming message may be dispatched until this constructor has
// returned.
WindowHost::WindowHost(WindowHostOptions options, base::UniqueFd input, base::UniqueFd output,
                       std::function<void(End)> done)
    : options_(std::move(options)), done_(std::move(done)), evaluations_(g_cancellable_new()) {
  channel_ = std::make_unique<LineChannel>(
      std::move(input), std::move(output), [this](const base::Json& m) { handle(m); },
      [this] { finish(End::input_closed); });

  MainWindowHandlers wh;
  // Names with a dot are the shell's facilities; every other name is the command table's
  // to answer (it refuses names it does not know).
  wh.is_command = [](std::string_view name) { return name.find('.') == std::string_view::npos; };
  // Parks the page's reply under a fresh id until handle() receives an answer with that id. If the
  // send fails, the page is told at once and nothing is stored, so the id is simply skipped.
  wh.run_command = [this](const std::string& name, const base::Json& args, CommandReply reply) {
    const std::int64_t id = next_id_++;
    if (!channel_->send(protocol::encode(protocol::Command{id, name, args.dump()}))) {
      reply(base::fail("명령이 답하지 않고 끝났습니다"));
      return;
    }
    replies_.emplace(id, std::move(reply));
  };
  // The program decides: it tells the window to hide, or ends (and this host with it).
  wh.close_requested = [this] {
    channel_->send(protocol::encode(protocol::CloseAsked{}));
    return false;
  };
  wh.exit = [this](int code, bool restart) {
    channel_->send(protocol::encode(protocol::ExitAsked{code, restart}));
  };
  wh.page_changed = [this](bool open) { channel_->send(protocol::encode(protocol::PageState{open})); };
  wh.visibility_changed = [this](bool visible) {
    channel_->send(protocol::encode(protocol::Visibility{visible}));
  };
  wh.minimized_changed = [this](bool minimized) {
    channel_->send(protocol::encode(protocol::Minimized{minimized}));
  };
  wh.view_released = [this] { finish(End::released); };
  // The program hears whether a browser started: one that did not is shown as a problem.
  wh.open_external = options_.open_external ? options_.open_external : [this](const std::string& uri) {
    std::string error;
    const bool opened = open_in_browser(uri, &error);
    channel_->send(protocol::encode(protocol::BrowserOpened{uri, opened, error}));
  };
  window_ = std::make_unique<MainWindow>(options_.window, std::move(wh));
}

WindowHost::~WindowHost() {
  // Evaluations still running finish without us.
  g_cancellable_cancel(evaluations_);
  // Drops the host's own reference. The cancel before it makes pending evaluations complete with
  // G_IO_ERROR_CANCELLED, and their callback then leaves the host alone.
  g_object_unref(evaluations_);
  // The window first: its page's last messages (page closed) still find the channel.
  window_.reset();
  // Replies still waiting are discarded without being called.
  replies_.clear();
  channel_.reset();
}

// The first reason wins. The flag is set before done_ runs, so a second end, such as the input
// closing after the view was released, is ignored even if it arrives from inside done_.
void WindowHost::finish(End why) {
  if (finished_) return;
  finished_ = true;
  if (done_) done_(why);
}

void WindowHost::handle(const base::Json& json) {
  // A message that does not decode is dropped without an answer, and the channel stays open.
  const auto message = protocol::decode_to_host(json);
  if (!message) return;
  GtkWindow* w = window_->window();
  if (const auto* op = std::get_if<protocol::WindowOp>(&*message)) {
    switch (op->kind) {
      case protocol::WindowOp::Kind::show: gtk_widget_show(GTK_WIDGET(w)); break;
      case protocol::WindowOp::Kind::hide: gtk_widget_hide(GTK_WIDGET(w)); break;
      case protocol::WindowOp::Kind::unminimize: window_->unminimize(); break;
      case protocol::WindowOp::Kind::minimize: window_->minimize(); break;
      case protocol::WindowOp::Kind::focus: gtk_window_present(w); break;
    }
  } else if (const auto* event = std::get_if<protocol::PageEvent>(&*message)) {
    window_->run_page_script(page_event_script_from_text(event->name, event->detail));
  } else if (const auto* answer = std::get_if<protocol::CommandAnswer>(&*message)) {
    // An unknown id is ignored. The entry leaves the map before the reply runs, so a repeated
    // answer finds nothing and the reply may itself issue new commands.
    const auto it = replies_.find(answer->id);
    if (it == replies_.end()) return;
    auto reply = std::move(it->second);
    replies_.erase(it);
    if (answer->value) {
      reply(*answer->value);
    } else {
      reply(base::fail(answer->error));
    }
  } else if (const auto* evaluate = std::get_if<protocol::Evaluate>(&*message); evaluate && options_.test_eval) {
    // The callback below is a plain C function pointer and cannot capture, so the host and id
    // travel in this heap object. The callback deletes it on both of its paths.
    struct Call {
      WindowHost* host;
      std::int64_t id;
    };
    const std::int64_t id = evaluate->id;
    WebKitWebView* view = window_->view();
    // Without a page the evaluation is still answered, so the asker is not left waiting.
    if (view == nullptr) {
      channel_->send(protocol::encode(protocol::Evaluated{id, false, "no page"}));
      return;
    }
    // The script is the body of an async function: it hands back a value with `return`, and a
    // returned promise is awaited first. The length -1 means the text is null-terminated.
    webkit_web_view_call_async_javascript_function(
        view, evaluate->script.c_str(), -1, nullptr, nullptr, nullptr, evaluations_,
        +[](GObject* object, GAsyncResult* result, gpointer data) {
          auto* call = static_cast<Call*>(data);
          GError* error = nullptr;
          auto value = GObjectRef<JSCValue>::adopt(
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error));
          // Must come before any use of call->host: the cancellable is cancelled in the
          // destructor, so that pointer is dangling here.
          if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {  // the host has gone
            g_error_free(error);
            delete call;
            return;
          }
          std::string text = error != nullptr ? error->message : "";
          // Only strings are passed on. `return "2"` gives ok with "2", while `return 2` gives ok
          // with an empty text.
          if (value.get() != nullptr && jsc_value_is_string(value.get())) {
            gchar* s = jsc_value_to_string(value.get());
            text = s;
            g_free(s);
          }
          call->host->channel_->send(protocol::encode(protocol::Evaluated{call->id, error == nullptr, text}));
          if (error != nullptr) g_error_free(error);
          delete call;
        },
        new Call{this, id});
  }
}

namespace {

// Decodes the embedded PNGs into one list of sizes for GTK to choose from. A size that is missing
// or does not decode is left out, and with none at all the default icon stays untouched.
void set_default_window_icon() {
  GList* list = nullptr;
  for (const char* name : {"teskaron-32.png", "teskaron-64.png", "teskaron-128.png", "teskaron-256.png"}) {
    auto png = find_icon(name);
    if (!png) continue;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader == nullptr) continue;
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png->data()), png->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      // The loader owns the pixbuf, so the list takes its own reference before the loader is
      // released.
      if (GdkPixbuf* p = gdk_pixbuf_loader_get_pixbuf(loader)) list = g_list_append(list, g_object_ref(p));
    } else {
      // GdkPixbuf wants a loader closed before its last reference goes, even after a failed write.
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
  }
  // GTK keeps its own references to the icons, so the list and ours are freed right after.
  if (list != nullptr) gtk_window_set_default_icon_list(list);
  g_list_free_full(list, g_object_unref);
}

// Moves descriptor `fd` out of the standard range (close-on-exec), so that nothing this
// process starts (the engine's own processes, the browser) inherits the program's pipes,
// and nothing a library prints to standard output gets into the channel.
base::UniqueFd keep_private(int fd) { return base::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3)); }

}  // namespace

// Exit status: 2 for a bad argument or missing channel, 1 when the display cannot be opened, 0
// after a normal run.
int window_host_main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  base::install_log_sink_from_env();
  WindowHostOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    // As the last argument, without a number, the option falls through to the unknown-argument
    // branch. Text that is not a number reads as 0 and gets the default delay below.
    if (a == "--release-after-ms" && i + 1 < argc) {
      options.window.release_view_after = std::chrono::milliseconds(std::atoll(argv[++i]));
    } else if (a == "--test-eval") {
      options.test_eval = true;
    } else {
      std::fprintf(stderr, "teskaron-window: unknown argument %s (this program is started by teskaron)\n", argv[i]);
      return 2;
    }
  }
  // Without a release delay this process would never end while hidden.
  if (options.window.release_view_after <= std::chrono::milliseconds::zero()) {
    options.window.release_view_after = std::chrono::seconds(30);
  }
  // Both copies must exist before descriptors 0 and 1 are replaced below, or the pipes would be
  // lost.
  base::UniqueFd input = keep_private(0);
  base::UniqueFd output = keep_private(1);
  if (!input.valid() || !output.valid()) {
    std::fprintf(stderr, "teskaron-window: no channel to the program\n");
    return 2;
  }
  // From here descriptor 0 reads as empty and 1 leads to standard error, so both numbers stay
  // occupied and stray prints end up in the log output.
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, 0);
    ::close(null);
  }
  ::dup2(2, 1);

  // The program name has to be set before GTK starts, since GDK derives the window class from it.
  prepare_engine_environment();
  g_set_prgname("teskaron");
  g_set_application_name("Teskaron");
  if (!gtk_init_check(nullptr, nullptr)) {
    base::log_warn(kLogTarget, "teskaron runner: the window's process could not open the display");
    return 1;
  }
  set_default_window_icon();
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  {
    // The callback only quits the loop. The host is destroyed at the end of this block, outside
    // its own callbacks and while the loop still exists.
    WindowHost host(options, std::move(input), std::move(output),
                    [loop](WindowHost::End) { g_main_loop_quit(loop); });
    g_main_loop_run(loop);
  }
  g_main_loop_unref(loop);
  return 0;
}

}  // namespace app_lib::gtk_shell
