// libFuzzer target for the hints: any input is read as "hints.xml" into the hints window, and
// every hint read is looked at, name and text.
#include "forms/hints_form.h"
#include "fuzz_program.h"

using namespace vkx::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Program& program = fuzz::TheProgram();
  program.globals->Hints().clear();
  THintsF hints;
  hints.LoadHints(*program.globals, program.Write("hints.xml", data, size), [](const QString&) {});
  volatile qsizetype characters = 0;
  for (const auto& [name, hint] : program.globals->Hints()) {
    characters = characters + name.size() + hint->Text.size();
  }
  return 0;
}
