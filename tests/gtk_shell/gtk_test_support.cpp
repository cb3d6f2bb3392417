/*
 * Lets a test written in straight-line code wait for work that finishes asynchronously on the GTK
 * main loop. The script and snapshot helpers start a WebKit call, spin the loop through pump_until
 * and turn what the callback stored into a plain result struct. The process helpers read /proc
 * afresh on each call and keep nothing. StandInTrayHost owns a bus daemon and a connection to it,
 * which must be torn down in that class's order. InProcessWindowHosts gives the shell a launcher
 * whose hosts live in this process, with shared slots deciding when each one counts as ended.
 */
#include "gtk_test_support.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/json.h"

namespace app_lib::testing {

// The condition is tested before the clock, so one that already holds returns true without
// dispatching anything, even with a zero limit. Both are looked at only between iterations: a
// handler that blocks holds up the deadline too.
bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Nothing to dispatch: look again shortly, so the deadline is seen.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(5000);
  }
  return true;
}

void pump_for(std::chrono::milliseconds duration) {
  const auto until = std::chrono::steady_clock::now() + duration;
  // The limit lies a second past `until`, so it is normally the condition that ends the wait.
  pump_until([&] { return std::chrono::steady_clock::now() >= until; }, duration + std::chrono::seconds(1));
}

Snapshot save_snapshot(WebKitWebView* view, const std::filesystem::path& png) {
  struct Pending {
    bool done = false;
    cairo_surface_t* surface = nullptr;
  } pending;
  GCancellable* cancel = g_cancellable_new();
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, cancel,
      +[](GObject* o, GAsyncResult* res, gpointer data) {
        auto* p = static_cast<Pending*>(data);
        // No GError is asked for: failure and cancellation both show up as a null surface.
        p->surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(o), res, nullptr);
        p->done = true;
      },
      &pending);
  // The callback refers to `pending`: one that takes too long is cancelled, and its
  // callback is still waited for.
  if (!pump_until([&] { return pending.done; })) g_cancellable_cancel(cancel);
  while (!pending.done) g_main_context_iteration(nullptr, TRUE);
  g_object_unref(cancel);
  Snapshot out;
  // A null surface gives the default Snapshot: neither taken nor saved, width 0. A picture that
  // cannot be written still has taken set and its width filled in.
  if (pending.surface == nullptr) return out;
  out.taken = true;
  out.saved = cairo_surface_write_to_png(pending.surface, png.c_str()) == CAIRO_STATUS_SUCCESS;
  out.width = cairo_image_surface_get_width(pending.surface);
  cairo_surface_destroy(pending.surface);
  return out;
}

namespace {

// Makes every outcome a JSON string. `return 1 + 1` gives {"ok":2}, `throw 'x'` gives
// {"error":"x"} and `throw new Error('x')` gives {"error":"THROWN: Error: x"}. An undefined result
// becomes null because JSON.stringify would drop the key. The closing text follows the body on the
// same line, so a body must not end in a // comment.
std::string wrapped_script(const std::string& body) {
  return "try { const v = await (async () => { " + body +
      " })(); return JSON.stringify({ok: v === undefined ? null : v}); } catch (e) { return JSON.stringify("
      "{error: typeof e === 'string' ? e : 'THROWN: ' + String(e)}); }";
}

// A resolved value stays JSON, so a string keeps its quotes: {"ok":"a"} gives "a" with them. A
// rejection string is handed back bare, so {"error":"a"} gives just a.
JsOutcome outcome_of(const std::string& text) {
  auto parsed = base::parse_json(text);
  if (!parsed.ok() || !parsed->is_object()) return {false, "THROWN: unreadable " + text};
  if (parsed->contains("error")) {
    const auto& e = (*parsed)["error"];
    return {false, e.is_string() ? e.get<std::string>() : e.dump()};
  }
  return {true, base::to_compact((*parsed)["ok"])};
}

}  // namespace

JsOutcome run_js_in_host(gtk_shell::GtkShell& shell, const std::string& body) {
  struct State {
    bool done = false;
    bool ok = false;
    std::string text;
  };
  // Shared with the callback, because a timeout returns from here while the callback may still be
  // pending.
  auto state = std::make_shared<State>();
  shell.evaluate_in_page(wrapped_script(body), [state](bool ok, std::string value) {
    state->done = true;
    state->ok = ok;
    state->text = std::move(value);
  });
  if (!pump_until([&] { return state->done; }, std::chrono::seconds(30))) return {false, "THROWN: timed out"};
  // This is the evaluation itself failing. A script that throws is caught by its wrapper and
  // arrives with ok set, for outcome_of to sort out.
  if (!state->ok) return {false, "THROWN: " + state->text};
  return outcome_of(state->text);
}

JsOutcome run_js(WebKitWebView* view, const std::string& body) {
  const std::string script = wrapped_script(body);
  struct State {
    bool done = false;
    std::string text;
  } state;
  webkit_web_view_call_async_javascript_function(
      view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      +[](GObject* object, GAsyncResult* result, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(object), result, &error);
        // No value means the failure lay outside the wrapper's try, for instance a syntax error in
        // the body. It is given the wrapper's error shape so that it also goes through outcome_of.
        if (value == nullptr) {
          s->text = std::string("{\"error\":\"THROWN: ") + (error ? error->message : "?") + "\"}";
          if (error) g_error_free(error);
        } else {
          gchar* t = jsc_value_to_string(value);
          s->text = t;
          g_free(t);
          g_object_unref(value);
        }
        s->done = true;
      },
      &state);
  if (!pump_until([&] { return state.done; })) return {false, "THROWN: timed out"};
  return outcome_of(state.text);
}

// Works in two passes, since /proc lists processes in no useful order: first a table of every
// process with its parent, then a walk up the parents for each live one.
std::vector<std::pair<pid_t, std::string>> live_descendants() {
  namespace fs = std::filesystem;
  struct Proc {
    pid_t parent = 0;
    bool live = false;
    std::string program;
  };
  std::map<pid_t, Proc> all;
  std::error_code ec;
  // The error_code forms do not throw; an error ends the scan with the entries gathered so far.
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses, so read after
    // its last ')'. A process gone meanwhile leaves an empty file or none.
    std::ifstream stat_file(it->path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    // For "42 (a) b) S 7 ..." the text after the last ')' is " S 7 ...", giving state S and parent
    // 7.
    std::istringstream rest(stat.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    if (!(rest >> state >> parent)) continue;
    std::ifstream cmdline_file(it->path() / "cmdline");
    std::string program;
    // Arguments in cmdline are separated by null bytes, so this reads only the first, the program.
    // An empty cmdline leaves the name empty.
    std::getline(cmdline_file, program, '\0');
    // Ended processes stay in the table, marked as not live, so that a chain of parents through
    // one can still be followed.
    all[static_cast<pid_t>(std::stol(name))] =
        Proc{parent, state != 'Z' && state != 'X', fs::path(program).filename().string()};
  }
  std::vector<std::pair<pid_t, std::string>> out;
  const pid_t self = ::getpid();
  for (const auto& [pid, proc] : all) {
    if (!proc.live) continue;
    // Up the parents to this process (bounded: the table is a snapshot, not a tree).
    pid_t p = proc.parent;
    // With this process as 100, a process whose parent is 110, itself a child of 100, moves p from
    // 110 to 100 and is listed. The walk gives up at pid 1 or below, at a parent missing from the
    // table, or after 64 steps.
    for (int depth = 0; depth < 64 && p > 1 && p != self; ++depth) {
      const auto found = all.find(p);
      if (found == all.end()) break;
      p = found->second.parent;
    }
    if (p == self) out.emplace_back(pid, proc.program);
  }
  return out;
}

std::vector<pid_t> web_content_processes() {
  std::vector<pid_t> out;
  for (const auto& [pid, program] : live_descendants()) {
    if (program == "WebKitWebProcess") out.push_back(pid);
  }
  return out;
}

bool process_running(pid_t pid) {
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  // A pid that does not exist has no stat file, so the text is empty and the search for ')' fails
  // here.
  if (close == std::string::npos) return false;
  std::istringstream rest(stat.substr(close + 1));
  char state = 0;
  return (rest >> state) && state != 'Z' && state != 'X';
}

base::OrderedJson fake_daemon_status() {
  base::OrderedJson status;
  status["running"] = true;
  status["port"] = 8791;
  status["device_name"] = "작업용 노트북";
  status["install_id"] = "6a1f";
  return status;
}

app_ui::ShellEnvironment test_environment() {
  app_ui::ShellEnvironment env;
  // HOME must be set: a std::string cannot be built from the null that getenv would return.
  const std::string home = std::getenv("HOME");
  env.home = home;
  env.app_config_dir = std::filesystem::path(home) / ".config" / "app.teskaron.desktop";
  env.autostart = app_ui::AutostartLocation::for_platform(home, std::filesystem::path(home) / ".config",
                                                          "/usr/bin/teskaron");
  return env;
}

// Starts the daemon, connects to it, then claims the watcher's name. A step that fails records
// error_ and returns, leaving the members in a state the destructor can clean up.
StandInTrayHost::StandInTrayHost(const std::filesystem::path& dir) {
  const std::string socket = (dir / "session-bus").string();
  address_ = "unix:path=" + socket;
  const std::string address_arg = "--address=" + address_;
  // With --nofork the spawned pid stays the daemon's own, which the destructor needs to signal and
  // reap it.
  const char* argv[] = {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--nosyslog",
                        address_arg.c_str(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const int spawned = ::posix_spawnp(&daemon_, "dbus-daemon", &fa, nullptr, const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (spawned != 0) {
    // After a failed spawn the pid is unspecified, so it is put back to the value the destructor
    // skips.
    daemon_ = -1;
    error_ = "dbus-daemon could not be started";
    return;
  }
  // The socket appears once the daemon listens.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (connection_ == nullptr) {
    GError* error = nullptr;
    // A connection of its own, not GLib's shared session bus. The message bus flag makes GDBus
    // send the Hello call that a bus demands before other calls.
    connection_ = g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection_ != nullptr) break;
    const std::string text = error != nullptr ? error->message : "no error text";
    if (error != nullptr) g_error_free(error);
    if (std::chrono::steady_clock::now() > deadline) {
      error_ = "the private bus did not answer: " + text;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  GError* error = nullptr;
  GVariant* answer = g_dbus_connection_call_sync(
      connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* DO_NOT_QUEUE */), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
  if (answer == nullptr) {
    error_ = std::string("the watcher name could not be requested: ") + (error != nullptr ? error->message : "");
    if (error != nullptr) g_error_free(error);
    return;
  }
  guint32 result = 0;
  g_variant_get(answer, "(u)", &result);
  g_variant_unref(answer);
  // Any reply but 1 means another connection owns the name; a 3, for example, says it already
  // exists.
  if (result != 1 /* PRIMARY_OWNER */) error_ = "the watcher name is not ours: " + std::to_string(result);
}

StandInTrayHost::~StandInTrayHost() {
  // A shell in this process may hold the session bus connection; GLib ends the process
  // when that connection is closed from the other side, which ending the bus would do.
  if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    g_object_unref(bus);
  }
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
  // The check matters: kill with -1 would signal every process this one may signal. Waiting
  // afterwards leaves no zombie behind.
  if (daemon_ > 0) {
    ::kill(daemon_, SIGTERM);
    ::waitpid(daemon_, nullptr, 0);
  }
}

struct InProcessWindowHosts::State {
  // One per started host, shared with its process handle. An empty `host` is what stands for an
  // ended process.
  struct Slot {
    std::unique_ptr<gtk_shell::WindowHost> host;
  };
  std::function<void(const std::string&)> open_external;
  std::shared_ptr<Slot> current;
  int started = 0;
};

namespace {

class InProcessHostProcess final : public gtk_shell::WindowHostProcess {
 public:
  explicit InProcessHostProcess(std::shared_ptr<InProcessWindowHosts::State::Slot> slot) : slot_(std::move(slot)) {}
  std::optional<base::ExitStatus> try_wait() override {
    if (slot_->host) return std::nullopt;
    return base::ExitStatus::from_wait_status(0);
  }
  // Destroys the host at once, so the time allowed is not needed. Wait status 0 reads as a normal
  // exit with code 0.
  base::ExitStatus stop(std::chrono::milliseconds) override {
    slot_->host.reset();
    return base::ExitStatus::from_wait_status(0);
  }

 private:
  std::shared_ptr<InProcessWindowHosts::State::Slot> slot_;
};

}  // namespace

InProcessWindowHosts::InProcessWindowHosts(std::function<void(const std::string&)> open_external)
    : state_(std::make_shared<State>()) {
  state_->open_external = std::move(open_external);
}

InProcessWindowHosts::~InProcessWindowHosts() {
  // Only the host is dropped: the launcher and process handles may still hold the slot, and
  // try_wait then reports an exit.
  if (state_->current) state_->current->host.reset();
}

gtk_shell::WindowHostLauncher InProcessWindowHosts::launcher() {
  // The launcher shares the state, so it stays usable after the object that made it is gone. A
  // pipe that cannot be made returns before `current` or `started` changes.
  return [state = state_](const gtk_shell::WindowHostOptions& options) -> base::Result<gtk_shell::StartedWindowHost> {
    auto to_host = base::make_pipe();
    if (!to_host) return base::fail(to_host.error());
    auto from_host = base::make_pipe();
    if (!from_host) return base::fail(from_host.error());
    auto slot = std::make_shared<State::Slot>();
    gtk_shell::WindowHostOptions o = options;
    o.open_external = state->open_external;
    // Done: destroyed from the loop, as the process would end after its loop.
    slot->host = std::make_unique<gtk_shell::WindowHost>(
        std::move(o), std::move(to_host->read_end), std::move(from_host->write_end),
        [weak = std::weak_ptr<State::Slot>(slot)](gtk_shell::WindowHost::End) {
          // Deferred so the host is not destroyed inside its own callback. The weak pointer keeps
          // the slot from owning itself through its host; if the slot is gone by then, the lock
          // fails and nothing happens. The last function frees the heap copy when the source is
          // removed.
          g_idle_add_full(
              G_PRIORITY_DEFAULT,
              +[](gpointer data) -> gboolean {
                if (auto s = static_cast<std::weak_ptr<State::Slot>*>(data)->lock()) s->host.reset();
                return G_SOURCE_REMOVE;
              },
              new std::weak_ptr<State::Slot>(weak),
              +[](gpointer data) { delete static_cast<std::weak_ptr<State::Slot>*>(data); });
        });
    // Replaces the previous slot, which lives on for as long as its process handle does.
    state->current = slot;
    ++state->started;
    gtk_shell::StartedWindowHost started;
    started.to_host = std::move(to_host->write_end);
    started.from_host = std::move(from_host->read_end);
    started.process = std::make_unique<InProcessHostProcess>(slot);
    return started;
  };
}

gtk_shell::MainWindow* InProcessWindowHosts::window() const {
  // Null before the first launch and again once the host has been destroyed, so callers should
  // fetch it anew after pumping the loop.
  return state_->current && state_->current->host ? state_->current->host->window() : nullptr;
}

WebKitWebView* InProcessWindowHosts::view() const {
  auto* w = window();
  return w != nullptr ? w->view() : nullptr;
}

int InProcessWindowHosts::started() const { return state_->started; }

}  // namespace app_lib::testing
