// The test's own handle on a copy of the test handset plug-in that the program loaded: fires
// events from the plug-in's thread and reads the calls the plug-in received.
#pragma once

#include "edp_interface.h"

#include <dlfcn.h>
#include <string>

namespace vkx::app::test {

class TestPluginHandle {
public:
  explicit TestPluginHandle(const std::string& path)
      : module_(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    if (module_) {
      fire_ = reinterpret_cast<decltype(fire_)>(dlsym(module_, "TestFire"));
      wait_ = reinterpret_cast<decltype(wait_)>(dlsym(module_, "TestWaitFired"));
      take_ = reinterpret_cast<decltype(take_)>(dlsym(module_, "TestTakeCalls"));
      on_thread_ = reinterpret_cast<decltype(on_thread_)>(dlsym(module_, "TestOnEventThread"));
    }
  }
  ~TestPluginHandle() {
    if (module_) {
      dlclose(module_);
    }
  }
  TestPluginHandle(const TestPluginHandle&) = delete;
  TestPluginHandle& operator=(const TestPluginHandle&) = delete;

  bool Loaded() const { return module_ && fire_ && wait_ && take_ && on_thread_; }
  void Fire(std::int32_t event, std::intptr_t param1 = 0, const char16_t* text = nullptr) {
    fire_(event, param1, text);
  }
  bool WaitFired(int count, int timeoutMs = 5000) { return wait_(count, timeoutMs); }
  std::string TakeCalls() {
    char buffer[8192];
    take_(buffer, sizeof buffer);
    return buffer;
  }
  bool OnEventThread() { return on_thread_(); }

private:
  void* module_;
  void (*fire_)(std::int32_t, std::intptr_t, const char16_t*) = nullptr;
  bool (*wait_)(int, int) = nullptr;
  void (*take_)(char*, std::size_t) = nullptr;
  bool (*on_thread_)() = nullptr;
};

} // namespace vkx::app::test
