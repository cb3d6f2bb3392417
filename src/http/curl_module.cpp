// The module that carries libcurl (see curl_module.h): the one place that calls libcurl's
// functions. Every variadic call passes the exact type libcurl reads for the option.
#include "http/curl_module.h"

#include <cstdio>

#include "base/service_settings.h"

namespace {

using app_lib::http::CurlFunction;

// Undoes the cast made by the caller's setter wrapper. A function pointer cast to another function
// type and back keeps its value, but it may be called only through its real type, so each case
// must name exactly the callback type of its option. A null pointer stays null.
template <class Callback>
Callback as(CurlFunction f) {
  return reinterpret_cast<Callback>(f);
}

// The long parameter matters: libcurl fetches a long from the variable arguments, and an int
// passed there directly would have the wrong size on LP64 systems.
CURLcode easy_setopt_long(CURL* easy, CURLoption option, long value) {
  return curl_easy_setopt(easy, option, value);
}

// curl_off_t is 64 bits wide even where long has 32, so large sizes need this separate path.
CURLcode easy_setopt_off(CURL* easy, CURLoption option, curl_off_t value) {
  return curl_easy_setopt(easy, option, value);
}

// Sorts pointer options by what libcurl reads. Lists, handles and streams are cast back to their
// own type; the remaining options in the object pointer range go through as void*. Null passes
// through each of these paths as a null of the type concerned.
CURLcode easy_setopt_ptr(CURL* easy, CURLoption option, void* value) {
  switch (option) {
    // Options that take a list.
    case CURLOPT_HTTPHEADER:
    case CURLOPT_PROXYHEADER:
    case CURLOPT_QUOTE:
    case CURLOPT_POSTQUOTE:
    case CURLOPT_PREQUOTE:
    case CURLOPT_TELNETOPTIONS:
    case CURLOPT_HTTP200ALIASES:
    case CURLOPT_MAIL_RCPT:
    case CURLOPT_RESOLVE:
    case CURLOPT_CONNECT_TO:
      return curl_easy_setopt(easy, option, static_cast<curl_slist*>(value));
    // Options that take another handle or a stream.
    case CURLOPT_SHARE:
      // Naming the constant instead of passing `option` lets the compile-time type checks of
      // curl.h, which need a constant option, look at the argument.
      return curl_easy_setopt(easy, CURLOPT_SHARE, static_cast<CURLSH*>(value));
    case CURLOPT_CURLU:
      return curl_easy_setopt(easy, CURLOPT_CURLU, static_cast<CURLU*>(value));
    case CURLOPT_MIMEPOST:
      return curl_easy_setopt(easy, CURLOPT_MIMEPOST, static_cast<curl_mime*>(value));
    case CURLOPT_STREAM_DEPENDS:
    case CURLOPT_STREAM_DEPENDS_E:
      return curl_easy_setopt(easy, option, static_cast<CURL*>(value));
    case CURLOPT_STDERR:
      return curl_easy_setopt(easy, CURLOPT_STDERR, static_cast<FILE*>(value));
    default:
      break;
  }
  // Option numbers are grouped by argument type in steps of 10000, and only 10000 to 19999 holds
  // object pointers. CURLOPT_URL (10002) passes, while CURLOPT_TIMEOUT (13) and
  // CURLOPT_WRITEFUNCTION (20011) are refused before libcurl could read the pointer as something
  // else.
  if (option < CURLOPTTYPE_OBJECTPOINT || option >= CURLOPTTYPE_FUNCTIONPOINT) return CURLE_BAD_FUNCTION_ARGUMENT;
  // Data pointers are read as void*; strings as char*, which a void* may stand for.
  return curl_easy_setopt(easy, option, value);
}

// Callback types cannot be derived from the option's number, so each supported option has its own
// case; a new one needs a case here before the program can set it. A null callback is passed on
// too, which puts the option back to libcurl's default.
CURLcode easy_setopt_func(CURL* easy, CURLoption option, CurlFunction f) {
  switch (option) {
    case CURLOPT_WRITEFUNCTION:
      return curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, as<curl_write_callback>(f));
    case CURLOPT_HEADERFUNCTION:
      return curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, as<curl_write_callback>(f));
    case CURLOPT_INTERLEAVEFUNCTION:
      return curl_easy_setopt(easy, CURLOPT_INTERLEAVEFUNCTION, as<curl_write_callback>(f));
    case CURLOPT_READFUNCTION:
      return curl_easy_setopt(easy, CURLOPT_READFUNCTION, as<curl_read_callback>(f));
    case CURLOPT_SEEKFUNCTION:
      return curl_easy_setopt(easy, CURLOPT_SEEKFUNCTION, as<curl_seek_callback>(f));
    case CURLOPT_XFERINFOFUNCTION:
      return curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, as<curl_xferinfo_callback>(f));
    case CURLOPT_DEBUGFUNCTION:
      return curl_easy_setopt(easy, CURLOPT_DEBUGFUNCTION, as<curl_debug_callback>(f));
    case CURLOPT_SSL_CTX_FUNCTION:
      return curl_easy_setopt(easy, CURLOPT_SSL_CTX_FUNCTION, as<curl_ssl_ctx_callback>(f));
    case CURLOPT_SOCKOPTFUNCTION:
      return curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, as<curl_sockopt_callback>(f));
    case CURLOPT_OPENSOCKETFUNCTION:
      return curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, as<curl_opensocket_callback>(f));
    case CURLOPT_CLOSESOCKETFUNCTION:
      return curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, as<curl_closesocket_callback>(f));
    case CURLOPT_PREREQFUNCTION:
      return curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, as<curl_prereq_callback>(f));
    case CURLOPT_RESOLVER_START_FUNCTION:
      return curl_easy_setopt(easy, CURLOPT_RESOLVER_START_FUNCTION, as<curl_resolver_start_callback>(f));
    case CURLOPT_TRAILERFUNCTION:
      return curl_easy_setopt(easy, CURLOPT_TRAILERFUNCTION, as<curl_trailer_callback>(f));
    default:
      // An option this table does not know the callback type of.
      return CURLE_UNKNOWN_OPTION;
  }
}

// libcurl writes through the pointer the kind of value the information has.
CURLcode easy_getinfo_long(CURL* easy, CURLINFO info, long* out) { return curl_easy_getinfo(easy, info, out); }
// The out type has to be curl_off_t: libcurl writes 64 bits through it, more than a 32-bit long
// could hold.
CURLcode easy_getinfo_off(CURL* easy, CURLINFO info, curl_off_t* out) { return curl_easy_getinfo(easy, info, out); }
CURLcode easy_getinfo_double(CURL* easy, CURLINFO info, double* out) { return curl_easy_getinfo(easy, info, out); }
// The string stays owned by libcurl, so the caller must not free it and should copy it if it has
// to outlive the handle.
CURLcode easy_getinfo_string(CURL* easy, CURLINFO info, char** out) { return curl_easy_getinfo(easy, info, out); }
CURLcode easy_getinfo_slist(CURL* easy, CURLINFO info, curl_slist** out) { return curl_easy_getinfo(easy, info, out); }
// A socket is an int on POSIX systems; writing it through a long pointer would fill only part of
// the variable.
CURLcode easy_getinfo_socket(CURL* easy, CURLINFO info, curl_socket_t* out) {
  return curl_easy_getinfo(easy, info, out);
}

// Share options are numbered without type ranges, so the three share setters name the options they
// accept. The value is the curl_lock_data to share or stop sharing, which travels as an int.
CURLSHcode share_setopt_int(CURLSH* share, CURLSHoption option, int value) {
  if (option != CURLSHOPT_SHARE && option != CURLSHOPT_UNSHARE) return CURLSHE_BAD_OPTION;
  return curl_share_setopt(share, option, value);
}

// This pointer is handed back to the lock and unlock callbacks as their last argument.
CURLSHcode share_setopt_ptr(CURLSH* share, CURLSHoption option, void* value) {
  if (option != CURLSHOPT_USERDATA) return CURLSHE_BAD_OPTION;
  return curl_share_setopt(share, CURLSHOPT_USERDATA, value);
}

// The lock and unlock callbacks differ in their parameters (only the lock one receives an access
// mode), so the two cases must not share a cast.
CURLSHcode share_setopt_func(CURLSH* share, CURLSHoption option, CurlFunction f) {
  switch (option) {
    case CURLSHOPT_LOCKFUNC:
      return curl_share_setopt(share, CURLSHOPT_LOCKFUNC, as<curl_lock_function>(f));
    case CURLSHOPT_UNLOCKFUNC:
      return curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, as<curl_unlock_function>(f));
    default:
      return CURLSHE_BAD_OPTION;
  }
}

// Numbers below 10000 take a long: CURLMOPT_MAXCONNECTS (6) passes, CURLMOPT_SOCKETDATA (10002) is
// refused.
CURLMcode multi_setopt_long(CURLM* multi, CURLMoption option, long value) {
  if (option >= CURLOPTTYPE_OBJECTPOINT) return CURLM_UNKNOWN_OPTION;
  return curl_multi_setopt(multi, option, value);
}

CURLMcode multi_setopt_off(CURLM* multi, CURLMoption option, curl_off_t value) {
  // As a number: no member of the enumeration reaches the upper bound, so a compiler may
  // take that check for one that is always false.
  const long number = option;
  // Accepts 30000 to 39999, for example CURLMOPT_CONTENT_LENGTH_PENALTY_SIZE (30009).
  if (number < CURLOPTTYPE_OFF_T || number >= CURLOPTTYPE_BLOB) return CURLM_UNKNOWN_OPTION;
  return curl_multi_setopt(multi, option, value);
}

// Accepts only the user pointers that go with the three callbacks of multi_setopt_func. An
// explicit list is used because other options in the same number range take arrays of strings
// instead.
CURLMcode multi_setopt_ptr(CURLM* multi, CURLMoption option, void* value) {
  switch (option) {
    case CURLMOPT_SOCKETDATA:
    case CURLMOPT_TIMERDATA:
    case CURLMOPT_PUSHDATA:
      return curl_multi_setopt(multi, option, value);
    default:
      return CURLM_UNKNOWN_OPTION;
  }
}

// Each callback here has its data pointer set separately through multi_setopt_ptr. Null removes
// the callback.
CURLMcode multi_setopt_func(CURLM* multi, CURLMoption option, CurlFunction f) {
  switch (option) {
    case CURLMOPT_SOCKETFUNCTION:
      return curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, as<curl_socket_callback>(f));
    case CURLMOPT_TIMERFUNCTION:
      return curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, as<curl_multi_timer_callback>(f));
    case CURLMOPT_PUSHFUNCTION:
      return curl_multi_setopt(multi, CURLMOPT_PUSHFUNCTION, as<curl_push_callback>(f));
    default:
      return CURLM_UNKNOWN_OPTION;
  }
}

// Functions with fixed parameters are entered directly; the variadic ones go through the typed
// wrappers above. Designated initialisers must keep the order of the struct's members. A member
// left out would compile and stay null, and the program's wrappers call through the table without
// testing for that, so a new member needs its line here as well as a raised kCurlModuleAbi.
const app_lib::http::CurlModule kModule{
    .abi = app_lib::http::kCurlModuleAbi,
    .version = app_lib::base::kVersion,
    .global_init = &curl_global_init,
    .easy_init = &curl_easy_init,
    .easy_cleanup = &curl_easy_cleanup,
    .easy_reset = &curl_easy_reset,
    .easy_perform = &curl_easy_perform,
    .easy_pause = &curl_easy_pause,
    .easy_strerror = &curl_easy_strerror,
    .easy_setopt_long = &easy_setopt_long,
    .easy_setopt_off = &easy_setopt_off,
    .easy_setopt_ptr = &easy_setopt_ptr,
    .easy_setopt_func = &easy_setopt_func,
    .easy_getinfo_long = &easy_getinfo_long,
    .easy_getinfo_off = &easy_getinfo_off,
    .easy_getinfo_double = &easy_getinfo_double,
    .easy_getinfo_string = &easy_getinfo_string,
    .easy_getinfo_slist = &easy_getinfo_slist,
    .easy_getinfo_socket = &easy_getinfo_socket,
    .slist_append = &curl_slist_append,
    .slist_free_all = &curl_slist_free_all,
    .share_init = &curl_share_init,
    .share_cleanup = &curl_share_cleanup,
    .share_setopt_int = &share_setopt_int,
    .share_setopt_ptr = &share_setopt_ptr,
    .share_setopt_func = &share_setopt_func,
    .share_strerror = &curl_share_strerror,
    .multi_init = &curl_multi_init,
    .multi_cleanup = &curl_multi_cleanup,
    .multi_add_handle = &curl_multi_add_handle,
    .multi_remove_handle = &curl_multi_remove_handle,
    .multi_perform = &curl_multi_perform,
    .multi_poll = &curl_multi_poll,
    .multi_wakeup = &curl_multi_wakeup,
    .multi_timeout = &curl_multi_timeout,
    .multi_socket_action = &curl_multi_socket_action,
    .multi_assign = &curl_multi_assign,
    .multi_info_read = &curl_multi_info_read,
    .multi_setopt_long = &multi_setopt_long,
    .multi_setopt_off = &multi_setopt_off,
    .multi_setopt_ptr = &multi_setopt_ptr,
    .multi_setopt_func = &multi_setopt_func,
    .multi_strerror = &curl_multi_strerror,
};

}  // namespace

// C linkage keeps the symbol name unmangled, so that it equals kCurlModuleEntry, and default
// visibility exports it even when the module is built with hidden symbols. The table is static and
// belongs to the module: the caller must not free it, and the pointer is good only while the
// module stays mapped. Nothing is initialised here; libcurl::load() calls global_init through the
// table afterwards.
extern "C" __attribute__((visibility("default"))) const app_lib::http::CurlModule* teskaron_curl_module() {
  return &kModule;
}
