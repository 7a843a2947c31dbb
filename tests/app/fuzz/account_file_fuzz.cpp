// libFuzzer target for the account file reader: any input is read as an account file given on
// the command line (one account element as the document's root), as the import does before it
// asks the user.
#include "account_section.h"
#include "account_system.h"
#include "config_file.h"
#include "fuzz_program.h"

using namespace vkx::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Program& program = fuzz::TheProgram();
  TNimbaloOptions options(*program.globals);
  options.SetDefaults();
  QString error;
  const auto account = ReadAccountFile(program.Write("import.mervak", data, size), options, &error);
  if (account) {
    // What the import's prompts show of it.
    (void)account->DisplayAddress();
  }
  return 0;
}
