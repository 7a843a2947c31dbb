// libcurl, loaded when the first HTTP or RTSP transfer starts rather than with the program:
// libcurl and what it links (GnuTLS and p11-kit, Kerberos, LDAP and SASL, SSH, HTTP/2, IDN,
// RTMP) are megabytes that a program making no such request would map, relocate and initialise
// for nothing. The functions the program calls are defined here under libcurl's own names and
// hand each call to the library, loaded privately on first use; when it cannot be loaded they
// answer as libcurl does when it cannot start (no handle, CURLE_FAILED_INIT), and the reason is
// logged once.
#include "on_demand_library.h"

#include <curl/curl.h>

#include <cstdarg>

namespace {

// The functions handed to the library, written as a list macro so that one list can be expanded in
// several ways. A forwarder added below needs its name here too, as it refers to the function by a
// matching k_ name.
#define VKX_CURL_FUNCTIONS(X)                                                                      \
  X(curl_global_init)                                                                              \
  X(curl_easy_init)                                                                                \
  X(curl_easy_setopt)                                                                              \
  X(curl_easy_perform)                                                                             \
  X(curl_easy_cleanup)                                                                             \
  X(curl_easy_reset)                                                                               \
  X(curl_easy_getinfo)                                                                             \
  X(curl_easy_strerror)                                                                            \
  X(curl_multi_init)                                                                               \
  X(curl_multi_cleanup)                                                                            \
  X(curl_multi_setopt)                                                                             \
  X(curl_multi_add_handle)                                                                         \
  X(curl_multi_remove_handle)                                                                      \
  X(curl_multi_perform)                                                                            \
  X(curl_multi_poll)                                                                               \
  X(curl_multi_wakeup)                                                                             \
  X(curl_multi_timeout)                                                                            \
  X(curl_multi_info_read)                                                                          \
  X(curl_multi_strerror)                                                                           \
  X(curl_slist_append)                                                                             \
  X(curl_slist_free_all)

VKX_ON_DEMAND_LIBRARY(Curl, "libcurl.so.4", VKX_CURL_FUNCTIONS)

using AnyFunction = void (*)();

// A setting's one argument passed on with the type its number gives it (long, pointer,
// function pointer, file offset or blob).
template <typename Setter, typename Handle, typename Option>
auto PassSetting(Setter set, Handle handle, Option option, va_list arguments) {
  // libcurl numbers its settings in ranges of 10000 by argument type, and multi settings follow
  // the same scheme. CURLOPT_TIMEOUT (13) is read as a long, CURLOPT_URL (10002) as a pointer and
  // CURLOPT_WRITEFUNCTION (20011) as a function pointer. The tests must run in rising order, since
  // each checks only the upper bound of its range.
  const long kind = static_cast<long>(option);
  if (kind < CURLOPTTYPE_OBJECTPOINT) {
    // The value is read as a long, so callers must pass one, such as 1L and not 1; reading an int
    // this way is undefined.
    return set(handle, option, va_arg(arguments, long));
  }
  if (kind < CURLOPTTYPE_FUNCTIONPOINT) {
    return set(handle, option, va_arg(arguments, void*));
  }
  if (kind < CURLOPTTYPE_OFF_T) {
    return set(handle, option, va_arg(arguments, AnyFunction));
  }
  if (kind < CURLOPTTYPE_BLOB) {
    // curl_off_t can be wider than long on some platforms, so this range cannot share the first
    // branch.
    return set(handle, option, va_arg(arguments, curl_off_t));
  }
  return set(handle, option, va_arg(arguments, void*));
}

} // namespace

extern "C" {

// The decltype takes the function's type from the declaration in curl.h, so the call through the
// pointer is checked against the real signature. It is not evaluated, so naming this same function
// there does not call it. The other forwarders use the same pattern.
CURLcode curl_global_init(long flags) {
  return Curl().Pass<decltype(&::curl_global_init)>(k_curl_global_init, CURLE_FAILED_INIT, flags);
}

// Null is also libcurl's own answer when it cannot make a handle, so the usual null test covers a
// failed load.
CURL* curl_easy_init() {
  return Curl().Pass<decltype(&::curl_easy_init)>(k_curl_easy_init, nullptr);
}

// A variadic call cannot be handed on as it stands, so the single argument is taken out and passed
// again with its proper type by PassSetting.
CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (!Curl().Loaded()) {
    return CURLE_FAILED_INIT;
  }
  va_list arguments;
  va_start(arguments, option);
  // PassSetting reads from the list, which leaves it indeterminate here; the only thing still
  // allowed is va_end.
  const CURLcode result = PassSetting(Curl().Get<decltype(&::curl_easy_setopt)>(k_curl_easy_setopt),
                                      handle, option, arguments);
  va_end(arguments);
  return result;
}

// A caller that treats any code other than CURLE_OK as a failed transfer needs no special case for
// a library that did not load.
CURLcode curl_easy_perform(CURL* handle) {
  return Curl().Pass<decltype(&::curl_easy_perform)>(k_curl_easy_perform, CURLE_FAILED_INIT,
                                                     handle);
}

// There is no result to give back. Without the library curl_easy_init returns null, so no handle
// exists that would need freeing.
void curl_easy_cleanup(CURL* handle) {
  Curl().PassVoid<decltype(&::curl_easy_cleanup)>(k_curl_easy_cleanup, handle);
}

void curl_easy_reset(CURL* handle) {
  Curl().PassVoid<decltype(&::curl_easy_reset)>(k_curl_easy_reset, handle);
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  va_list arguments;
  va_start(arguments, info);
  // Every libcurl info query takes a pointer to where the answer goes, so one void pointer serves
  // them all and no choice by number is needed, unlike in curl_easy_setopt.
  void* where = va_arg(arguments, void*);
  va_end(arguments);
  return Curl().Pass<decltype(&::curl_easy_getinfo)>(k_curl_easy_getinfo, CURLE_FAILED_INIT, handle,
                                                     info, where);
}

// The fallback is a string literal and the same for every code. As with libcurl's own texts, the
// caller must not free it.
const char* curl_easy_strerror(CURLcode code) {
  return Curl().Pass<decltype(&::curl_easy_strerror)>(k_curl_easy_strerror,
                                                      "libcurl could not be loaded", code);
}

CURLM* curl_multi_init() {
  return Curl().Pass<decltype(&::curl_multi_init)>(k_curl_multi_init, nullptr);
}

// The multi functions return CURLM_BAD_HANDLE when there is no library, since multi codes have no
// counterpart to CURLE_FAILED_INIT. It fits, because curl_multi_init then returned null.
CURLMcode curl_multi_cleanup(CURLM* multi) {
  return Curl().Pass<decltype(&::curl_multi_cleanup)>(k_curl_multi_cleanup, CURLM_BAD_HANDLE,
                                                      multi);
}

// Works as curl_easy_setopt does; PassSetting is a template so that it can take either option
// type.
CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  if (!Curl().Loaded()) {
    return CURLM_BAD_HANDLE;
  }
  va_list arguments;
  va_start(arguments, option);
  const CURLMcode result = PassSetting(
      Curl().Get<decltype(&::curl_multi_setopt)>(k_curl_multi_setopt), multi, option, arguments);
  va_end(arguments);
  return result;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  return Curl().Pass<decltype(&::curl_multi_add_handle)>(k_curl_multi_add_handle, CURLM_BAD_HANDLE,
                                                         multi, handle);
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  return Curl().Pass<decltype(&::curl_multi_remove_handle)>(k_curl_multi_remove_handle,
                                                            CURLM_BAD_HANDLE, multi, handle);
}

// `running` is filled in by the library, so the result must be checked before the count is used to
// decide whether transfers remain.
CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return Curl().Pass<decltype(&::curl_multi_perform)>(k_curl_multi_perform, CURLM_BAD_HANDLE, multi,
                                                      running);
}

// The fallback code comes back without any wait, so a loop that ignores the result and relies on
// the timeout for its pace would spin.
CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra[], unsigned int count,
                          int timeoutMs, int* ready) {
  return Curl().Pass<decltype(&::curl_multi_poll)>(k_curl_multi_poll, CURLM_BAD_HANDLE, multi,
                                                   extra, count, timeoutMs, ready);
}

// Meant for use from another thread while one is blocked in curl_multi_poll on the same handle.
CURLMcode curl_multi_wakeup(CURLM* multi) {
  return Curl().Pass<decltype(&::curl_multi_wakeup)>(k_curl_multi_wakeup, CURLM_BAD_HANDLE, multi);
}

// The time is meaningful only when the result is CURLM_OK.
CURLMcode curl_multi_timeout(CURLM* multi, long* milliseconds) {
  return Curl().Pass<decltype(&::curl_multi_timeout)>(k_curl_multi_timeout, CURLM_BAD_HANDLE, multi,
                                                      milliseconds);
}

// Null also means that no message is waiting, so a loop draining the queue simply ends when the
// library is absent.
CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  return Curl().Pass<decltype(&::curl_multi_info_read)>(k_curl_multi_info_read, nullptr, multi,
                                                        queued);
}

const char* curl_multi_strerror(CURLMcode code) {
  return Curl().Pass<decltype(&::curl_multi_strerror)>(k_curl_multi_strerror,
                                                       "libcurl could not be loaded", code);
}

// Null means failure, and libcurl then leaves the old list as it was. Callers should keep the old
// pointer until they have tested the result, or they lose the list.
struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  return Curl().Pass<decltype(&::curl_slist_append)>(k_curl_slist_append, nullptr, list, text);
}

void curl_slist_free_all(struct curl_slist* list) {
  Curl().PassVoid<decltype(&::curl_slist_free_all)>(k_curl_slist_free_all, list);
}

} // extern "C"
