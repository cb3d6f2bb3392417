// libcurl as the program reaches it: through the module that carries it (curl_module.h),
// opened on first use. `libcurl::load()` opens it once for the process and runs libcurl's
// global initialisation; a module that is missing or does not fit this program is an
// error that each transfer reports (and one warning record), never a crash.
//
// The functions below have libcurl's names without the "curl_" prefix and its arguments,
// so `curl_easy_setopt(h, CURLOPT_URL, url)` reads `libcurl::easy_setopt(h, CURLOPT_URL,
// url)`. Each passes its argument on as the type the option takes. They may be called
// only after load() has succeeded (a transfer checks it first); before that, a call is a
// programming error and panics.
//
// Thread contract: load() from any thread; the others as libcurl's own functions.
#pragma once

#include <curl/curl.h>

#include <filesystem>
#include <type_traits>
#include <vector>

#include "base/result.h"
#include "http/curl_module.h"

namespace app_lib::http {

// Opens the first of `candidates` that exists and checks that its table is this build's.
// Not cached and no initialisation: libcurl::load() does both. The error names the file and
// why (missing, not loadable, no entry point, another build).
base::Result<const CurlModule*> open_curl_module(const std::vector<std::filesystem::path>& candidates);

}  // namespace app_lib::http

namespace app_lib::http::libcurl {

// Opens the module and initialises libcurl, once; later calls give the same answer.
base::Result<const CurlModule*> load();

// The loaded table. Panics when load() has not succeeded.
const CurlModule& api();

namespace detail {

template <class T>
inline constexpr bool is_function_pointer_v =
    std::is_pointer_v<T> && std::is_function_v<std::remove_pointer_t<T>>;

// Option numbers carry the type of their argument (curl.h, CURLOPTTYPE_*).
inline bool takes_off_t(long option) { return option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB; }

template <class T>
void* as_data_pointer(T value) {
  return const_cast<void*>(static_cast<const void*>(value));
}

}  // namespace detail

inline CURL* easy_init() { return api().easy_init(); }
inline void easy_cleanup(CURL* easy) { api().easy_cleanup(easy); }
inline void easy_reset(CURL* easy) { api().easy_reset(easy); }
inline CURLcode easy_perform(CURL* easy) { return api().easy_perform(easy); }
inline CURLcode easy_pause(CURL* easy, int bitmask) { return api().easy_pause(easy, bitmask); }
inline const char* easy_strerror(CURLcode code) { return api().easy_strerror(code); }

template <class T>
CURLcode easy_setopt(CURL* easy, CURLoption option, T value) {
  if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    if (detail::takes_off_t(option)) return api().easy_setopt_off(easy, option, static_cast<curl_off_t>(value));
    return api().easy_setopt_long(easy, option, static_cast<long>(value));
  } else if constexpr (detail::is_function_pointer_v<T>) {
    return api().easy_setopt_func(easy, option, reinterpret_cast<CurlFunction>(value));
  } else if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>) {
    if constexpr (std::is_null_pointer_v<T>) {
      if (option >= CURLOPTTYPE_FUNCTIONPOINT && option < CURLOPTTYPE_OFF_T)
        return api().easy_setopt_func(easy, option, nullptr);
      return api().easy_setopt_ptr(easy, option, nullptr);
    } else {
      return api().easy_setopt_ptr(easy, option, detail::as_data_pointer(value));
    }
  } else {
    static_assert(std::is_pointer_v<T>, "easy_setopt takes an integer, a pointer or a callback");
  }
}

template <class T>
CURLcode easy_getinfo(CURL* easy, CURLINFO info, T* out) {
  if constexpr (std::is_same_v<T, long>) {
    // curl_off_t is long on LP64 systems: the information says which one it is.
    if constexpr (std::is_same_v<curl_off_t, long>) {
      if ((info & CURLINFO_TYPEMASK) == CURLINFO_OFF_T) return api().easy_getinfo_off(easy, info, out);
    }
    return api().easy_getinfo_long(easy, info, out);
  } else if constexpr (std::is_same_v<T, curl_off_t>) {
    return api().easy_getinfo_off(easy, info, out);
  } else if constexpr (std::is_same_v<T, double>) {
    return api().easy_getinfo_double(easy, info, out);
  } else if constexpr (std::is_same_v<T, curl_slist*>) {
    return api().easy_getinfo_slist(easy, info, out);
  } else if constexpr (std::is_same_v<T, char*> || std::is_same_v<T, const char*> || std::is_same_v<T, void*>) {
    // A string, or the private pointer (which libcurl hands out as a char*).
    char* value = nullptr;
    const CURLcode code = api().easy_getinfo_string(easy, info, &value);
    *out = static_cast<T>(static_cast<void*>(value));
    return code;
  } else {
    static_assert(std::is_same_v<T, curl_socket_t>, "easy_getinfo takes long, curl_off_t, double, a pointer or a socket");
    return api().easy_getinfo_socket(easy, info, out);
  }
}

inline curl_slist* slist_append(curl_slist* list, const char* text) { return api().slist_append(list, text); }
inline void slist_free_all(curl_slist* list) { api().slist_free_all(list); }

inline CURLSH* share_init() { return api().share_init(); }
inline CURLSHcode share_cleanup(CURLSH* share) { return api().share_cleanup(share); }
inline const char* share_strerror(CURLSHcode code) { return api().share_strerror(code); }

template <class T>
CURLSHcode share_setopt(CURLSH* share, CURLSHoption option, T value) {
  if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    return api().share_setopt_int(share, option, static_cast<int>(value));
  } else if constexpr (detail::is_function_pointer_v<T>) {
    return api().share_setopt_func(share, option, reinterpret_cast<CurlFunction>(value));
  } else {
    static_assert(std::is_pointer_v<T>, "share_setopt takes an integer, a pointer or a callback");
    return api().share_setopt_ptr(share, option, detail::as_data_pointer(value));
  }
}

inline CURLM* multi_init() { return api().multi_init(); }
inline CURLMcode multi_cleanup(CURLM* multi) { return api().multi_cleanup(multi); }
inline CURLMcode multi_add_handle(CURLM* multi, CURL* easy) { return api().multi_add_handle(multi, easy); }
inline CURLMcode multi_remove_handle(CURLM* multi, CURL* easy) { return api().multi_remove_handle(multi, easy); }
inline CURLMcode multi_perform(CURLM* multi, int* running) { return api().multi_perform(multi, running); }
inline CURLMcode multi_poll(CURLM* multi, curl_waitfd* extra, unsigned int extra_count, int timeout_ms, int* ready) {
  return api().multi_poll(multi, extra, extra_count, timeout_ms, ready);
}
inline CURLMcode multi_wakeup(CURLM* multi) { return api().multi_wakeup(multi); }
inline CURLMcode multi_timeout(CURLM* multi, long* timeout_ms) { return api().multi_timeout(multi, timeout_ms); }
inline CURLMcode multi_socket_action(CURLM* multi, curl_socket_t socket, int events, int* running) {
  return api().multi_socket_action(multi, socket, events, running);
}
inline CURLMcode multi_assign(CURLM* multi, curl_socket_t socket, void* data) {
  return api().multi_assign(multi, socket, data);
}
inline CURLMsg* multi_info_read(CURLM* multi, int* queued) { return api().multi_info_read(multi, queued); }
inline const char* multi_strerror(CURLMcode code) { return api().multi_strerror(code); }

template <class T>
CURLMcode multi_setopt(CURLM* multi, CURLMoption option, T value) {
  if constexpr (std::is_integral_v<T> || std::is_enum_v<T>) {
    if (detail::takes_off_t(option)) return api().multi_setopt_off(multi, option, static_cast<curl_off_t>(value));
    return api().multi_setopt_long(multi, option, static_cast<long>(value));
  } else if constexpr (detail::is_function_pointer_v<T>) {
    return api().multi_setopt_func(multi, option, reinterpret_cast<CurlFunction>(value));
  } else {
    static_assert(std::is_pointer_v<T>, "multi_setopt takes an integer, a pointer or a callback");
    return api().multi_setopt_ptr(multi, option, detail::as_data_pointer(value));
  }
}

}  // namespace app_lib::http::libcurl
