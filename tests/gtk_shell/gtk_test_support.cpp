#include "gtk_test_support.h"

#include <gtk/gtk.h>

#include <cstdlib>

#include "base/json.h"

namespace app_lib::testing {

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
  pump_until([&] { return std::chrono::steady_clock::now() >= until; }, duration + std::chrono::seconds(1));
}

JsOutcome run_js(WebKitWebView* view, const std::string& body) {
  const std::string script =
      "try { const v = await (async () => { " + body +
      " })(); return JSON.stringify({ok: v === undefined ? null : v}); } catch (e) { return JSON.stringify("
      "{error: typeof e === 'string' ? e : 'THROWN: ' + String(e)}); }";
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
  auto parsed = base::parse_json(state.text);
  if (!parsed.ok() || !parsed->is_object()) return {false, "THROWN: unreadable " + state.text};
  if (parsed->contains("error")) {
    const auto& e = (*parsed)["error"];
    return {false, e.is_string() ? e.get<std::string>() : e.dump()};
  }
  return {true, base::to_compact((*parsed)["ok"])};
}

app_ui::ShellEnvironment test_environment() {
  app_ui::ShellEnvironment env;
  const std::string home = std::getenv("HOME");
  env.home = home;
  env.app_config_dir = std::filesystem::path(home) / ".config" / "app.teskaron.desktop";
  env.autostart = app_ui::AutostartLocation::for_platform(home, std::filesystem::path(home) / ".config",
                                                          "/usr/bin/teskaron");
  return env;
}

}  // namespace app_lib::testing
