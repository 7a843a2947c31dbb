// The voice processing library (echo cancelling, gain control, noise suppression), loaded when
// the first echo canceller is made, as the capture side first starts, rather than with the
// core: an idle program never processes a sound. The core binds only the library's factory;
// everything else is a virtual call through the object it makes, or inline in its headers. The
// factory is defined here under the library's own name and hands the call to the library,
// loaded privately on first use; when it cannot be loaded no processor is made, as when the
// library refuses one, and the reason is logged once.
#include "on_demand_log.h"

#include <webrtc/modules/audio_processing/include/audio_processing.h>

namespace {

// The mangled name of AudioProcessing::Create(const Config&).
constexpr const char* kCreate = "_ZN6webrtc15AudioProcessing6CreateERKNS_6ConfigE";
enum : std::size_t { k_Create };

const vkx::OnDemandLibrary& VoiceProcessing() {
  static const auto& library = *new vkx::OnDemandLibrary(
      "libwebrtc_audio_processing.so.1", {kCreate}, vkx::LogNotLoaded("Voice processing", "media"));
  return library;
}

} // namespace

namespace webrtc {

AudioProcessing* AudioProcessing::Create(const Config& config) {
  return VoiceProcessing().Pass<AudioProcessing* (*)(const Config&)>(k_Create, nullptr, config);
}

} // namespace webrtc
