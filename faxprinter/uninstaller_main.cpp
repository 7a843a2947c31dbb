// Removes every fax printer from the CUPS server. Exit code 0 when none is left, 1 when the
// printers could not be listed or one could not be deleted (the reason goes to stderr).
#include "printer_admin.h"

#include <cstdio>
#include <string>

int main(int argc, char* argv[]) {
  if (argc != 1) {
    std::fprintf(stderr, "Usage: %s\n", argv[0]);
    return 2;
  }
  std::string error;
  if (!vkx::faxprinter::UninstallFaxPrinter(error)) {
    std::fprintf(stderr, "mervakfax-uninstall: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
