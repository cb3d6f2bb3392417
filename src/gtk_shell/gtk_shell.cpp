#include "gtk_shell/gtk_shell.h"

#include <glib-unix.h>
#include <unistd.h>
#include <gtk/gtk.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>

#include "base/log.h"
#include "base/service_settings.h"
#include "gtk_shell/bridge.h"
#include "gtk_shell/web_assets.h"

namespace app_lib::gtk_shell {

namespace {


constexpr const char* kTrayIconName = "teskaron";

base::Status no_window(std::string_view label) {
  return base::fail("창이 없습니다: " + std::string(label));
}

GdkPixbuf* pixbuf_from_png(const std::string& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return nullptr;
  GdkPixbuf* out = nullptr;
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    out = gdk_pixbuf_loader_get_pixbuf(loader);
    if (out != nullptr) g_object_ref(out);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  return out;
}

// The application's default window icon, from the embedded PNGs.
void set_default_window_icon() {
  GList* list = nullptr;
  for (const char* name : {"teskaron-32.png", "teskaron-128.png", "teskaron-256.png"}) {
    if (auto png = find_icon(name)) {
      if (GdkPixbuf* p = pixbuf_from_png(*png)) list = g_list_append(list, p);
    }
  }
  if (list != nullptr) gtk_window_set_default_icon_list(list);
  g_list_free_full(list, g_object_unref);
}

// Writes the tray image where the indicator host can read it; returns the folder.
std::string write_tray_icon(const std::string& wanted) {
  namespace fs = std::filesystem;
  fs::path dir = wanted.empty() ? fs::path(g_get_user_runtime_dir()) / base::kBundleIdentifier / "icons" : fs::path(wanted);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (auto png = find_icon("teskaron-128.png")) {
    const fs::path file = dir / (std::string(kTrayIconName) + ".png");
    const fs::path tmp = dir / (std::string(kTrayIconName) + ".png.tmp");
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out.write(png->data(), static_cast<std::streamsize>(png->size()));
    }
    fs::rename(tmp, file, ec);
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

constexpr const char* kMemoryMonitorSwitch = "WEBKIT_DISABLE_MEMORY_PRESSURE_MONITOR";
constexpr const char* kDmabufRendererSwitch = "WEBKIT_DISABLE_DMABUF_RENDERER";
constexpr const char* kRenderDeviceFile = "WEBKIT_WEB_RENDER_DEVICE_FILE";
constexpr const char* kGdkGl = "GDK_GL";
// The first DRM render node's usual name. Only recorded by the engine while its DMA-BUF
// renderer is off (no buffer is made on it then), so it need not exist.
constexpr const char* kFirstRenderNode = "/dev/dri/renderD128";

}  // namespace

std::vector<std::pair<std::string, std::string>> engine_environment(
    const std::function<const char*(const char*)>& lookup) {
  std::vector<std::pair<std::string, std::string>> out;
  // WebKit's UI process starts, with its first web context, a thread that polls the
  // system's memory use for as long as the process lives (every 1 to 5 s, reading
  // /proc/meminfo and the cgroup files a byte per read), also while the window is hidden
  // and has no page; there is no call that stops it. It only serves to tell web processes
  // of pressure, and this program has at most one small page, which it lets go of
  // altogether when hidden. So it is switched off, with the web and network processes' own
  // pressure handlers that the same switch governs, unless the user's environment already
  // chose.
  if (lookup(kMemoryMonitorSwitch) == nullptr) out.emplace_back(kMemoryMonitorSwitch, "1");
  // With its DMA-BUF renderer the engine opens an EGL display in this process to show the
  // web process's frames, which loads the graphics driver (with Mesa's software renderer,
  // LLVM) into it; those pages stay after the page is let go of, for the life of the
  // program. Without it the web process sends its frames as shared-memory bitmaps that
  // GTK draws with cairo. The engine also opens that EGL display to find the render node
  // it hands the web process, unless the node is named: naming one keeps the driver out of
  // this process entirely (with the DMA-BUF renderer off the web process makes no buffers
  // on it). A user who chose either variable keeps both as they are.
  if (lookup(kDmabufRendererSwitch) == nullptr && lookup(kRenderDeviceFile) == nullptr) {
    out.emplace_back(kDmabufRendererSwitch, "1");
    out.emplace_back(kRenderDeviceFile, kFirstRenderNode);
    // Then nothing in this process draws with OpenGL. GTK would still load the driver as
    // it opens an X display whose GL visuals no GTK program has recorded yet (the first
    // one of a session, which this program often is when it starts at login), only to
    // choose its visuals; with GL off it chooses them without. Left to the user's choice,
    // and left alone whenever the user steers the engine's renderer.
    if (lookup(kGdkGl) == nullptr) out.emplace_back(kGdkGl, "disable");
  }
  return out;
}

namespace {
std::vector<std::string>& variables_set() {
  static std::vector<std::string> names;
  return names;
}
}  // namespace

// Set before GTK or any thread of the program starts, as the engine reads them once.
void prepare_engine_environment() {
  for (const auto& [name, value] : engine_environment([](const char* n) { return g_getenv(n); })) {
    if (g_setenv(name.c_str(), value.c_str(), FALSE)) variables_set().push_back(name);
  }
}

const std::vector<std::string>& engine_variables_set() { return variables_set(); }

bool display_available() {
  const char* x = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  return (x != nullptr && *x != '\0') || (w != nullptr && *w != '\0');
}

base::Result<std::unique_ptr<app_ui::Shell>> make_gtk_shell(const app_ui::ShellEnvironment& environment,
                                                           std::function<void()> request_restart) {
  if (!display_available()) return base::fail("no display (DISPLAY and WAYLAND_DISPLAY are unset)");
  prepare_engine_environment();
  g_set_prgname("teskaron");
  g_set_application_name("Teskaron");
  if (!gtk_init_check(nullptr, nullptr)) return base::fail("GTK could not open the display");
  GtkShellOptions options;
  options.request_restart = std::move(request_restart);
  return std::unique_ptr<app_ui::Shell>(std::make_unique<GtkShell>(environment, std::move(options)));
}

GtkShell::GtkShell(app_ui::ShellEnvironment environment, GtkShellOptions options)
    : environment_(std::move(environment)),
      options_(std::move(options)),
      autostart_(environment_.autostart),
      main_thread_(std::this_thread::get_id()) {
  loop_ = g_main_loop_new(nullptr, FALSE);
  set_default_window_icon();
}

GtkShell::~GtkShell() {
  pool_.shutdown();
  // Replies still waiting answer the page with an error as they go.
  replies_.clear();
  tray_.reset();
  window_.reset();
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(mutex_);
    dropped.swap(posted_);
    if (drain_source_ != 0) g_source_remove(drain_source_);
    drain_source_ = 0;
    loop_ended_ = true;
  }
  dropped.clear();
  // Run what GTK has left (the window's destruction), so nothing refers to us afterwards;
  // bounded, as a source that is always ready would never let this end.
  for (int i = 0; i < 1000 && g_main_context_iteration(nullptr, FALSE); ++i) {
  }
  g_main_loop_unref(loop_);
}

base::Result<int> GtkShell::run(app_ui::ShellHandlers handlers) {
  handlers_ = std::move(handlers);
  main_thread_ = std::this_thread::get_id();

  MainWindowHandlers wh;
  // Names with a dot are the shell's facilities; every other name is the command table's
  // to answer (it refuses names it does not know).
  wh.is_command = [](std::string_view name) { return name.find('.') == std::string_view::npos; };
  wh.run_command = [this](const std::string& name, const base::Json& args, CommandReply reply) {
    if (!handlers_.invoke_command) {
      reply(base::fail("알 수 없는 명령입니다: " + name));
      return;
    }
    const std::uint64_t id = next_reply_++;
    replies_.emplace(id, std::move(reply));
    handlers_.invoke_command(name, args.dump(), [this, id](base::Result<base::OrderedJson> r) {
      answer(id, r.ok() ? base::Result<std::string>(base::to_compact(*r)) : base::Result<std::string>(base::fail(r.error())));
    });
  };
  wh.close_requested = [this] {
    return !handlers_.close_requested || handlers_.close_requested(std::string(kMainWindowLabel));
  };
  wh.exit = [this](int code, bool restart) {
    if (restart) {
      restart_requested_ = true;
      if (options_.request_restart) options_.request_restart();
    }
    exit(code);
  };
  wh.open_external = options_.open_external;
  wh.page_changed = [this](bool open) { page_open_.store(open); };
  window_ = std::make_unique<MainWindow>(options_.window, std::move(wh));

  guint stop_source = 0;
  if (handlers_.stop_fd >= 0) {
    stop_source = g_unix_fd_add(
        handlers_.stop_fd, G_IO_IN,
        +[](gint, GIOCondition, gpointer self) -> gboolean {
          auto* shell = static_cast<GtkShell*>(self);
          if (shell->handlers_.stop_readable) shell->handlers_.stop_readable();
          return G_SOURCE_CONTINUE;
        },
        this);
  }

  if (handlers_.setup) {
    auto status = handlers_.setup();
    if (!status.ok()) {
      if (stop_source != 0) g_source_remove(stop_source);
      return base::fail(status.error());
    }
  }

  bool run_loop = false;
  {
    std::lock_guard lock(mutex_);
    loop_started_ = true;
    run_loop = !exit_requested_;
  }
  if (run_loop) g_main_loop_run(loop_);

  std::deque<std::function<void()>> dropped;
  int code = 0;
  {
    std::lock_guard lock(mutex_);
    loop_ended_ = true;
    dropped.swap(posted_);
    code = exit_code_;
  }
  dropped.clear();
  if (stop_source != 0) g_source_remove(stop_source);
  if (window_) window_->hide();
  return code;
}

void GtkShell::post(std::function<void()> task) {
  std::lock_guard lock(mutex_);
  if (loop_ended_) return;
  posted_.push_back(std::move(task));
  if (drain_source_ == 0) {
    // An idle source always runs in the loop's thread (g_main_context_invoke would run the
    // task right here when the loop happens to be idle).
    drain_source_ = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer self) -> gboolean {
          static_cast<GtkShell*>(self)->drain_posted();
          return G_SOURCE_REMOVE;
        },
        this, nullptr);
  }
}

void GtkShell::drain_posted() {
  std::deque<std::function<void()>> tasks;
  {
    std::lock_guard lock(mutex_);
    tasks.swap(posted_);
    drain_source_ = 0;
  }
  for (auto& t : tasks) {
    if (t) t();
  }
}

void GtkShell::exit(int code) {
  {
    std::lock_guard lock(mutex_);
    if (exit_requested_) return;
    exit_requested_ = true;
    exit_code_ = code;
  }
  g_main_loop_quit(loop_);
}

void GtkShell::answer(std::uint64_t id, base::Result<std::string> result) {
  auto deliver = [this, id, result = std::move(result)]() mutable {
    auto it = replies_.find(id);
    if (it == replies_.end()) return;
    auto reply = std::move(it->second);
    replies_.erase(it);
    reply(std::move(result));
  };
  if (std::this_thread::get_id() == main_thread_) {
    deliver();
  } else {
    post(std::move(deliver));
  }
}

bool GtkShell::has_window(std::string_view label) { return label == kMainWindowLabel && window_ != nullptr; }

base::Status GtkShell::window_call(std::string_view label, void (*op)(GtkWindow*)) {
  if (!has_window(label)) return no_window(label);
  op(window_->window());
  return {};
}

base::Status GtkShell::show_window(std::string_view label) {
  return window_call(label, [](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
}

base::Status GtkShell::hide_window(std::string_view label) {
  return window_call(label, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}

base::Status GtkShell::unminimize_window(std::string_view label) {
  return window_call(label, [](GtkWindow* w) { gtk_window_deiconify(w); });
}

base::Status GtkShell::minimize_window(std::string_view label) {
  return window_call(label, [](GtkWindow* w) { gtk_window_iconify(w); });
}

base::Status GtkShell::focus_window(std::string_view label) {
  return window_call(label, [](GtkWindow* w) { gtk_window_present(w); });
}

void GtkShell::send_page_event(std::string_view name, const base::OrderedJson& detail) {
  // No page, nothing to tell: a page built later reads the state as it opens.
  if (!page_open_.load()) return;
  // The script is made here, on the sender's thread; the main loop only hands it over.
  // Always through the queue, also from the main thread, so events keep the order sent.
  post([this, script = page_event_script(name, detail)] {
    if (window_) window_->run_page_script(script);
  });
}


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
  auto apply = [this, items = std::move(items)] {
    if (tray_) tray_->set_menu(items);
  };
  if (std::this_thread::get_id() == main_thread_) {
    apply();
  } else {
    post(std::move(apply));
  }
  return {};
}

base::Status GtkShell::set_tray_tooltip(std::string_view id, std::string tooltip) {
  if (!has_tray(id)) return base::fail("트레이 아이콘이 없습니다: " + std::string(id));
  auto apply = [this, tooltip = std::move(tooltip)] {
    if (tray_) tray_->set_tooltip(tooltip);
  };
  if (std::this_thread::get_id() == main_thread_) {
    apply();
  } else {
    post(std::move(apply));
  }
  return {};
}

void GtkShell::spawn_blocking(app_ui::BlockingTask task) { pool_.spawn(std::move(task)); }


void restart_process(int argc, char** argv) {
  std::vector<char*> args;
  args.push_back(argv[0]);
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--background" || a.starts_with("teskaron://")) continue;
    args.push_back(argv[i]);
  }
  args.push_back(nullptr);
  ::execv("/proc/self/exe", args.data());
  base::log_warn(kLogTarget, std::string("teskaron runner: restart failed: ") + std::strerror(errno));
}

}  // namespace app_lib::gtk_shell
