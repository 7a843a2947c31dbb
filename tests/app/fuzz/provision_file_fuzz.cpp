// libFuzzer target for the provisioning settings: any input is read as "provision.conf", and the
// request address a provisioning download would ask is built from what was read.
#include "fuzz_program.h"
#include "provision.h"

using namespace vkx::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Program& program = fuzz::TheProgram();
  TProvision provision(*program.globals);
  provision.LoadFromFile(program.Write("provision.conf", data, size));
  for (const QByteArray& url : provision.BaseUrls) {
    bool clear = false;
    (void)provision.BuildRequestUrl(url, &clear);
  }
  return 0;
}
