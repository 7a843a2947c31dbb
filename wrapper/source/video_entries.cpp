#include "video_entries.h"

#include "core_library.h"
#include "sip_call_manager.h"
#include "video_stream.h"

namespace entries {
namespace {
CoreLibrary& Core() {
  return CoreLibrary::Instance();
}
} // namespace

int SendVideoFrame(void* stream, const void* picture, int size) {
  return VkxMedia::VideoStream::SendFrame(static_cast<VkxMedia::VideoStream*>(stream), picture,
                                          size);
}

int AddVideoResolution(int width, int height, float fps) {
  Core().videoResolutions.emplace_back(width, height, fps);
  if (Core().initialised()) {
    Core().sipManager()->AddVideoResolution(width, height, fps);
  }
  return 0;
}

int ClearVideoResolutions() {
  Core().videoResolutions.clear();
  if (Core().initialised()) {
    Core().sipManager()->ClearVideoResolutions();
  }
  return 0;
}

int SetVideoEncoder(void* stream, int width, int height, float fps, int bitrate) {
  return VkxMedia::VideoStream::ChangeFormat(static_cast<VkxMedia::VideoStream*>(stream), width,
                                             height, fps, bitrate);
}

int SetSipGlobalOption1(int value) {
  Core().videoOption1 = value;
  if (Core().initialised()) {
    Core().sipManager()->SetVideoOption1(value);
  }
  return 0;
}

int SetSipGlobalOption2(int value) {
  Core().videoOption2 = value;
  if (Core().initialised()) {
    Core().sipManager()->SetVideoOption2(value);
  }
  return 0;
}

} // namespace entries
