// Adds the fax printer to the CUPS server. Exit code 0 when the printer is in place, 1 when it
// could not be added (the reason goes to stderr).
//
//   mervakfax-install [ppd-file]
//
// Without a file it uses the driver description installed with it (share/mervakfax/mervakfax.ppd
// of its prefix).
#include "printer_admin.h"

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#ifndef MERVAKFAX_PPD_FROM_SBIN
#define MERVAKFAX_PPD_FROM_SBIN "../share/mervakfax/mervakfax.ppd"
#endif

namespace {

// The driver description installed with this program: in its prefix, named from the folder the
// program runs from (the prefix is chosen at install time, not when the program was built).
std::string InstalledDriverDescription() {
  std::vector<char> buffer(4096);
  const ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size() - 1);
  if (n <= 0) {
    return MERVAKFAX_PPD_FROM_SBIN;
  }
  const std::string self(buffer.data(), static_cast<std::size_t>(n));
  return self.substr(0, self.rfind('/') + 1) + MERVAKFAX_PPD_FROM_SBIN;
}

} // namespace

int main(int argc, char* argv[]) {
  if (argc > 2) {
    std::fprintf(stderr, "Usage: %s [ppd-file]\n", argv[0]);
    return 2;
  }
  const std::string ppd = argc == 2 ? argv[1] : InstalledDriverDescription();
  std::string error;
  std::string warning;
  if (!vkx::faxprinter::InstallFaxPrinter(ppd, error, warning)) {
    std::fprintf(stderr, "mervakfax-install: %s\n", error.c_str());
    return 1;
  }
  if (!warning.empty()) {
    std::fprintf(stderr, "mervakfax-install: warning: %s\n", warning.c_str());
  }
  return 0;
}
