/*
 * Turns packets that arrive unevenly into an even stream of 10 ms audio blocks. RecIn checks a
 * packet, updates the delay estimate and stores the payload by RTP timestamp; RecOut calls Produce
 * until the speech buffer holds 10 ms, then hands that out from its front. Both sides meet in
 * nextTs: a packet at it is decoded, one behind it is late, and one ahead leaves a gap to be
 * filled. The caller goes through AssignSize, Assign and Init first, then AssignBuffer and
 * CodecDbAdd, and only then RecIn. Failures leave their code in the instance.
 */
#include "jitter_kit.h"

#include "buffer_level_filter.h"
#include "decision_logic.h"
#include "delay_manager.h"
#include "packet_buffer.h"
#include "pitch_repeat_concealer.h"
#include "time_stretcher.h"
#include "tone_generator.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <new>

// The kit's instance: the codec database, the speech buffer and the time line, tying together
// the packet buffer, the delay manager, the buffer level filter, the decision logic, time
// stretching, loss concealment and the tone generator (each in a file of its own).
namespace vkxjb {
namespace {

// Written when an instance is constructed and compared in Get, which refuses memory that does not
// hold it.
constexpr std::uint32_t kMagic = 0x4A424B54;
constexpr int kMaxCodecs = 16;
// One decoded payload of the largest size, with room for the time stretcher's additions.
constexpr int kSyncCapacity = 16384;
constexpr int kDecodeCapacity = kMaxDecodedSamples;
// Packets in the recommended buffer before the network type doubles or quadruples it: 60, 120 or
// 240.
constexpr int kMinPackets = 60;

// Whole frames of `frameBytes` each in the largest payload.
constexpr int WholeFrames(int frameBytes) {
  // The division comes first and drops a partial frame: for 33 bytes, 1500 / 33 = 45, and 45 * 33
  // = 1485.
  return kMaxAudioPayloadBytes / frameBytes * frameBytes;
}

// The largest payload taken per codec: as many frames as a sender fits into one datagram.
int MaxPayloadFor(int decoder) {
  switch (decoder) {
  case kDecoderPcmu:
  case kDecoderPcma:
    return WholeFrames(1); // a byte a sample: 187 ms
  case kDecoderIlbc:
    return WholeFrames(50); // 30 frames of 30 ms (or 39 of 20 ms, 38 bytes each)
  case kDecoderG729:
    return WholeFrames(10); // 150 frames of 10 ms
  case kDecoderSpeex8:
    return WholeFrames(1); // frames of varying size
  case kDecoderGsm:
    return WholeFrames(33); // 45 frames of 20 ms
  case kDecoderTelephoneEvent:
    return 64;
  default:
    // The negative answer doubles as the check for a known decoder: CodecDbAdd and
    // GetRecommendedBufferSize turn it into kErrUnknownDecoder.
    return -1;
  }
}
// 1500 bytes give 1500 * 8 = 12000 samples, exactly the room there is, so a larger payload limit
// needs a larger decode buffer as well.
static_assert(kDecodeCapacity >= WholeFrames(10) * 8, "G.729 decodes 80 samples per 10 bytes");

// All state of one stream, constructed in place in the caller's memory. It must not be copied or
// moved bytewise, because concealer may point at ownConcealer inside the same object.
struct Kit {
  std::uint32_t magic = kMagic;
  int error = kOk;
  bool initialized = false;
  int fs = 8000;
  int n10 = 80;
  // Only mode 0 lets AdjustDelay stretch or shorten the audio.
  int playoutMode = 0;
  bool avtPlayout = false;

  CodecDefinition codecs[kMaxCodecs];
  int codecCount = 0;

  PacketBuffer packets;
  DelayManager delayManager;
  BufferLevelFilter level;
  DecisionLogic decisions;
  TimeStretcher stretcher;
  ToneGenerator tones;

  // nextTs means something only while this is set; StartTimeline sets it and Flush clears it.
  bool started = false;
  bool everDecoded = false;
  std::uint32_t nextTs = 0; // timestamp of the sample after the speech buffer's end
  bool haveSsrc = false;
  std::uint32_t ssrc = 0;
  // Payload type whose decoder was last initialised; -1 makes the next decoded packet run its
  // codec's init again.
  int currentPt = -1;
  // Length of the last good frame, which stands in for the length of a packet that fails to
  // decode.
  int frameSamples = 160;
  std::int32_t concealedCredit = 0; // concealment in place not yet skipped over
  // Audio not yet delivered: the first syncLength samples are valid, new audio goes on the end and
  // Output takes from the front.
  std::int16_t sync[kSyncCapacity] = {};
  int syncLength = 0;
  // Scratch space shared by decoding, concealment and tones, so its content lasts only until the
  // next of these runs.
  std::int16_t decoded[kDecodeCapacity] = {};

  struct Event {
    bool active = false;
    bool ended = false;
    std::uint32_t timestamp = 0;
    // In samples from timestamp; later packets of the same event can raise it.
    std::uint32_t duration = 0;
    // Samples of tone played past the known duration while waiting for an update.
    int extension = 0;
  } event;

  NetworkStatistics stats;
  PitchRepeatConcealer ownConcealer;
  // Not owned when it points at the caller's concealer, which must then live as long as it is set
  // here.
  LossConcealer* concealer = nullptr;

  // The code stays until another failure replaces it or Init succeeds; other successful calls do
  // not clear it.
  int Fail(int code) {
    error = code;
    return -1;
  }

  const CodecDefinition* FindCodec(int pt) const {
    for (int i = 0; i < codecCount; ++i) {
      if (codecs[i].payloadType == pt) {
        return &codecs[i];
      }
    }
    return nullptr;
  }

  // Drops the audio and the time line but keeps the codecs, the statistics, the SSRC and the delay
  // histogram. Playout starts again with the next packet that finds started cleared.
  void Flush() {
    packets.Flush();
    syncLength = 0;
    started = false;
    everDecoded = false;
    currentPt = -1;
    concealedCredit = 0;
    event.active = false;
    delayManager.Restart();
    level.Reset();
  }

  void Append(const std::int16_t* pcm, int n) {
    // Clamped to the room left. Output calls Produce only below 10 ms of audio, so at 48 kHz even
    // a full decode fits: 479 + 12000 is under 16384.
    n = std::min(n, kSyncCapacity - syncLength);
    std::memcpy(sync + syncLength, pcm, sizeof(std::int16_t) * n);
    syncLength += n;
  }

  void AppendSilence(int n) {
    n = std::min(n, kSyncCapacity - syncLength);
    std::memset(sync + syncLength, 0, sizeof(std::int16_t) * n);
    syncLength += n;
  }

  void AppendConcealment(int n) {
    n = std::min({n, kSyncCapacity - syncLength, kDecodeCapacity});
    concealer->Conceal(decoded, n);
    Append(decoded, n);
    stats.concealedSamples += n;
  }

  void AppendTone(int n) {
    n = std::min({n, kSyncCapacity - syncLength, kDecodeCapacity});
    tones.Generate(decoded, n);
    // The concealer hears the tone as good audio, so a loss right after it continues from what was
    // really played. AddGood may change the samples, hence it runs before Append.
    concealer->AddGood(decoded, n);
    Append(decoded, n);
    stats.toneSamples += n;
  }

  // Plays the running telephone event, if it covers the next sample.
  bool PlayTone() {
    if (!event.active || !avtPlayout) {
      return false;
    }
    // The signed difference keeps the order right when the 32-bit timestamp wraps: nextTs 5 and an
    // event at 0xFFFFFFF6 give 15.
    const std::int32_t into = static_cast<std::int32_t>(nextTs - event.timestamp);
    // The event still lies ahead. It stays active, and Produce treats its start as the end of the
    // gap.
    if (into < 0) {
      return false;
    }
    if (static_cast<std::uint32_t>(into) < event.duration) {
      // The last block is cut at the event's end: with a duration of 360 and 320 already played,
      // 40 samples remain.
      const int n = static_cast<int>(std::min<std::uint32_t>(n10, event.duration - into));
      AppendTone(n);
      nextTs += n;
      return true;
    }
    // Held only while no end was signalled, no packet waits at nextTs and the extension is under
    // two seconds, so a lost end packet cannot leave the tone sounding forever.
    if (!event.ended && event.extension < 2 * fs && packets.Find(nextTs) < 0) {
      // Updates are late: keep the tone going without moving the time line.
      AppendTone(n10);
      event.extension += n10;
      return true;
    }
    event.active = false;
    return false;
  }

  // Runs after a good decode, when the new frame is already at the end of sync for the stretcher
  // to work on.
  void AdjustDelay() {
    const int target = delayManager.TargetDelay();
    stats.targetDelaySamples = target;
    stats.currentDelaySamples = static_cast<std::int32_t>(level.level());
    if (!level.has() || playoutMode != 0) {
      return;
    }
    switch (decisions.AfterDecode(level.level(), target)) {
    case Stretch::kAccelerate:
    case Stretch::kForceAccelerate: {
      if (packets.Find(nextTs) < 0) {
        break; // no surplus waits behind this audio: shortening it would only underrun
      }
      const bool force = decisions.AfterDecode(level.level(), target) == Stretch::kForceAccelerate;
      // nextTs stays where it is, as it counts the sender's samples: taking p samples out of sync
      // shortens the delay, not the time line. The level is told at once, with the opposite sign
      // to Expand.
      const int p = stretcher.Accelerate(sync, &syncLength, force);
      level.Shift(p);
      stats.acceleratedSamples += p;
      break;
    }
    case Stretch::kExpand: {
      const int p = stretcher.Expand(sync, &syncLength, kSyncCapacity);
      level.Shift(-p);
      stats.expandedSamples += p;
      break;
    }
    case Stretch::kNone:
      break;
    }
  }

  // Uses up the packet whatever happens. An unknown codec, a failed init or an unusable sample
  // count becomes concealment of the last frame's length, and the time line moves just as far, so
  // playout does not stall on a bad packet.
  void Decode(int slot) {
    const PacketHeader& h = packets.Header(slot);
    const CodecDefinition* codec = FindCodec(h.payloadType);
    int n = -1;
    if (codec) {
      if (currentPt != codec->payloadType) {
        if (codec->init && codec->init(codec->state) != 0) {
          error = kErrDecoderInit;
          codec = nullptr;
        } else {
          // Set only after init succeeded, so the next packet tries a failed init again.
          currentPt = codec->payloadType;
        }
      }
      if (codec) {
        std::int16_t speechType = 1;
        n = codec->decode(codec->state, packets.Payload(slot), h.length, decoded, &speechType);
      }
    }
    // The decoder reads straight from the packet's slot, so the slot is released only after the
    // call.
    packets.Remove(slot);
    ++stats.packetsDecoded;
    // The packet that was due has come, so earlier concealment no longer stands for missing audio.
    concealedCredit = 0;
    if (n <= 0 || n > kDecodeCapacity) {
      AppendConcealment(frameSamples);
      nextTs += frameSamples;
      return;
    }
    frameSamples = n;
    everDecoded = true;
    // Must come before Append, since the concealer may blend the join into decoded in place.
    concealer->AddGood(decoded, n);
    Append(decoded, n);
    nextTs += n;
    AdjustDelay();
  }

  // Adds at least one sample to the speech buffer (or moves the time line).
  void Produce() {
    if (started) {
      // Clearing out old packets first means that whatever Find and Earliest see lies at or after
      // nextTs.
      stats.lateDiscarded += packets.DropOlderThan(nextTs);
      if (PlayTone()) {
        return;
      }
    }
    PlayoutState state;
    state.started = started;
    state.everDecoded = everDecoded;
    state.concealedCredit = concealedCredit;
    const int slot = started ? packets.Find(nextTs) : -1;
    state.packetAtNext = slot >= 0;
    const int first = started && slot < 0 ? packets.Earliest() : -1;
    if (first >= 0) {
      // Positive here, as older packets are gone and none sits at nextTs: 1600 against an earliest
      // packet at 1920 gives 320.
      state.gap = static_cast<std::int32_t>(packets.Header(first).timestamp - nextTs);
      state.gapIsPacket = true;
    }
    if (started && event.active && avtPlayout) {
      // A tone that starts before the earliest packet ends the gap sooner. gapIsPacket then tells
      // the decision logic that no packet waits at that point.
      const std::int32_t eventGap = static_cast<std::int32_t>(event.timestamp - nextTs);
      if (eventGap > 0 && (state.gap < 0 || eventGap < state.gap)) {
        state.gap = eventGap;
        state.gapIsPacket = false;
      }
    }
    switch (decisions.Next(state)) {
    case Operation::kSilence:
      AppendSilence(n10);
      return;
    case Operation::kDecode:
      Decode(slot);
      return;
    case Operation::kWaitForFirst: {
      // Cut to the gap so that the time line lands exactly on the first packet: a lead of 200
      // samples at 8 kHz is played as 80, 80 and 40.
      const int n = std::min<std::int32_t>(state.gap, n10);
      AppendSilence(n);
      nextTs += n;
      return;
    }
    case Operation::kSkipConcealed: {
      // The missing audio was already played as concealment while waiting for it.
      const std::int32_t n = std::min(state.gap, concealedCredit);
      // Adds no audio, so Output calls Produce again. With a gap of 320 and a credit of 160, the
      // time line moves 160 and the other 160 are still missing.
      nextTs += static_cast<std::uint32_t>(n);
      concealedCredit -= n;
      stats.lateDiscarded += packets.DropOlderThan(nextTs);
      return;
    }
    case Operation::kRetime: {
      // The sender paused or jumped ahead: re-time its next packet to the target delay.
      const PacketHeader& h = packets.Header(first);
      // Negative when playing the packet now would leave less delay than the target. With an empty
      // speech buffer, a relative delay of 80 and a target of 200 it is -120, so the time line
      // jumps to 120 samples before the packet and concealment starts from there. A surplus is
      // capped at 0, and the packet is decoded right away.
      const std::int64_t wanted =
          static_cast<std::int64_t>(syncLength) + h.relativeDelay - delayManager.TargetDelay();
      const std::uint32_t retimed =
          h.timestamp + static_cast<std::int32_t>(std::min<std::int64_t>(wanted, 0));
      // The time line only jumps forward; otherwise the gap is concealed from where it stands.
      if (static_cast<std::int32_t>(retimed - nextTs) > 0) {
        nextTs = retimed;
        if (h.timestamp == nextTs) {
          Decode(first);
          return;
        }
      }
      const std::int32_t gap = static_cast<std::int32_t>(h.timestamp - nextTs);
      const int n = std::min<std::int32_t>(gap, n10);
      AppendConcealment(n);
      nextTs += n;
      return;
    }
    case Operation::kConceal: {
      // Unlike holding, this gives the audio up: nextTs moves along, and a packet that still comes
      // for this stretch counts as late.
      const int n = std::min<std::int32_t>(state.gap, n10);
      AppendConcealment(n);
      nextTs += n;
      return;
    }
    case Operation::kHold:
    case Operation::kUnderrun:
      // Conceal without moving the time line, so late audio is played when it comes; should a
      // later packet come first, the concealment stands for the missing one.
      if (everDecoded) {
        AppendConcealment(n10);
        concealedCredit += n10;
      } else {
        // Nothing was decoded yet, so there is no sound to continue, and no credit is built up.
        AppendSilence(n10);
      }
      return;
    }
  }

  // Places the time line the target delay before the first timestamp: 8000 with a target of 160
  // starts at 7840. Playing that lead is what builds up the delay.
  void StartTimeline(std::uint32_t timestamp) {
    started = true;
    nextTs = timestamp - static_cast<std::uint32_t>(delayManager.TargetDelay());
    syncLength = 0;
    concealedCredit = 0;
  }

  // Duplicates and late packets answer 0 like stored ones; only the statistics tell them apart.
  int Insert(const RtpInfo& rtp, const std::uint8_t* payload, int length, std::uint32_t receive) {
    const CodecDefinition* codec = FindCodec(rtp.payloadType);
    if (!codec) {
      return Fail(kErrUnknownPayloadType);
    }
    ++stats.packetsInserted;
    if (haveSsrc && rtp.ssrc != ssrc) {
      Flush(); // a new sender: its time line has nothing to do with the old one
    }
    haveSsrc = true;
    ssrc = rtp.ssrc;
    // Packets of one event repeat its start timestamp and would look later and later, so they
    // bypass the packet buffer and the delay estimate.
    if (codec->decoder == kDecoderTelephoneEvent) {
      return InsertEvent(rtp, payload, length);
    }
    if (length > packets.maxPayload()) {
      return Fail(kErrPayloadTooLarge);
    }
    // Checked before the delay update, so that a repeated packet is not measured as a second,
    // later arrival.
    if (packets.Contains(rtp.timestamp, rtp.sequence)) {
      ++stats.duplicatesDiscarded;
      return 0;
    }
    if (started) {
      const std::int32_t ahead = static_cast<std::int32_t>(rtp.timestamp - nextTs);
      // More than one second behind or ten seconds ahead is taken as a new time line: below -8000
      // or above 80000 at 8 kHz.
      if (ahead < -fs || ahead > 10 * fs) {
        Flush(); // the sender's time line jumped: start over
        haveSsrc = true;
        ssrc = rtp.ssrc;
      } else if (ahead < 0) {
        ++stats.lateDiscarded;
        // A late packet is lost for playout but still measured, which lets the target delay grow
        // to cover the next one.
        delayManager.Update(receive, rtp.timestamp);
        return 0;
      }
    }
    // Must come before StartTimeline, which reads the target delay this arrival has just changed.
    const std::int32_t rel = delayManager.Update(receive, rtp.timestamp);
    if (!started) {
      StartTimeline(rtp.timestamp);
    }
    // The packet's playout delay: audio ahead of it plus its own lateness. 40 samples buffered,
    // 160 up to its timestamp and a relative delay of 80 make 280.
    level.Update(static_cast<double>(syncLength) +
                 static_cast<std::int32_t>(rtp.timestamp - nextTs) + rel);
    // Makes room by dropping everything stored and keeping the new packet. The time line stays, so
    // the dropped stretch is treated like lost packets.
    if (packets.full()) {
      packets.Flush();
      ++stats.bufferFlushes;
    }
    PacketHeader h;
    h.payloadType = rtp.payloadType;
    h.sequence = rtp.sequence;
    h.timestamp = rtp.timestamp;
    h.ssrc = rtp.ssrc;
    h.relativeDelay = rel;
    h.length = static_cast<std::uint16_t>(length);
    packets.Insert(h, payload);
    return 0;
  }

  int InsertEvent(const RtpInfo& rtp, const std::uint8_t* payload, int length) {
    // The event code, the end bit with the volume, and the duration fill four bytes; anything
    // shorter is ignored without an error.
    if (length < 4 || !avtPlayout) {
      return 0;
    }
    const bool end = (payload[1] & 0x80) != 0;
    // High byte first: 0x01 0x90 is 400 samples.
    const std::uint32_t duration = (payload[2] << 8) | payload[3];
    // An update of the running event. The duration only grows and the end stays set, so updates in
    // the wrong order cannot shorten the tone.
    if (event.active && rtp.timestamp == event.timestamp) {
      event.duration = std::max(event.duration, duration);
      event.ended = event.ended || end;
      return 0;
    }
    if (event.active && static_cast<std::int32_t>(rtp.timestamp - event.timestamp) < 0) {
      return 0; // an older event's late packet
    }
    if (!started) {
      // Keeps repeated end packets from replaying a finished tone: start 1000 and duration 400
      // with nextTs at 1400 gives 0, which is past.
      StartTimeline(rtp.timestamp);
    } else if (end && static_cast<std::int32_t>(rtp.timestamp + duration - nextTs) <= 0) {
      return 0; // entirely in the past
    }
    event = Event{};
    event.active = true;
    event.ended = end;
    event.timestamp = rtp.timestamp;
    event.duration = duration;
    tones.Start(payload[0], payload[1] & 0x3F);
    return 0;
  }

  int Output(std::int16_t* out, int* samples) {
    int guard = 0;
    // A step may move the time line without adding audio, so the number of steps is bounded;
    // silence fills whatever is missing afterwards.
    while (syncLength < n10 && guard++ < 1000) {
      Produce();
    }
    if (syncLength < n10) {
      AppendSilence(n10 - syncLength);
    }
    std::memcpy(out, sync, sizeof(std::int16_t) * n10);
    syncLength -= n10;
    // The two ranges overlap when more than 10 ms remain, which memmove allows and memcpy does
    // not.
    std::memmove(sync, sync + n10, sizeof(std::int16_t) * syncLength);
    stats.outputSamples += n10;
    *samples = n10;
    return 0;
  }
};

// Null and memory without the mark both give null. The mark is read through the pointer, so any
// other pointer must at least be readable.
Kit* Get(void* instance) {
  Kit* kit = static_cast<Kit*>(instance);
  return kit && kit->magic == kMagic ? kit : nullptr;
}

} // namespace

int AssignSize(int* bytes) {
  if (!bytes) {
    return -1;
  }
  *bytes = static_cast<int>(sizeof(Kit));
  return 0;
}

int Assign(void** instance, void* memory, int bytes) {
  // These failures have no error code, as there is no instance yet to keep one.
  if (!instance || !memory || bytes < static_cast<int>(sizeof(Kit)) ||
      reinterpret_cast<std::uintptr_t>(memory) % alignof(Kit) != 0) {
    return -1;
  }
  // Constructed in the caller's memory, which the caller goes on owning and must keep while the
  // instance is in use.
  Kit* kit = new (memory) Kit();
  kit->concealer = &kit->ownConcealer;
  *instance = kit;
  return 0;
}

// May be called again: it resets the signal state but keeps the codecs, the packet memory, the
// playout settings and the statistics. An unsupported rate is refused before anything changes.
int Init(void* instance, int sampleRate) {
  Kit* kit = Get(instance);
  if (!kit) {
    return -1;
  }
  if (sampleRate != 8000 && sampleRate != 16000 && sampleRate != 32000 && sampleRate != 48000) {
    return kit->Fail(kErrSampleRate);
  }
  kit->fs = sampleRate;
  kit->n10 = sampleRate / 100;
  kit->frameSamples = sampleRate / 50;
  kit->ownConcealer.Reset(sampleRate);
  kit->delayManager.Reset(sampleRate);
  kit->decisions.Reset(sampleRate);
  kit->stretcher.Reset(sampleRate);
  kit->tones.Reset(sampleRate);
  if (kit->concealer != &kit->ownConcealer) {
    kit->concealer->Reset(sampleRate);
  }
  kit->Flush();
  kit->initialized = true;
  kit->error = kOk;
  return 0;
}

int GetRecommendedBufferSize(void* instance, const int* decoders, int count, int networkType,
                             int* maxPackets, int* bytes) {
  Kit* kit = Get(instance);
  if (!kit) {
    return -1;
  }
  if (!kit->initialized) {
    return kit->Fail(kErrNotInitialized);
  }
  if (!maxPackets || !bytes || count < 0 || (count > 0 && !decoders)) {
    return kit->Fail(kErrBadArgument);
  }
  // Slots are all of one size, so the most demanding codec decides; 64 bytes is the floor.
  int payload = 64;
  for (int i = 0; i < count; ++i) {
    const int m = MaxPayloadFor(decoders[i]);
    if (m < 0) {
      return kit->Fail(kErrUnknownDecoder);
    }
    payload = std::max(payload, m);
  }
  const int multiple = networkType == 2 ? 4 : networkType == 1 ? 2 : 1;
  // Slot sizes are multiples of 8, so the byte count halves evenly into the 16-bit words
  // AssignBuffer takes.
  const int slot = PacketBuffer::SlotBytes(payload);
  *maxPackets = kMinPackets * multiple;
  *bytes = *maxPackets * slot;
  return 0;
}

int AssignBuffer(void* instance, int maxPackets, std::int16_t* memory, int words) {
  Kit* kit = Get(instance);
  if (!kit) {
    return -1;
  }
  if (!kit->initialized) {
    return kit->Fail(kErrNotInitialized);
  }
  // Packet headers are laid directly into this memory, hence the alignment to 8 bytes.
  if (!memory || maxPackets <= 0 || reinterpret_cast<std::uintptr_t>(memory) % 8 != 0) {
    return kit->Fail(kErrBadArgument);
  }
  if (!kit->packets.Assign(reinterpret_cast<std::uint8_t*>(memory), maxPackets, 2 * words)) {
    return kit->Fail(kErrPacketBufferTooSmall);
  }
  return 0;
}

int CodecDbAdd(void* instance, const CodecDefinition& def) {
  Kit* kit = Get(instance);
  if (!kit) {
    return -1;
  }
  if (!kit->initialized) {
    return kit->Fail(kErrNotInitialized);
  }
  if (MaxPayloadFor(def.decoder) < 0) {
    return kit->Fail(kErrUnknownDecoder);
  }
  // Telephone events never reach Decode, so they need no decode function and are exempt from the
  // rate check below.
  if (def.payloadType < 0 || def.payloadType > 127 ||
      (def.decoder != kDecoderTelephoneEvent && !def.decode)) {
    return kit->Fail(kErrBadArgument);
  }
  if (def.decoder != kDecoderTelephoneEvent && def.sampleRate != kit->fs) {
    return kit->Fail(kErrCodecRate);
  }
  if (kit->FindCodec(def.payloadType)) {
    return kit->Fail(kErrPayloadTypeInUse);
  }
  if (kit->codecCount == kMaxCodecs) {
    return kit->Fail(kErrCodecDbFull);
  }
  // The definition is copied, but its state pointer still belongs to the caller and must stay
  // valid while packets are decoded.
  kit->codecs[kit->codecCount++] = def;
  return 0;
}

int SetAvtPlayout(void* instance, int on) {
  Kit* kit = Get(instance);
  if (!kit) {
    return -1;
  }
  // Switching it off also silences a running tone, as PlayTone checks it at each step.
  kit->avtPlayout = on != 0;
  return 0;
}

int SetPlayoutMode(void* instance, int mode) {
  Kit* kit = Get(instance);
  if (!kit) {
    return -1;
  }
  // Modes 1 to 3 act alike here: each one turns time stretching off.
  if (mode < 0 || mode > 3) {
    return kit->Fail(kErrBadArgument);
  }
  kit->playoutMode = mode;
  return 0;
}

int RecIn(void* instance, const RtpInfo& rtp, const std::uint8_t* payload, int length,
          std::uint32_t receiveTime) {
  Kit* kit = Get(instance);
  if (!kit) {
    return -1;
  }
  if (!kit->initialized) {
    return kit->Fail(kErrNotInitialized);
  }
  if (!kit->packets.assigned()) {
    return kit->Fail(kErrNoPacketBuffer);
  }
  // An empty payload may come with a null pointer.
  if (length < 0 || (length > 0 && !payload)) {
    return kit->Fail(kErrBadArgument);
  }
  return kit->Insert(rtp, payload, length, receiveTime);
}

int RecOut(void* instance, std::int16_t* out, int* samples) {
  Kit* kit = Get(instance);
  if (!kit) {
    return -1;
  }
  if (!kit->initialized) {
    return kit->Fail(kErrNotInitialized);
  }
  // The output needs room for sampleRate / 100 samples, 480 at 48 kHz.
  if (!out || !samples) {
    return kit->Fail(kErrBadArgument);
  }
  return kit->Output(out, samples);
}

int FlushBuffers(void* instance) {
  Kit* kit = Get(instance);
  if (!kit) {
    return -1;
  }
  kit->Flush();
  return 0;
}

int GetErrorCode(void* instance) {
  Kit* kit = Get(instance);
  // A null or unrecognised instance also reads as not initialised.
  return kit ? kit->error : kErrNotInitialized;
}

// Answers string literals, which the caller must not free.
const char* GetErrorName(int code) {
  switch (code) {
  case kOk:
    return "OK";
  case kErrNotInitialized:
    return "NOT_INITIALIZED";
  case kErrSampleRate:
    return "UNSUPPORTED_SAMPLE_RATE";
  case kErrNoPacketBuffer:
    return "PACKET_BUFFER_NOT_ASSIGNED";
  case kErrPacketBufferTooSmall:
    return "PACKET_BUFFER_TOO_SMALL";
  case kErrUnknownDecoder:
    return "UNKNOWN_DECODER";
  case kErrCodecDbFull:
    return "CODEC_DATABASE_FULL";
  case kErrPayloadTypeInUse:
    return "PAYLOAD_TYPE_ALREADY_REGISTERED";
  case kErrUnknownPayloadType:
    return "UNKNOWN_PAYLOAD_TYPE";
  case kErrPayloadTooLarge:
    return "PAYLOAD_TOO_LARGE";
  case kErrDecoderInit:
    return "DECODER_INIT_FAILED";
  case kErrBadArgument:
    return "BAD_ARGUMENT";
  case kErrCodecRate:
    return "CODEC_RATE_MISMATCH";
  case kErrInstanceMemory:
    return "INSTANCE_MEMORY_TOO_SMALL";
  default:
    return "UNKNOWN_ERROR";
  }
}

int GetNetworkStatistics(void* instance, NetworkStatistics* stats) {
  Kit* kit = Get(instance);
  if (!kit || !stats) {
    return -1;
  }
  *stats = kit->stats;
  // Taken fresh, because the stored values change only after a good decode. The counters run on
  // from Assign, through flushes and Init.
  stats->currentDelaySamples = static_cast<std::int32_t>(kit->level.level());
  stats->targetDelaySamples = kit->delayManager.TargetDelay();
  return 0;
}

int SetConcealer(void* instance, LossConcealer* concealer) {
  Kit* kit = Get(instance);
  if (!kit) {
    return -1;
  }
  kit->concealer = concealer ? concealer : &kit->ownConcealer;
  // Before Init this uses the default 8000; Init resets the chosen concealer again at the real
  // rate.
  kit->concealer->Reset(kit->fs);
  return 0;
}

} // namespace vkxjb
