// Stand-in client library modules for the loader's tests, one source built several ways:
// one of another table version, one without the entry point, and one that needs a
// function nothing provides (so the dynamic loader refuses it). None links libcurl.
#include "base/service_settings.h"
#include "http/curl_module.h"

#if defined(STAND_IN_UNRESOLVED)
extern "C" int teskaron_stand_in_nowhere();
#endif

namespace {

CURLcode global_init(long) {
#if defined(STAND_IN_UNRESOLVED)
  return teskaron_stand_in_nowhere() == 0 ? CURLE_OK : CURLE_FAILED_INIT;
#else
  return CURLE_OK;
#endif
}

const app_lib::http::CurlModule kModule{
    .abi = app_lib::http::kCurlModuleAbi + 1,
    .version = app_lib::base::kVersion,
    .global_init = &global_init,
};

}  // namespace

#if !defined(STAND_IN_NO_ENTRY)
extern "C" const app_lib::http::CurlModule* teskaron_curl_module() { return &kModule; }
#else
extern "C" const app_lib::http::CurlModule* teskaron_other_name() { return &kModule; }
#endif
