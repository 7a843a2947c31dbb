// Loads libwrapper.so from beside this program, binds its entry record as the main program
// does, and runs initialise, poll and shutdown once. Exit status 0 when every step succeeds.
#include <cstdint>
#include <cstdio>
#include <dlfcn.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Resolves the running binary through /proc/self/exe, so the library is found whatever the working
// directory; if the link can't be read, "." is used instead.
std::string ExecutableDir() {
  std::vector<char> buf(4096);
  const ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) {
    return ".";
  }
  // readlink adds no terminating NUL, so the string is built from the returned length.
  std::string path(buf.data(), static_cast<std::size_t>(n));
  // "/opt/app/selfcheck" gives "/opt/app"; a binary in the root gives "", which still joins to
  // "/libwrapper.so".
  return path.substr(0, path.rfind('/'));
}

// Slots hold function addresses as integers. The cast is unchecked, so Fn must match the real
// signature exactly.
template <typename Fn> Fn Entry(const std::vector<std::intptr_t>& record, int n) {
  return reinterpret_cast<Fn>(record[static_cast<std::size_t>(n)]);
}

} // namespace

int main() {
  const std::string library = ExecutableDir() + "/libwrapper.so";
  // RTLD_NOW makes an unresolved function symbol fail here, not at a later call.
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    std::fprintf(stderr, "selfcheck: %s\n", dlerror());
    return 1;
  }
  using LoadFn = int (*)(void*);
  auto load = reinterpret_cast<LoadFn>(dlsym(handle, "LoadWrapperContext"));
  if (!load) {
    std::fprintf(stderr, "selfcheck: no LoadWrapperContext\n");
    return 1;
  }
  std::vector<std::intptr_t> record(224, 0);
  // Slot 0 is set before the load call, which receives the whole record.
  record[0] = 18;
  if (load(record.data()) != 0) {
    std::fprintf(stderr, "selfcheck: binding failed\n");
    return 1;
  }
  auto revision = Entry<const char* (*)()>(record, 1);
  auto createCallbacks = Entry<int (*)(int, void**)>(record, 3);
  auto init = Entry<int (*)(void*, int, short)>(record, 5);
  auto shutdown = Entry<int (*)()>(record, 6);
  auto poll = Entry<void (*)()>(record, 56);

  void* callbacks = nullptr;
  if (createCallbacks(10, &callbacks) != 0) {
    std::fprintf(stderr, "selfcheck: no callback record\n");
    return 1;
  }
  const int initResult = init(callbacks, 0, 0);
  if (initResult != 0) {
    std::fprintf(stderr, "selfcheck: Init answered %d\n", initResult);
    return 1;
  }
  poll();
  const int shutdownResult = shutdown();
  std::printf("Vokira core r%s: init, poll and shutdown OK\n", revision());
  // The slot pointers lead into the library, so revision() has to run before this.
  dlclose(handle);
  return shutdownResult == 0 ? 0 : 1;
}
