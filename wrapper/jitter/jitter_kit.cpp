#include "jitter_kit.h"

#include "pitch_repeat_concealer.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <new>

namespace vkxjb {
namespace {

constexpr std::uint32_t kMagic = 0x4A424B54;
constexpr int kMaxCodecs = 16;
constexpr int kSyncCapacity = 8192;
constexpr int kDecodeCapacity = 5760; // 60 ms at 48 kHz, twice
constexpr int kHistogramBins = 500;   // 1 ms bins
constexpr int kArrivalWindow = 256;
constexpr double kDelayQuantile = 0.99;
constexpr float kForgetFactor = 0.998f;
constexpr int kMinPackets = 60;
constexpr double kPi = 3.14159265358979323846;

struct PacketSlot {
  std::uint8_t used;
  std::uint8_t payloadType;
  std::uint16_t sequence;
  std::uint32_t timestamp;
  std::uint32_t ssrc;
  std::int32_t relativeDelay;
  std::uint16_t length;
  std::uint16_t reserved;
};

int MaxPayloadFor(int decoder) {
  switch (decoder) {
  case kDecoderPcmu:
  case kDecoderPcma:
    return 480; // 60 ms
  case kDecoderIlbc:
    return 150;
  case kDecoderG729:
    return 60;
  case kDecoderSpeex8:
    return 186;
  case kDecoderGsm:
    return 99;
  case kDecoderTelephoneEvent:
    return 64;
  default:
    return -1;
  }
}

struct Kit {
  std::uint32_t magic = kMagic;
  int error = kOk;
  bool initialized = false;
  int fs = 8000;
  int n10 = 80;
  int playoutMode = 0;
  bool avtPlayout = false;

  CodecDefinition codecs[kMaxCodecs];
  int codecCount = 0;

  std::uint8_t* packetMemory = nullptr;
  int maxPackets = 0;
  int slotSize = 0;
  int slotPayload = 0;
  int packetCount = 0;

  bool started = false;
  bool everDecoded = false;
  std::uint32_t nextTs = 0; // timestamp of the sample after the speech buffer's end
  bool haveSsrc = false;
  std::uint32_t ssrc = 0;
  int currentPt = -1;
  int frameSamples = 160;
  std::int16_t sync[kSyncCapacity] = {};
  int syncLength = 0;
  std::int16_t decoded[kDecodeCapacity] = {};

  // Arrival delay relative to the fastest recent packet.
  bool haveArrival = false;
  std::uint32_t lastReceive = 0;
  std::uint32_t lastTimestamp = 0;
  std::int64_t receiveUnwrapped = 0;
  std::int64_t timestampUnwrapped = 0;
  struct Arrival {
    std::int64_t receive;
    std::int64_t offset;
  } window[kArrivalWindow] = {};
  int windowHead = 0;
  int windowCount = 0;
  float histogram[kHistogramBins] = {};
  bool haveDelay = false;
  double delay = 0;

  struct Event {
    bool active = false;
    bool ended = false;
    std::uint8_t code = 0;
    std::uint8_t volume = 10;
    std::uint32_t timestamp = 0;
    std::uint32_t duration = 0;
    int extension = 0;
    double phase1 = 0;
    double phase2 = 0;
  } event;

  NetworkStatistics stats;
  PitchRepeatConcealer ownConcealer;
  LossConcealer* concealer = nullptr;

  int Fail(int code) {
    error = code;
    return -1;
  }

  PacketSlot* Slot(int i) {
    return reinterpret_cast<PacketSlot*>(packetMemory + static_cast<std::size_t>(i) * slotSize);
  }
  std::uint8_t* SlotPayload(int i) {
    return packetMemory + static_cast<std::size_t>(i) * slotSize + sizeof(PacketSlot);
  }

  const CodecDefinition* FindCodec(int pt) const {
    for (int i = 0; i < codecCount; ++i) {
      if (codecs[i].payloadType == pt) {
        return &codecs[i];
      }
    }
    return nullptr;
  }

  void FlushPackets() {
    for (int i = 0; i < maxPackets; ++i) {
      Slot(i)->used = 0;
    }
    packetCount = 0;
  }

  void Flush() {
    if (packetMemory) {
      FlushPackets();
    }
    syncLength = 0;
    started = false;
    everDecoded = false;
    currentPt = -1;
    event.active = false;
    haveArrival = false;
    windowCount = 0;
    haveDelay = false;
  }

  int TargetDelay() const {
    float total = 0;
    for (float h : histogram) {
      total += h;
    }
    int bin = 0;
    if (total > 0) {
      float cumulative = 0;
      for (; bin < kHistogramBins - 1; ++bin) {
        cumulative += histogram[bin];
        if (cumulative >= kDelayQuantile * total) {
          break;
        }
      }
    }
    return (bin + 1 + 5) * fs / 1000; // the quantile plus 5 ms of safety
  }

  std::int32_t UpdateArrival(std::uint32_t receive, std::uint32_t timestamp) {
    if (!haveArrival) {
      receiveUnwrapped = 0;
      timestampUnwrapped = 0;
      windowCount = 0;
      haveArrival = true;
    } else {
      std::int32_t dr = static_cast<std::int32_t>(receive - lastReceive);
      if (dr < 0) { // the receive clock was reset: start measuring afresh
        dr = 0;
        windowCount = 0;
      }
      receiveUnwrapped += dr;
      timestampUnwrapped += static_cast<std::int32_t>(timestamp - lastTimestamp);
    }
    lastReceive = receive;
    lastTimestamp = timestamp;
    const std::int64_t offset = receiveUnwrapped - timestampUnwrapped;
    window[windowHead] = {receiveUnwrapped, offset};
    windowHead = (windowHead + 1) % kArrivalWindow;
    windowCount = std::min(windowCount + 1, kArrivalWindow);
    std::int64_t minOffset = offset;
    for (int i = 0; i < windowCount; ++i) {
      const Arrival& a = window[(windowHead - 1 - i + kArrivalWindow) % kArrivalWindow];
      if (receiveUnwrapped - a.receive > 2 * fs) {
        break;
      }
      minOffset = std::min(minOffset, a.offset);
    }
    const std::int64_t rel = offset - minOffset;
    const int bin = static_cast<int>(std::min<std::int64_t>(rel * 1000 / fs, kHistogramBins - 1));
    for (float& h : histogram) {
      h *= kForgetFactor;
    }
    histogram[bin] += 1.0f - kForgetFactor;
    return static_cast<std::int32_t>(std::min<std::int64_t>(rel, 1 << 30));
  }

  int FindPacket(std::uint32_t ts) {
    for (int i = 0; i < maxPackets && packetCount > 0; ++i) {
      if (Slot(i)->used && Slot(i)->timestamp == ts) {
        return i;
      }
    }
    return -1;
  }

  int EarliestPacket() {
    int best = -1;
    for (int i = 0; i < maxPackets && packetCount > 0; ++i) {
      if (Slot(i)->used &&
          (best < 0 || static_cast<std::int32_t>(Slot(i)->timestamp - Slot(best)->timestamp) < 0)) {
        best = i;
      }
    }
    return best;
  }

  void RemoveSlot(int i) {
    Slot(i)->used = 0;
    --packetCount;
  }

  void DropObsolete() {
    for (int i = 0; i < maxPackets && packetCount > 0; ++i) {
      if (Slot(i)->used && static_cast<std::int32_t>(Slot(i)->timestamp - nextTs) < 0) {
        RemoveSlot(i);
        ++stats.lateDiscarded;
      }
    }
  }

  void Append(const std::int16_t* pcm, int n) {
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
    static const double kLow[16] = {941, 697, 697, 697, 770, 770, 770, 852,
                                    852, 852, 941, 941, 697, 770, 852, 941};
    static const double kHigh[16] = {1336, 1209, 1336, 1477, 1209, 1336, 1477, 1209,
                                     1336, 1477, 1209, 1477, 1633, 1633, 1633, 1633};
    n = std::min({n, kSyncCapacity - syncLength, kDecodeCapacity});
    const double amplitude = 8000.0 * std::pow(10.0, -event.volume / 20.0) * 3.16;
    for (int i = 0; i < n; ++i) {
      double v = 0;
      if (event.code < 16) {
        v = amplitude * (std::sin(event.phase1) + std::sin(event.phase2)) / 2;
        event.phase1 = std::fmod(event.phase1 + 2 * kPi * kLow[event.code] / fs, 2 * kPi);
        event.phase2 = std::fmod(event.phase2 + 2 * kPi * kHigh[event.code] / fs, 2 * kPi);
      }
      decoded[i] = static_cast<std::int16_t>(std::clamp(std::lround(v), -32768L, 32767L));
    }
    concealer->AddGood(decoded, n);
    Append(decoded, n);
    stats.toneSamples += n;
  }

  // Plays the running telephone event, if it covers the next sample.
  bool PlayTone() {
    if (!event.active || !avtPlayout) {
      return false;
    }
    const std::int32_t into = static_cast<std::int32_t>(nextTs - event.timestamp);
    if (into < 0) {
      return false;
    }
    if (static_cast<std::uint32_t>(into) < event.duration) {
      const int n = static_cast<int>(std::min<std::uint32_t>(n10, event.duration - into));
      AppendTone(n);
      nextTs += n;
      return true;
    }
    if (!event.ended && event.extension < 2 * fs && FindPacket(nextTs) < 0) {
      // Updates are late: keep the tone going without moving the time line.
      AppendTone(n10);
      event.extension += n10;
      return true;
    }
    event.active = false;
    return false;
  }

  // One correlation search over two adjacent stretches of `x`; returns the best period.
  int BestPeriod(const std::int16_t* x, int maxPeriod, double* score, double* energy) const {
    const int minPeriod = fs / 400; // 2.5 ms
    int best = 0;
    *score = -1;
    *energy = 0;
    for (int p = minPeriod; p <= maxPeriod; ++p) {
      double c = 0, e1 = 1, e2 = 1;
      for (int i = 0; i < p; ++i) {
        c += static_cast<double>(x[i]) * x[i + p];
        e1 += static_cast<double>(x[i]) * x[i];
        e2 += static_cast<double>(x[i + p]) * x[i + p];
      }
      const double s = c / std::sqrt(e1 * e2);
      if (s > *score) {
        *score = s;
        best = p;
        *energy = (e1 + e2) / (2.0 * p);
      }
    }
    return best;
  }

  // Removes (accelerate) or inserts (expand) one period at the end of the speech buffer.
  int Stretch(bool accelerate, bool force) {
    const int maxPeriod = std::min(fs * 15 / 1000, syncLength / 2);
    if (maxPeriod < fs / 400) {
      return 0;
    }
    const int start = syncLength - 2 * maxPeriod;
    double score = 0, energy = 0;
    const int p = BestPeriod(sync + start, maxPeriod, &score, &energy);
    const bool quiet = energy < 100.0 * 100.0;
    if (p == 0 || (!force && !quiet && score < 0.3)) {
      return 0;
    }
    std::int16_t* x = sync + syncLength - 2 * p;
    if (accelerate) {
      for (int i = 0; i < p; ++i) {
        const float w = static_cast<float>(i + 1) / static_cast<float>(p + 1);
        x[i] = static_cast<std::int16_t>(std::lround(x[i] * (1 - w) + x[i + p] * w));
      }
      syncLength -= p;
      return p;
    }
    if (syncLength + p > kSyncCapacity) {
      return 0;
    }
    // x[0..p) stays, then a blend from x[p..2p) back into x[0..p), then x[p..2p) again.
    std::int16_t tail[kSyncCapacity / 4];
    if (p > static_cast<int>(sizeof tail / sizeof tail[0])) {
      return 0;
    }
    std::memcpy(tail, x + p, sizeof(std::int16_t) * p);
    for (int i = 0; i < p; ++i) {
      const float w = static_cast<float>(i + 1) / static_cast<float>(p + 1);
      x[p + i] = static_cast<std::int16_t>(std::lround(tail[i] * (1 - w) + x[i] * w));
    }
    std::memcpy(x + 2 * p, tail, sizeof(std::int16_t) * p);
    syncLength += p;
    return p;
  }

  void AdjustDelay() {
    const int target = TargetDelay();
    stats.targetDelaySamples = target;
    stats.currentDelaySamples = static_cast<std::int32_t>(delay);
    if (!haveDelay || playoutMode != 0) {
      return;
    }
    const int high = fs * 10 / 1000;
    const int low = fs * 5 / 1000;
    if (delay > target + high) {
      const int p = Stretch(true, delay > target + 4 * high);
      delay -= p;
      stats.acceleratedSamples += p;
    } else if (delay < target - low) {
      const int p = Stretch(false, false);
      delay += p;
      stats.expandedSamples += p;
    }
  }

  void Decode(int slot) {
    PacketSlot* s = Slot(slot);
    const CodecDefinition* codec = FindCodec(s->payloadType);
    int n = -1;
    if (codec) {
      if (currentPt != codec->payloadType) {
        if (codec->init && codec->init(codec->state) != 0) {
          error = kErrDecoderInit;
          codec = nullptr;
        } else {
          currentPt = codec->payloadType;
        }
      }
      if (codec) {
        std::int16_t speechType = 1;
        n = codec->decode(codec->state, SlotPayload(slot), s->length, decoded, &speechType);
      }
    }
    RemoveSlot(slot);
    ++stats.packetsDecoded;
    if (n <= 0 || n > kDecodeCapacity) {
      AppendConcealment(frameSamples);
      nextTs += frameSamples;
      return;
    }
    frameSamples = n;
    everDecoded = true;
    concealer->AddGood(decoded, n);
    Append(decoded, n);
    nextTs += n;
    AdjustDelay();
  }

  // Adds at least one sample to the speech buffer.
  void Produce() {
    if (!started) {
      AppendSilence(n10);
      return;
    }
    DropObsolete();
    if (PlayTone()) {
      return;
    }
    const int slot = FindPacket(nextTs);
    if (slot >= 0) {
      Decode(slot);
      return;
    }
    const int first = EarliestPacket();
    std::int32_t gap = -1;
    if (first >= 0) {
      gap = static_cast<std::int32_t>(Slot(first)->timestamp - nextTs);
    }
    if (event.active && avtPlayout) {
      const std::int32_t eventGap = static_cast<std::int32_t>(event.timestamp - nextTs);
      if (eventGap > 0 && (gap < 0 || eventGap < gap)) {
        gap = eventGap;
      }
    }
    if (gap > 0 && !everDecoded) { // waiting for the first packet's turn
      const int n = std::min<std::int32_t>(gap, n10);
      AppendSilence(n);
      nextTs += n;
      return;
    }
    if (gap > fs * 3 / 10 && first >= 0) {
      // The sender paused or jumped ahead: re-time its next packet to the target delay.
      const std::int64_t wanted =
          static_cast<std::int64_t>(syncLength) + Slot(first)->relativeDelay - TargetDelay();
      const std::uint32_t retimed =
          Slot(first)->timestamp + static_cast<std::int32_t>(std::min<std::int64_t>(wanted, 0));
      if (static_cast<std::int32_t>(retimed - nextTs) > 0) {
        nextTs = retimed;
        gap = static_cast<std::int32_t>(Slot(first)->timestamp - nextTs);
        if (gap == 0) {
          Decode(first);
          return;
        }
      }
    }
    if (gap > 0) { // a packet is missing: conceal it and move on
      const int n = std::min<std::int32_t>(gap, n10);
      AppendConcealment(n);
      nextTs += n;
      return;
    }
    // Nothing to play: an underrun. Conceal without moving the time line, so the late audio
    // is played when it comes (the delay is brought back down by time compression).
    if (everDecoded) {
      AppendConcealment(n10);
    } else {
      AppendSilence(n10);
    }
  }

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
    if (codec->decoder == kDecoderTelephoneEvent) {
      return InsertEvent(rtp, payload, length);
    }
    if (length > slotPayload) {
      return Fail(kErrPayloadTooLarge);
    }
    for (int i = 0; i < maxPackets && packetCount > 0; ++i) {
      if (Slot(i)->used && Slot(i)->timestamp == rtp.timestamp &&
          Slot(i)->sequence == rtp.sequence) {
        ++stats.duplicatesDiscarded;
        return 0;
      }
    }
    if (started) {
      const std::int32_t ahead = static_cast<std::int32_t>(rtp.timestamp - nextTs);
      if (ahead < -fs || ahead > 10 * fs) {
        Flush(); // the sender's time line jumped: start over
        haveSsrc = true;
        ssrc = rtp.ssrc;
      } else if (ahead < 0) {
        ++stats.lateDiscarded;
        UpdateArrival(receive, rtp.timestamp);
        return 0;
      }
    }
    const std::int32_t rel = UpdateArrival(receive, rtp.timestamp);
    if (!started) {
      started = true;
      nextTs = rtp.timestamp - static_cast<std::uint32_t>(TargetDelay());
      syncLength = 0;
    }
    const double measured =
        static_cast<double>(syncLength) + static_cast<std::int32_t>(rtp.timestamp - nextTs) + rel;
    delay = haveDelay ? 0.9 * delay + 0.1 * measured : measured;
    haveDelay = true;
    if (packetCount >= maxPackets) {
      FlushPackets();
      ++stats.bufferFlushes;
    }
    int free = 0;
    while (Slot(free)->used) {
      ++free;
    }
    PacketSlot* s = Slot(free);
    s->used = 1;
    s->payloadType = rtp.payloadType;
    s->sequence = rtp.sequence;
    s->timestamp = rtp.timestamp;
    s->ssrc = rtp.ssrc;
    s->relativeDelay = rel;
    s->length = static_cast<std::uint16_t>(length);
    if (length > 0) {
      std::memcpy(SlotPayload(free), payload, static_cast<std::size_t>(length));
    }
    ++packetCount;
    return 0;
  }

  int InsertEvent(const RtpInfo& rtp, const std::uint8_t* payload, int length) {
    if (length < 4 || !avtPlayout) {
      return 0;
    }
    const bool end = (payload[1] & 0x80) != 0;
    const std::uint32_t duration = (payload[2] << 8) | payload[3];
    if (event.active && rtp.timestamp == event.timestamp) {
      event.duration = std::max(event.duration, duration);
      event.ended = event.ended || end;
      return 0;
    }
    if (event.active && static_cast<std::int32_t>(rtp.timestamp - event.timestamp) < 0) {
      return 0; // an older event's late packet
    }
    if (!started) {
      started = true;
      nextTs = rtp.timestamp - static_cast<std::uint32_t>(TargetDelay());
      syncLength = 0;
    } else if (end && static_cast<std::int32_t>(rtp.timestamp + duration - nextTs) <= 0) {
      return 0; // entirely in the past
    }
    event = Event{};
    event.active = true;
    event.ended = end;
    event.code = payload[0];
    event.volume = payload[1] & 0x3F;
    event.timestamp = rtp.timestamp;
    event.duration = duration;
    return 0;
  }

  int Output(std::int16_t* out, int* samples) {
    int guard = 0;
    while (syncLength < n10 && guard++ < 1000) {
      Produce();
    }
    if (syncLength < n10) {
      AppendSilence(n10 - syncLength);
    }
    std::memcpy(out, sync, sizeof(std::int16_t) * n10);
    syncLength -= n10;
    std::memmove(sync, sync + n10, sizeof(std::int16_t) * syncLength);
    stats.outputSamples += n10;
    *samples = n10;
    return 0;
  }
};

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
  if (!instance || !memory || bytes < static_cast<int>(sizeof(Kit)) ||
      reinterpret_cast<std::uintptr_t>(memory) % alignof(Kit) != 0) {
    return -1;
  }
  Kit* kit = new (memory) Kit();
  kit->concealer = &kit->ownConcealer;
  *instance = kit;
  return 0;
}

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
  int payload = 64;
  for (int i = 0; i < count; ++i) {
    const int m = MaxPayloadFor(decoders[i]);
    if (m < 0) {
      return kit->Fail(kErrUnknownDecoder);
    }
    payload = std::max(payload, m);
  }
  const int multiple = networkType == 2 ? 4 : networkType == 1 ? 2 : 1;
  const int slot = static_cast<int>((sizeof(PacketSlot) + payload + 7) / 8 * 8);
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
  if (!memory || maxPackets <= 0 || reinterpret_cast<std::uintptr_t>(memory) % 8 != 0) {
    return kit->Fail(kErrBadArgument);
  }
  const int slot = (2 * words / maxPackets) / 8 * 8;
  if (slot < static_cast<int>(sizeof(PacketSlot)) + 64) {
    return kit->Fail(kErrPacketBufferTooSmall);
  }
  kit->packetMemory = reinterpret_cast<std::uint8_t*>(memory);
  kit->maxPackets = maxPackets;
  kit->slotSize = slot;
  kit->slotPayload = std::min(65535, slot - static_cast<int>(sizeof(PacketSlot)));
  kit->FlushPackets();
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
  kit->codecs[kit->codecCount++] = def;
  return 0;
}

int SetAvtPlayout(void* instance, int on) {
  Kit* kit = Get(instance);
  if (!kit) {
    return -1;
  }
  kit->avtPlayout = on != 0;
  return 0;
}

int SetPlayoutMode(void* instance, int mode) {
  Kit* kit = Get(instance);
  if (!kit) {
    return -1;
  }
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
  if (!kit->packetMemory) {
    return kit->Fail(kErrNoPacketBuffer);
  }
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
  return kit ? kit->error : kErrNotInitialized;
}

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
  stats->currentDelaySamples = static_cast<std::int32_t>(kit->delay);
  stats->targetDelaySamples = kit->TargetDelay();
  return 0;
}

int SetConcealer(void* instance, LossConcealer* concealer) {
  Kit* kit = Get(instance);
  if (!kit) {
    return -1;
  }
  kit->concealer = concealer ? concealer : &kit->ownConcealer;
  kit->concealer->Reset(kit->fs);
  return 0;
}

} // namespace vkxjb
