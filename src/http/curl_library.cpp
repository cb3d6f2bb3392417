/*
 * Opens the module that carries libcurl and publishes its function table to the whole process.
 * load() does the opening and the global initialisation under one once_flag, leaving either the
 * table pointer or an error text in a shared record. api() only reads that pointer, so load() has
 * to succeed first.
 */
#include "http/curl_library.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

#include "base/log.h"
#include "base/panic.h"
#include "base/program_module.h"
#include "base/service_settings.h"
#include "http/server.h"

namespace app_lib::http {

namespace {

struct Loaded {
  std::atomic<const CurlModule*> module{nullptr};
  std::string error;  // written once, before `module` could be read as set
};

Loaded& loaded() {
  static Loaded* l = new Loaded();  // never destroyed: transfers may run during exit
  return *l;
}

std::once_flag& load_once() {
  static std::once_flag once;
  return once;
}

}  // namespace

base::Result<const CurlModule*> open_curl_module(const std::vector<std::filesystem::path>& candidates) {
  auto opened = base::open_program_module(candidates, kCurlModuleFile, kCurlModuleEntry);
  if (!opened) return opened.failure();
  const CurlModule* module = reinterpret_cast<CurlModuleEntry>(opened->entry)();
  // Both the table number and the version string must match: the abi vouches for the layout, the
  // version for the build, so a module with the right abi but another version is still refused.
  if (!module || module->abi != kCurlModuleAbi || !module->version ||
      std::strcmp(module->version, base::kVersion) != 0) {
    return base::fail(opened->path + ": built for another version of the program (" +
                      (module && module->version ? module->version : "unknown") + ", this is " + base::kVersion +
                      ")");
  }
  return module;
}

namespace libcurl {

base::Result<const CurlModule*> load() {
  // A failure is stored rather than thrown, so the once_flag counts as used and later calls return
  // the same error without another attempt.
  std::call_once(load_once(), [] {
    auto& l = loaded();
    auto module = open_curl_module(base::program_module_paths(kCurlModuleFile));
    if (!module) {
      l.error = module.error();
    } else if (const CURLcode code = (*module)->global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      // Thread-safe since libcurl 7.84, so it may run here, after other threads exist.
      l.error = std::string("libcurl could not be initialised: ") + (*module)->easy_strerror(code);
    } else {
      // Stored only after global_init succeeded; the release pairs with the acquire in api(),
      // which does not pass through call_once.
      l.module.store(*module, std::memory_order_release);
      return;
    }
    base::log_warn(kLogTarget, "teskaron daemon: the HTTP client library could not be loaded, so nothing can be "
                               "sent to the cloud: " + l.error);
  });
  const auto& l = loaded();
  const CurlModule* module = l.module.load(std::memory_order_acquire);
  if (module == nullptr) return base::fail("HTTP client library not loaded: " + l.error);
  return module;
}

const CurlModule& api() {
  const CurlModule* module = loaded().module.load(std::memory_order_acquire);
  if (module == nullptr) throw base::Panic("the HTTP client library was used before it was loaded");
  return *module;
}

}  // namespace libcurl

}  // namespace app_lib::http
