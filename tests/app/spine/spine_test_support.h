// Shared helpers of the spine tests: switching the bound core library and reading the calls
// the stand-in core recorded.
#pragma once

#include "core_binding.h"

#include <gtest/gtest.h>
#include <string>

namespace vkx::app::test {

// Binds the core library at `path`, replacing whatever was bound.
inline void UseCore(const char* path) {
  VoipLibrary::Instance().UnloadForTests();
  std::string error;
  ASSERT_TRUE(VoipLibrary::Instance().Load(path, error)) << error;
}

// The calls the stand-in core recorded since the last call, one per line.
inline std::string TakeFakeCalls() {
  using TakeFn = int (*)(char*, int);
  auto take = reinterpret_cast<TakeFn>(VoipLibrary::Instance().GetLibraryProc("FakeCoreTakeCalls"));
  std::string buffer(65536, '\0');
  take(buffer.data(), static_cast<int>(buffer.size()));
  return buffer.c_str();
}

template <typename Fn> Fn FakeExport(const char* name) {
  return reinterpret_cast<Fn>(VoipLibrary::Instance().GetLibraryProc(name));
}

} // namespace vkx::app::test
