/*
 * Looks after the audio of one IAX2 call: it turns a codec list into format bits, settles on one
 * codec, and runs a stream source on the sound device. State 0 means nothing is agreed, 1 that a
 * codec is chosen and 2 that audio is streaming. ProcessOffer and ProcessAnswer work only in state
 * 0, Start leads from 1 to 2 and Stop back to 1, so a held call resumes with the same codec.
 */
#include "iax2_audio_media.h"

#include "audio_device_driver.h"
#include "codec_table.h"
#include "iax2_client.h"
#include "iax_media_stream_source.h"
#include "log.h"

namespace vkx {
namespace {

constexpr const char* kLog = "iax2";

// Returns 0 for an index outside the table, which callers treat like a codec without an IAX2
// format.
std::uint32_t FormatOf(int codec) {
  return codec >= 0 && codec < kCodecCount ? CodecTable[codec].iax2Format : 0;
}

} // namespace

Iax2AudioMedia::Iax2AudioMedia(int callId, ApplEventQueue* eventQueue, std::vector<int> codecs)
    : codecs_(std::move(codecs)), callId_(callId), eventQueue_(eventQueue) {
  VKX_DEBUG(kLog, "Iax2AudioMedia::Iax2AudioMedia");
  for (int codec : codecs_) {
    const std::uint32_t bit = FormatOf(codec);
    if (bit == 0) {
      continue;
    }
    // An empty capability marks the first usable codec, so this test must come before the bit is
    // added.
    if (capability_ == 0) {
      preferred_ = bit;
    }
    capability_ |= bit;
  }
}

Iax2AudioMedia::~Iax2AudioMedia() {
  VKX_DEBUG(kLog, "Iax2AudioMedia::~Iax2AudioMedia");
  StopSource();
}

int Iax2AudioMedia::CodecForFormat(std::uint32_t format) const {
  if (format == 0 || (format & ~capability_) != 0) {
    return -1;
  }
  for (int i = 0; i < kCodecCount; ++i) {
    if (CodecTable[i].iax2Format == format) {
      return i;
    }
  }
  return -1;
}

bool Iax2AudioMedia::ProcessOffer(std::uint32_t format, std::uint32_t capability) {
  if (state_ != 0) {
    VKX_DEBUG(kLog, "Iax2AudioMedia::ProcessOffer: invalid state");
    return false;
  }
  const int codec = CodecForFormat(format);
  if (codec >= 0) {
    chosen_ = true;
    chosenCodec_ = codec;
    chosenFormat_ = format;
  } else {
    // The peer's preferred format is not ours, so the first codec of our own list that the peer
    // can also handle wins; our order decides, not the peer's.
    for (int own : codecs_) {
      const std::uint32_t bit = FormatOf(own);
      if (bit != 0 && (bit & capability) != 0) {
        chosen_ = true;
        chosenCodec_ = own;
        chosenFormat_ = bit;
        break;
      }
    }
  }
  if (chosen_) {
    SetState(1);
  }
  return chosen_;
}

bool Iax2AudioMedia::ProcessAnswer(std::uint32_t format) {
  if (state_ != 0) {
    VKX_DEBUG(kLog, "Iax2AudioMedia::ProcessAnswer: invalid state");
    return false;
  }
  const int codec = CodecForFormat(format);
  if (codec >= 0) {
    chosen_ = true;
    chosenCodec_ = codec;
    chosenFormat_ = format;
    SetState(1);
  }
  return chosen_;
}

int Iax2AudioMedia::Start(std::shared_ptr<::Iax2Client> voice) {
  VKX_DEBUG(kLog, "Iax2AudioMedia::Start");
  if (state_ == 2) {
    VKX_DEBUG(kLog, "Iax2AudioMedia::Start: already streaming");
    return 0;
  }
  if (state_ != 1) {
    VKX_DEBUG(kLog, "Iax2AudioMedia::Start: invalid state");
    return -2;
  }
  if (!chosen_) {
    VKX_DEBUG(kLog, "Iax2AudioMedia::Start: no codec selected");
    return -2;
  }
  StopSource();
  source_ = std::make_shared<VkxMedia::IaxMediaStreamSource>(
      chosenCodec_, eventQueue_, callId_, static_cast<int>(chosenFormat_), std::move(voice));
  // A failed source is dropped before the device knows of it, and the state stays 1, so Start can
  // be tried again.
  if (source_->Create() != 0 || source_->Start() != 0) {
    source_.reset();
    return -2;
  }
  VkxMedia::AudioDeviceDriver::AddOutputStream(source_.get());
  VkxMedia::AudioDeviceDriver::AddInputStream(source_.get());
  SetState(2);
  return 0;
}

int Iax2AudioMedia::Stop() {
  VKX_DEBUG(kLog, "Iax2AudioMedia::Stop");
  if (state_ == 2) {
    StopSource();
    SetState(1);
    return 0;
  }
  if (state_ == 1) {
    VKX_DEBUG(kLog, "Iax2AudioMedia::Stop: not streaming");
    return 0;
  }
  VKX_DEBUG(kLog, "Iax2AudioMedia::Stop: invalid state");
  return -2;
}

void Iax2AudioMedia::SetState(int state) {
  VKX_DEBUG(kLog, "Iax2AudioMedia::SetState: " << state_ << " -> " << state);
  state_ = state;
}

// The device was handed raw pointers, so the source is removed from both directions before the
// reference is let go.
void Iax2AudioMedia::StopSource() {
  if (!source_) {
    return;
  }
  VkxMedia::AudioDeviceDriver::RemoveOutputStream(source_->GetId());
  VkxMedia::AudioDeviceDriver::RemoveInputStream(source_->GetId());
  source_.reset();
}

} // namespace vkx
