// A stand-in for teskaron-window: the window host's side of the channel (window_host.h)
// on a plain GLib main loop, with no window and no web engine, so that the program's side
// of the shell runs under the sanitizers. Standard input and output carry the channel.
//
// show, unminimize, focus: the window counts as shown (visible {true}) and has a page
// (page {open: true}) from the first of them on, and is not minimised. hide: the window
// counts as hidden (visible {false}); minimize: as minimised (minimized {true}). Hidden or
// minimised for --release-after-ms, the host lets go of its page (page {open: false}) and
// ends, as the real one does.
// event: recorded. reply: the answer of one of the commands it sent.
// eval {id, script} (with --test-eval) answers evaluated {id, ok, value} for these
// scripts:
//   "ping"                     value "pong"
//   "commands N NAME"          sends N commands NAME with args {"i": k}; once all are
//                              answered, value: a JSON array of their answers in order,
//                              each the value's JSON text or "error: " + the error
//   "events"                   value: a JSON array of [name, detail text] received so far
//   "close"                    sends close; value "sent"
#include <glib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "gtk_shell/line_channel.h"

namespace {

using app_lib::base::Json;
using app_lib::gtk_shell::LineChannel;

std::string text_of(const Json& m, const char* name) {
  const auto it = m.find(name);
  return it != m.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::int64_t id_of(const Json& m) {
  const auto it = m.find("id");
  return it != m.end() && it->is_number_integer() ? it->get<std::int64_t>() : -1;
}

struct Batch {
  std::int64_t eval_id;
  std::vector<std::string> answers;
  std::size_t left;
};

struct Host {
  GMainLoop* loop = nullptr;
  std::unique_ptr<LineChannel> channel;
  long release_after_ms = 30000;
  bool test_eval = false;
  bool visible = false;
  bool minimized = false;
  bool page = false;
  guint release_source = 0;
  std::int64_t next_id = 1;
  std::vector<std::pair<std::string, std::string>> events;
  // Command id -> its batch and place in it.
  std::map<std::int64_t, std::pair<std::shared_ptr<Batch>, std::size_t>> pending;

  void send(Json m) { channel->send(m); }

  void disarm() {
    if (release_source != 0) g_source_remove(release_source);
    release_source = 0;
  }

  void set_minimized(bool m) {
    if (m == minimized) return;
    minimized = m;
    send(Json{{"type", "minimized"}, {"minimized", m}});
    if (!m) disarm();
    if (m && visible) arm();
  }

  void set_visible(bool v) {
    if (v) {
      set_minimized(false);
      disarm();
    }
    if (v == visible) return;
    visible = v;
    send(Json{{"type", "visible"}, {"visible", v}});
    if (v && !page) {
      page = true;
      send(Json{{"type", "page"}, {"open", true}});
    }
    if (!v) arm();
  }

  void arm() {
    disarm();
    if (release_after_ms > 0) {
      release_source = g_timeout_add(
          static_cast<guint>(release_after_ms),
          +[](gpointer self) -> gboolean {
            auto* host = static_cast<Host*>(self);
            host->release_source = 0;
            host->page = false;
            host->send(Json{{"type", "page"}, {"open", false}});
            g_main_loop_quit(host->loop);
            return G_SOURCE_REMOVE;
          },
          this);
    }
  }

  void evaluated(std::int64_t id, const std::string& value) {
    send(Json{{"type", "evaluated"}, {"id", id}, {"ok", true}, {"value", value}});
  }

  void eval(std::int64_t id, const std::string& script) {
    std::istringstream words(script);
    std::string verb;
    words >> verb;
    if (verb == "ping") {
      evaluated(id, "pong");
    } else if (verb == "commands") {
      std::size_t n = 0;
      std::string name;
      words >> n >> name;
      auto batch = std::make_shared<Batch>(Batch{id, std::vector<std::string>(n), n});
      if (n == 0) evaluated(id, "[]");
      for (std::size_t k = 0; k < n; ++k) {
        const std::int64_t command = next_id++;
        pending.emplace(command, std::make_pair(batch, k));
        send(Json{{"type", "command"},
                  {"id", command},
                  {"name", name},
                  {"args", Json{{"i", k}}.dump()}});
      }
    } else if (verb == "events") {
      Json list = Json::array();
      for (const auto& [name, detail] : events) list.push_back(Json::array({name, detail}));
      evaluated(id, list.dump());
    } else if (verb == "close") {
      send(Json{{"type", "close"}});
      evaluated(id, "sent");
    } else {
      send(Json{{"type", "evaluated"}, {"id", id}, {"ok", false}, {"value", "unknown script"}});
    }
  }

  void handle(const Json& m) {
    const std::string op = text_of(m, "op");
    if (op == "show" || op == "unminimize" || op == "focus") {
      set_visible(true);
    } else if (op == "hide") {
      set_visible(false);
    } else if (op == "minimize") {
      set_minimized(true);
    } else if (op == "event") {
      events.emplace_back(text_of(m, "name"), text_of(m, "detail"));
    } else if (op == "reply") {
      const auto it = pending.find(id_of(m));
      if (it == pending.end()) return;
      auto [batch, place] = it->second;
      pending.erase(it);
      batch->answers[place] = m.contains("error") ? "error: " + text_of(m, "error") : text_of(m, "value");
      if (--batch->left == 0) evaluated(batch->eval_id, Json(batch->answers).dump());
    } else if (op == "eval" && test_eval) {
      eval(id_of(m), text_of(m, "script"));
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  Host host;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--release-after-ms" && i + 1 < argc) {
      host.release_after_ms = std::atol(argv[++i]);
    } else if (a == "--test-eval") {
      host.test_eval = true;
    } else {
      return 2;
    }
  }
  host.loop = g_main_loop_new(nullptr, FALSE);
  host.channel = std::make_unique<LineChannel>(
      app_lib::base::UniqueFd(::dup(0)), app_lib::base::UniqueFd(::dup(1)),
      [&host](const Json& m) { host.handle(m); }, [&host] { g_main_loop_quit(host.loop); });
  g_main_loop_run(host.loop);
  if (host.release_source != 0) g_source_remove(host.release_source);
  host.channel.reset();
  g_main_loop_unref(host.loop);
  return 0;
}
