// The core's table of payload formats. A row index is the codec id used throughout the system;
// 255 means "no codec" and ends codec-id lists.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct CodecTableEntry {
  std::int32_t payloadType;
  std::string name;
  std::int32_t clockRate;
  std::int16_t ptimeMs;
  std::int16_t dynamic;
  std::uint32_t iax2Format;
};

inline constexpr int kCodecCount = 34;
inline constexpr int kNoCodec = 255;
inline constexpr int kCodecTelephoneEvent = 33;
inline constexpr int kCodecG729 = 16;

extern const CodecTableEntry CodecTable[kCodecCount];

// Ids that may stand in an account's or the default codec list.
bool IsSupportedAudioCodec(int id);
// Ids that the SIP offer may place on the audio media line.
bool IsOfferableAudioCodec(int id);
// The id for an SDP encoding name (any case) and exact clock rate; 255 when no row matches.
int FindCodecIndex(std::string_view name, int clockRate);
