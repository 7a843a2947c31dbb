// libwrapper.so loaded the way the main program loads it: by absolute path, bound only through
// its single export. Shared by the tests that drive the core through its entry record.
#pragma once

#include <cstdint>
#include <dlfcn.h>
#include <vector>

#ifndef VKX_WRAPPER_PATH
#error "VKX_WRAPPER_PATH must name libwrapper.so"
#endif

namespace vkx_test {

using Record = std::vector<std::intptr_t>;

class LoadedCore {
public:
  LoadedCore() {
    // Kept resident until the process ends, as the program keeps it: unloading it would also
    // unload the SIP library, whose unload handlers delete thread-local keys that other code in
    // the process may own.
    handle_ = dlopen(VKX_WRAPPER_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle_) {
      load_ = reinterpret_cast<int (*)(void*)>(dlsym(handle_, "LoadWrapperContext"));
    }
  }
  ~LoadedCore() {
    if (handle_) {
      dlclose(handle_);
    }
  }
  LoadedCore(const LoadedCore&) = delete;
  LoadedCore& operator=(const LoadedCore&) = delete;

  bool ok() const { return load_ != nullptr; }
  int Load(void* record) { return load_ ? load_(record) : -100; }
  void* handle() const { return handle_; }

private:
  void* handle_ = nullptr;
  int (*load_)(void*) = nullptr;
};

// The process-wide loaded core.
inline LoadedCore& Lib() {
  static LoadedCore lib;
  return lib;
}

// Entry n of a bound record, as a function of the given type.
template <typename Fn> Fn E(const Record& r, int n) {
  return reinterpret_cast<Fn>(r[static_cast<std::size_t>(n)]);
}

} // namespace vkx_test
