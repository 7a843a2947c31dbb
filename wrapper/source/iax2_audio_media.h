// The audio of one IAX2 call: the account's codecs as the capability and preferred format of
// an outgoing NEW, the codec chosen from a peer's offer or checked against its ACCEPT, and,
// while the call carries audio, the IAX2 media stream source plugged into the sound device over
// the call's engine client.
#pragma once

#include "protocol_manager.h"

#include <cstdint>
#include <memory>
#include <vector>

class ApplEventQueue;
class Iax2Client;

namespace VkxMedia {
class IaxMediaStreamSource;
}

namespace vkx {

class Iax2AudioMedia final : public Media {
public:
  Iax2AudioMedia(int callId, ApplEventQueue* eventQueue, std::vector<int> codecs);
  ~Iax2AudioMedia() override;

  // The media type: 0, audio.
  int Run() override { return 0; }

  bool ProcessOffer(std::uint32_t format, std::uint32_t capability);
  bool ProcessAnswer(std::uint32_t format);
  // `voice` is the call's client voice channel (Iax2Client::VoiceChannel); 0 or -2.
  int Start(std::shared_ptr<::Iax2Client> voice);
  int Stop();
  void SetState(int state);
  void SetCallId(int callId) { callId_ = callId; }

  int state() const { return state_; }
  std::uint32_t capability() const { return capability_; }
  std::uint32_t preferredFormat() const { return preferred_; }
  bool codecChosen() const { return chosen_; }
  std::uint32_t chosenFormat() const { return chosenFormat_; }
  int chosenCodec() const { return chosen_ ? chosenCodec_ : 255; }
  const std::shared_ptr<VkxMedia::IaxMediaStreamSource>& source() const { return source_; }

  // The first codec-table row whose IAX2 format bit equals `format`, when every bit of it lies
  // in the capability; -1 otherwise.
  int CodecForFormat(std::uint32_t format) const;

private:
  void StopSource();

  int state_ = 0;
  std::vector<int> codecs_;
  std::uint32_t capability_ = 0;
  std::uint32_t preferred_ = 0;
  bool chosen_ = false;
  std::uint32_t chosenFormat_ = 0;
  int chosenCodec_ = 255;
  int callId_;
  ApplEventQueue* eventQueue_;
  std::shared_ptr<VkxMedia::IaxMediaStreamSource> source_;
};

} // namespace vkx
