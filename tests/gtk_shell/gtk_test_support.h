// Helpers for the tests of the GTK shell: pumping the main loop until a condition holds,
// and running script in the window's page. Main thread only.
#pragma once

#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>

#include "app_ui/shell.h"

namespace app_lib::testing {

// Iterates the GTK main context until `condition` holds or `limit` has passed.
bool pump_until(const std::function<bool()>& condition, std::chrono::milliseconds limit = std::chrono::seconds(60));
// Iterates the main context for about `duration`.
void pump_for(std::chrono::milliseconds duration);

struct JsOutcome {
  bool ok = false;     // the script's promise resolved
  std::string value;   // resolved: the value as compact JSON; rejected: the rejection
                       // value when it is a string, else "THROWN: " and its text
};

// Runs the body of an async function in the page's main world and waits for it.
JsOutcome run_js(WebKitWebView* view, const std::string& body);

// A shell environment inside the tests' temporary HOME.
app_ui::ShellEnvironment test_environment();

}  // namespace app_lib::testing
