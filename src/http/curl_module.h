// The HTTP client library (libcurl) as a loadable module. The program does not link
// libcurl and its thirty-odd libraries (TLS, Kerberos, LDAP, ...), which a headless start
// would otherwise map before it listens: the first transfer opens the module
// (teskaron-curl.so, looked for as base/program_module.h says), which links libcurl and
// hands out, through one C entry point, this table of plain functions.
//
// libcurl's option setters and information getters are variadic; a variadic function must
// not be called through a pointer of another type. Each setter here takes one argument
// type, and inside the module calls the real function with the exact type libcurl reads
// for that option (a callback is converted back to its own function type there). The
// program includes <curl/curl.h> for its types and constants only.
//
// Thread contract: the entry point may be called from any thread; the table's functions
// as libcurl's own.
#pragma once

#include <curl/curl.h>

namespace app_lib::http {

// The module's file name and its entry point: `extern "C" const CurlModule* <name>()`.
inline constexpr const char* kCurlModuleFile = "teskaron-curl.so";
inline constexpr const char* kCurlModuleEntry = "teskaron_curl_module";

// Raised whenever this table changes; a module of another build is refused.
inline constexpr int kCurlModuleAbi = 1;

// Any callback, as passed to a `*_func` setter: the module converts it back to the
// function type the option takes (an option that takes none is refused).
using CurlFunction = void (*)();

struct CurlModule {
  int abi = 0;               // kCurlModuleAbi of the module's build
  const char* version = "";  // base::kVersion of the module's build

  CURLcode (*global_init)(long flags) = nullptr;

  // Easy handles.
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL* easy) = nullptr;
  void (*easy_reset)(CURL* easy) = nullptr;
  CURLcode (*easy_perform)(CURL* easy) = nullptr;
  CURLcode (*easy_pause)(CURL* easy, int bitmask) = nullptr;
  const char* (*easy_strerror)(CURLcode code) = nullptr;
  CURLcode (*easy_setopt_long)(CURL* easy, CURLoption option, long value) = nullptr;
  CURLcode (*easy_setopt_off)(CURL* easy, CURLoption option, curl_off_t value) = nullptr;
  // Strings, data pointers, lists, share and other handles: passed on as the type the
  // option takes.
  CURLcode (*easy_setopt_ptr)(CURL* easy, CURLoption option, void* value) = nullptr;
  CURLcode (*easy_setopt_func)(CURL* easy, CURLoption option, CurlFunction value) = nullptr;
  CURLcode (*easy_getinfo_long)(CURL* easy, CURLINFO info, long* out) = nullptr;
  CURLcode (*easy_getinfo_off)(CURL* easy, CURLINFO info, curl_off_t* out) = nullptr;
  CURLcode (*easy_getinfo_double)(CURL* easy, CURLINFO info, double* out) = nullptr;
  CURLcode (*easy_getinfo_string)(CURL* easy, CURLINFO info, char** out) = nullptr;  // also CURLINFO_PRIVATE
  CURLcode (*easy_getinfo_slist)(CURL* easy, CURLINFO info, curl_slist** out) = nullptr;
  CURLcode (*easy_getinfo_socket)(CURL* easy, CURLINFO info, curl_socket_t* out) = nullptr;

  // String lists.
  curl_slist* (*slist_append)(curl_slist* list, const char* text) = nullptr;
  void (*slist_free_all)(curl_slist* list) = nullptr;

  // Share handles.
  CURLSH* (*share_init)() = nullptr;
  CURLSHcode (*share_cleanup)(CURLSH* share) = nullptr;
  CURLSHcode (*share_setopt_int)(CURLSH* share, CURLSHoption option, int value) = nullptr;  // SHARE, UNSHARE
  CURLSHcode (*share_setopt_ptr)(CURLSH* share, CURLSHoption option, void* value) = nullptr;
  CURLSHcode (*share_setopt_func)(CURLSH* share, CURLSHoption option, CurlFunction value) = nullptr;
  const char* (*share_strerror)(CURLSHcode code) = nullptr;

  // Multi handles, including the socket interface for an event loop.
  CURLM* (*multi_init)() = nullptr;
  CURLMcode (*multi_cleanup)(CURLM* multi) = nullptr;
  CURLMcode (*multi_add_handle)(CURLM* multi, CURL* easy) = nullptr;
  CURLMcode (*multi_remove_handle)(CURLM* multi, CURL* easy) = nullptr;
  CURLMcode (*multi_perform)(CURLM* multi, int* running) = nullptr;
  CURLMcode (*multi_poll)(CURLM* multi, curl_waitfd* extra, unsigned int extra_count, int timeout_ms,
                          int* ready) = nullptr;
  CURLMcode (*multi_wakeup)(CURLM* multi) = nullptr;
  CURLMcode (*multi_timeout)(CURLM* multi, long* timeout_ms) = nullptr;
  CURLMcode (*multi_socket_action)(CURLM* multi, curl_socket_t socket, int events, int* running) = nullptr;
  CURLMcode (*multi_assign)(CURLM* multi, curl_socket_t socket, void* data) = nullptr;
  CURLMsg* (*multi_info_read)(CURLM* multi, int* queued) = nullptr;
  CURLMcode (*multi_setopt_long)(CURLM* multi, CURLMoption option, long value) = nullptr;
  CURLMcode (*multi_setopt_off)(CURLM* multi, CURLMoption option, curl_off_t value) = nullptr;
  CURLMcode (*multi_setopt_ptr)(CURLM* multi, CURLMoption option, void* value) = nullptr;
  CURLMcode (*multi_setopt_func)(CURLM* multi, CURLMoption option, CurlFunction value) = nullptr;
  const char* (*multi_strerror)(CURLMcode code) = nullptr;
};

using CurlModuleEntry = const CurlModule* (*)();

}  // namespace app_lib::http
