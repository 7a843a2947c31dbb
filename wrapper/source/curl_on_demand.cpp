// libcurl, loaded when the first HTTP or RTSP transfer starts rather than with the program:
// libcurl and what it links (GnuTLS and p11-kit, Kerberos, LDAP and SASL, SSH, HTTP/2, IDN,
// RTMP) are megabytes that a program making no such request would map, relocate and initialise
// for nothing. The functions the program calls are defined here under libcurl's own names and
// hand each call to the library, loaded privately on first use; when it cannot be loaded they
// answer as libcurl does when it cannot start (no handle, CURLE_FAILED_INIT).
#include <curl/curl.h>
#include <dlfcn.h>

#include <cstdarg>

namespace {

#define VKX_CURL_FUNCTIONS(X)                                                                      \
  X(global_init)                                                                                   \
  X(easy_init)                                                                                     \
  X(easy_setopt)                                                                                   \
  X(easy_perform)                                                                                  \
  X(easy_cleanup)                                                                                  \
  X(easy_reset)                                                                                    \
  X(easy_getinfo)                                                                                  \
  X(easy_strerror)                                                                                 \
  X(multi_init)                                                                                    \
  X(multi_cleanup)                                                                                 \
  X(multi_setopt)                                                                                  \
  X(multi_add_handle)                                                                              \
  X(multi_remove_handle)                                                                           \
  X(multi_perform)                                                                                 \
  X(multi_poll)                                                                                    \
  X(multi_wakeup)                                                                                  \
  X(multi_timeout)                                                                                 \
  X(multi_info_read)                                                                               \
  X(multi_strerror)                                                                                \
  X(slist_append)                                                                                  \
  X(slist_free_all)

struct CurlLibrary {
#define VKX_CURL_MEMBER(name) decltype(&::curl_##name) name = nullptr;
  VKX_CURL_FUNCTIONS(VKX_CURL_MEMBER)
#undef VKX_CURL_MEMBER
  bool loaded = false;
};

// The library's functions, every one or none (thread-safe: loaded once, on first use).
const CurlLibrary& Curl() {
  static const CurlLibrary library = [] {
    CurlLibrary l;
    void* handle = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      return l;
    }
    bool all = true;
#define VKX_CURL_LOOKUP(name)                                                                      \
  l.name = reinterpret_cast<decltype(l.name)>(dlsym(handle, "curl_" #name));                       \
  all = all && l.name != nullptr;
    VKX_CURL_FUNCTIONS(VKX_CURL_LOOKUP)
#undef VKX_CURL_LOOKUP
    if (!all) {
      dlclose(handle);
      return CurlLibrary{};
    }
    l.loaded = true;
    return l;
  }();
  return library;
}

using AnyFunction = void (*)();

// A setting's one argument passed on with the type its number gives it (long, pointer,
// function pointer, file offset or blob).
template <typename Setter, typename Handle, typename Option>
auto PassSetting(Setter set, Handle handle, Option option, va_list arguments) {
  const long kind = static_cast<long>(option);
  if (kind < CURLOPTTYPE_OBJECTPOINT) {
    return set(handle, option, va_arg(arguments, long));
  }
  if (kind < CURLOPTTYPE_FUNCTIONPOINT) {
    return set(handle, option, va_arg(arguments, void*));
  }
  if (kind < CURLOPTTYPE_OFF_T) {
    return set(handle, option, va_arg(arguments, AnyFunction));
  }
  if (kind < CURLOPTTYPE_BLOB) {
    return set(handle, option, va_arg(arguments, curl_off_t));
  }
  return set(handle, option, va_arg(arguments, void*));
}

} // namespace

extern "C" {

CURLcode curl_global_init(long flags) {
  return Curl().loaded ? Curl().global_init(flags) : CURLE_FAILED_INIT;
}

CURL* curl_easy_init() {
  return Curl().loaded ? Curl().easy_init() : nullptr;
}

CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  if (!Curl().loaded) {
    return CURLE_FAILED_INIT;
  }
  va_list arguments;
  va_start(arguments, option);
  const CURLcode result = PassSetting(Curl().easy_setopt, handle, option, arguments);
  va_end(arguments);
  return result;
}

CURLcode curl_easy_perform(CURL* handle) {
  return Curl().loaded ? Curl().easy_perform(handle) : CURLE_FAILED_INIT;
}

void curl_easy_cleanup(CURL* handle) {
  if (Curl().loaded) {
    Curl().easy_cleanup(handle);
  }
}

void curl_easy_reset(CURL* handle) {
  if (Curl().loaded) {
    Curl().easy_reset(handle);
  }
}

CURLcode curl_easy_getinfo(CURL* handle, CURLINFO info, ...) {
  if (!Curl().loaded) {
    return CURLE_FAILED_INIT;
  }
  va_list arguments;
  va_start(arguments, info);
  void* where = va_arg(arguments, void*);
  va_end(arguments);
  return Curl().easy_getinfo(handle, info, where);
}

const char* curl_easy_strerror(CURLcode code) {
  return Curl().loaded ? Curl().easy_strerror(code) : "libcurl could not be loaded";
}

CURLM* curl_multi_init() {
  return Curl().loaded ? Curl().multi_init() : nullptr;
}

CURLMcode curl_multi_cleanup(CURLM* multi) {
  return Curl().loaded ? Curl().multi_cleanup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_setopt(CURLM* multi, CURLMoption option, ...) {
  if (!Curl().loaded) {
    return CURLM_BAD_HANDLE;
  }
  va_list arguments;
  va_start(arguments, option);
  const CURLMcode result = PassSetting(Curl().multi_setopt, multi, option, arguments);
  va_end(arguments);
  return result;
}

CURLMcode curl_multi_add_handle(CURLM* multi, CURL* handle) {
  return Curl().loaded ? Curl().multi_add_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_remove_handle(CURLM* multi, CURL* handle) {
  return Curl().loaded ? Curl().multi_remove_handle(multi, handle) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_perform(CURLM* multi, int* running) {
  return Curl().loaded ? Curl().multi_perform(multi, running) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_poll(CURLM* multi, struct curl_waitfd extra[], unsigned int count,
                          int timeoutMs, int* ready) {
  return Curl().loaded ? Curl().multi_poll(multi, extra, count, timeoutMs, ready)
                       : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_wakeup(CURLM* multi) {
  return Curl().loaded ? Curl().multi_wakeup(multi) : CURLM_BAD_HANDLE;
}

CURLMcode curl_multi_timeout(CURLM* multi, long* milliseconds) {
  return Curl().loaded ? Curl().multi_timeout(multi, milliseconds) : CURLM_BAD_HANDLE;
}

CURLMsg* curl_multi_info_read(CURLM* multi, int* queued) {
  return Curl().loaded ? Curl().multi_info_read(multi, queued) : nullptr;
}

const char* curl_multi_strerror(CURLMcode code) {
  return Curl().loaded ? Curl().multi_strerror(code) : "libcurl could not be loaded";
}

struct curl_slist* curl_slist_append(struct curl_slist* list, const char* text) {
  return Curl().loaded ? Curl().slist_append(list, text) : nullptr;
}

void curl_slist_free_all(struct curl_slist* list) {
  if (Curl().loaded) {
    Curl().slist_free_all(list);
  }
}

} // extern "C"
