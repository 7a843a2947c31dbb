// libFuzzer target for WAV ring tones: any input is read as the ring tone file the audio options
// name, and every sample read is looked at.
#include "audio_system.h"
#include "fuzz_program.h"

#include <stdexcept>

using namespace vkx::app;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Program& program = fuzz::TheProgram();
  try {
    const auto sound = TSound::FromWavFile(program.Write("ring.wav", data, size));
    volatile int sum = 0;
    for (const std::int16_t sample : sound->Samples()) {
      sum = sum + sample;
    }
  } catch (const std::runtime_error&) {
    // Refused with its reason, as the audio options show it.
  }
  return 0;
}
