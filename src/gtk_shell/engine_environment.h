// The environment variables the engine reads once, at its start, that this program sets
// when the user's environment has not chosen them (see engine_environment.cpp). Each
// process sets them for itself (the program: GTK reads one of them; its window host: the
// engine). No child either starts gets them: the window host sets them again for itself,
// and the agent programs, tools and browser the program starts for the user get the user's
// environment.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace app_lib::gtk_shell {

// Name and value, in the order to set them. `lookup` reads the current environment (getenv).
std::vector<std::pair<std::string, std::string>> engine_environment(
    const std::function<const char*(const char*)>& lookup);
// Sets engine_environment's variables in this process and withholds those it set (not the
// user's own) from its children (base::withhold_from_children; the browser, started through
// GIO, goes without them too). Call before GTK or any thread of the program starts
// (make_gtk_shell and the window host do; the window tests do before gtk_init).
void prepare_engine_environment();

}  // namespace app_lib::gtk_shell
