// Linked into a copy of the stand-in core whose load does not end until the test lets it, so
// that a test can act on the program while its core is still loading. When the folder named by
// VKX_TEST_CORE_LOAD_DIR exists, the load writes "loading" into it and goes on once "go"
// appears there (20 s at most); without that variable the load goes on at once.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

__attribute__((constructor)) void HoldTheLoad() {
  const char* folder = std::getenv("VKX_TEST_CORE_LOAD_DIR");
  if (!folder || !*folder) {
    return;
  }
  const std::string loading = std::string(folder) + "/loading";
  const std::string go = std::string(folder) + "/go";
  if (FILE* f = std::fopen(loading.c_str(), "w")) {
    std::fclose(f);
  }
  struct stat st {};
  for (int i = 0; i < 2000 && stat(go.c_str(), &st) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

} // namespace
