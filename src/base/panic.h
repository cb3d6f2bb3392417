// An unrecoverable error that ends the thread meeting it (for example a poisoned
// lock). It is the only exception that may leave a module: every thread's entry
// function runs its body through `run_thread_body`, which catches it, logs it and lets
// the thread end.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace app_lib::base {

class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& what) : std::runtime_error(what) {}
};

// Runs `body`; a Panic or any other exception escaping it is logged as a warning under
// `target` and swallowed, so that the thread ends instead of the process.
void run_thread_body(std::string_view target, const std::function<void()>& body);

}  // namespace app_lib::base
