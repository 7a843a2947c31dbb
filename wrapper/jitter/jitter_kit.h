// The jitter-buffer kit: per stream an instance in caller memory, a packet buffer in caller
// memory, a codec database whose decoders call back into the caller, packet insertion with a
// receive time in samples, and 10 ms output with adaptive playout delay, time stretching,
// loss concealment and telephone-event tones.
//
// Every operation answers 0 on success and -1 on failure; GetErrorCode tells why and
// GetErrorName gives a printable name for the code.
#pragma once

#include <cstdint>

namespace vkxjb {

class LossConcealer;

// Decoder ids of the codec database.
enum DecoderId : int {
  kDecoderPcmu = 1,
  kDecoderPcma = 2,
  kDecoderIlbc = 3,
  kDecoderTelephoneEvent = 12,
  kDecoderG729 = 15,
  kDecoderSpeex8 = 27,
  kDecoderGsm = 29,
};

// The largest audio payload a packet may carry: a whole Ethernet-sized datagram. Senders that
// fill their packets up to the path's MTU (GStreamer's payloaders do unless told a packet
// time: 128 ms of G.711 a packet) stay below it.
inline constexpr int kMaxAudioPayloadBytes = 1500;
// Output room a decode call is given: 1.5 s at 8 kHz, what the densest codec (G.729, 10 bytes
// a 10 ms frame) packs into the largest payload.
inline constexpr int kMaxDecodedSamples = 12000;

enum ErrorCode : int {
  kOk = 0,
  kErrNotInitialized = 1001,
  kErrSampleRate = 1002,
  kErrNoPacketBuffer = 1003,
  kErrPacketBufferTooSmall = 1004,
  kErrUnknownDecoder = 1005,
  kErrCodecDbFull = 1006,
  kErrPayloadTypeInUse = 1007,
  kErrUnknownPayloadType = 1008,
  kErrPayloadTooLarge = 1009,
  kErrDecoderInit = 1010,
  kErrBadArgument = 1011,
  kErrCodecRate = 1012,
  kErrInstanceMemory = 1013,
};

// speechType: 1 normal speech.
using DecodeFunction = int (*)(void* state, const std::uint8_t* payload, int length,
                               std::int16_t* out, std::int16_t* speechType);
using InitFunction = int (*)(void* state);

struct CodecDefinition {
  int decoder = 0;      // DecoderId
  int payloadType = -1; // 0..127
  DecodeFunction decode = nullptr;
  InitFunction init = nullptr;
  void* state = nullptr;
  int sampleRate = 8000;
};

struct RtpInfo {
  std::uint8_t payloadType = 0;
  std::uint16_t sequence = 0;
  std::uint32_t timestamp = 0;
  std::uint32_t ssrc = 0;
};

struct NetworkStatistics {
  std::uint32_t packetsInserted = 0;
  std::uint32_t packetsDecoded = 0;
  std::uint32_t lateDiscarded = 0;
  std::uint32_t duplicatesDiscarded = 0;
  std::uint32_t bufferFlushes = 0;
  std::uint32_t concealedSamples = 0;
  std::uint32_t acceleratedSamples = 0; // removed by time compression
  std::uint32_t expandedSamples = 0;    // added by time stretching
  std::uint32_t outputSamples = 0;
  std::uint32_t toneSamples = 0;
  std::int32_t currentDelaySamples = 0; // playout delay above the fastest recent packet
  std::int32_t targetDelaySamples = 0;
};

// Memory an instance needs (bytes, aligned to alignof(std::max_align_t)).
int AssignSize(int* bytes);
int Assign(void** instance, void* memory, int bytes);
int Init(void* instance, int sampleRate); // 8000, 16000, 32000 or 48000
int GetRecommendedBufferSize(void* instance, const int* decoders, int count, int networkType,
                             int* maxPackets, int* bytes);
int AssignBuffer(void* instance, int maxPackets, std::int16_t* memory, int words);
int CodecDbAdd(void* instance, const CodecDefinition& definition);
int SetAvtPlayout(void* instance, int on);
int SetPlayoutMode(void* instance, int mode);
int RecIn(void* instance, const RtpInfo& rtp, const std::uint8_t* payload, int length,
          std::uint32_t receiveTime);
// Always delivers 10 ms: *samples = sampleRate / 100.
int RecOut(void* instance, std::int16_t* out, int* samples);
// Empties the packet buffer and the speech buffer; playout restarts with the next packet.
int FlushBuffers(void* instance);
int GetErrorCode(void* instance);
const char* GetErrorName(int code);
int GetNetworkStatistics(void* instance, NetworkStatistics* stats);
// Null returns to the kit's own concealer.
int SetConcealer(void* instance, LossConcealer* concealer);

} // namespace vkxjb
