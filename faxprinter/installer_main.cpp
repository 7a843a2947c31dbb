// Adds the fax printer to the CUPS server. Exit code 0 when the printer is in place, 1 when it
// could not be added (the reason goes to stderr).
//
//   mervakfax-install [ppd-file]
#include "printer_admin.h"

#include <cstdio>
#include <string>

#ifndef MERVAKFAX_PPD_PATH
#define MERVAKFAX_PPD_PATH "/usr/local/share/mervakfax/mervakfax.ppd"
#endif

int main(int argc, char* argv[]) {
  if (argc > 2) {
    std::fprintf(stderr, "Usage: %s [ppd-file]\n", argv[0]);
    return 2;
  }
  const std::string ppd = argc == 2 ? argv[1] : MERVAKFAX_PPD_PATH;
  std::string error;
  if (!vkx::faxprinter::InstallFaxPrinter(ppd, error)) {
    std::fprintf(stderr, "mervakfax-install: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
