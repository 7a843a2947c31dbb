// libFuzzer target for the agent reasons: any input is read as "reasons.conf", written back and
// read once more.
#include "fuzz_program.h"

using namespace vkx::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Program& program = fuzz::TheProgram();
  TReasonSystem reasons;
  if (reasons.LoadFromFile(program.Write("reasons.conf", data, size)) && reasons.SaveToFile()) {
    TReasonSystem again;
    again.LoadFromFile(QDir(program.home.path()).filePath(QStringLiteral("reasons.conf")));
  }
  return 0;
}
