// The environment variables the engine reads once, at its start, that this program sets
// when the user's environment has not chosen them (see engine_environment.cpp). The
// program sets them for itself (GTK reads one of them) and its window host inherits them;
// the programs the window starts for the user (the browser) get the environment without
// them.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace app_lib::gtk_shell {

// Name and value, in the order to set them. `lookup` reads the current environment (getenv).
std::vector<std::pair<std::string, std::string>> engine_environment(
    const std::function<const char*(const char*)>& lookup);
// Sets engine_environment's variables in this process. Call before GTK or any thread of
// the program starts (make_gtk_shell and the window host do; the window tests do before
// gtk_init).
void prepare_engine_environment();
// The names this process's side set (not the user's own), for the programs the window
// starts for the user (the browser), which get the environment without them. Main thread.
const std::vector<std::string>& engine_variables_set();
// Counts the names in `names` (comma-separated) as set by this program: the window host
// is told which of the variables it inherits the program set. Before prepare_engine_environment.
void adopt_engine_variables(std::string_view names);

}  // namespace app_lib::gtk_shell
