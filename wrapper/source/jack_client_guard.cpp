// PortAudio starts its JACK host API with every initialisation, and that joins, or looks for,
// a JACK server nobody chose: libjack then opens its metadata database in
// /dev/shm/jack_db-<uid>/ with O_CREAT, following whatever links the folder holds, also when
// another local user made that folder. Devices are ALSA's here (PortAudio's default host API,
// where the user's choices live), so a client that PortAudio itself opens is refused before
// libjack touches anything. Every other caller (ALSA's JACK plug-in, for a PCM the user set up)
// reaches libjack's own function unchanged.
//
// The core exports this definition (wrapper.map) so that it comes before libjack's in
// PortAudio's symbol lookup.
#include <dlfcn.h>
#include <jack/jack.h>

#include <cstdarg>
#include <cstring>

namespace {

bool CalledFromPortAudio(const void* returnAddress) {
  Dl_info info{};
  if (dladdr(returnAddress, &info) == 0 || !info.dli_fname) {
    return false;
  }
  const char* base = std::strrchr(info.dli_fname, '/');
  return std::strncmp(base ? base + 1 : info.dli_fname, "libportaudio", 12) == 0;
}

using OpenFunction = jack_client_t* (*)(const char*, jack_options_t, jack_status_t*, ...);

OpenFunction LibjackOpen() {
  void* library = dlopen("libjack.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (!library) {
    return nullptr;
  }
  auto open = reinterpret_cast<OpenFunction>(dlsym(library, "jack_client_open"));
  dlclose(library); // still loaded by whoever linked it
  return open;
}

} // namespace

extern "C" __attribute__((visibility("default"))) jack_client_t*
jack_client_open(const char* name, jack_options_t options, jack_status_t* status, ...) {
  OpenFunction open = nullptr;
  if (!CalledFromPortAudio(__builtin_return_address(0))) {
    open = LibjackOpen();
  }
  if (!open) {
    if (status) {
      *status = static_cast<jack_status_t>(JackFailure | JackServerFailed);
    }
    return nullptr;
  }
  if (options & JackServerName) {
    va_list args;
    va_start(args, status);
    const char* server = va_arg(args, const char*);
    va_end(args);
    return open(name, options, status, server);
  }
  return open(name, options, status);
}
