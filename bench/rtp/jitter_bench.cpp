// Replays the same impairment traces through our jitter-buffer kit and through speexdsp's
// jitter buffer, both in one loop on one 10 ms play-out grid, and prints for each the play-out
// delay (mean, 95th percentile), late-loss and concealed ratios, measured alike (see main's
// output). Simulated time: the result does not depend on the machine. Fails when a buffer played
// nothing, when our kit did not take in every packet that arrived, when a side played more
// packets than arrived, or when the model of our speech buffer lost step with the kit.
// Usage: rtp_jitter_bench [first-seed]
#include "jitter_kit.h"
#include "number_args.h"

#include <speex/speex_jitter.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int kFs = 8000;
constexpr int kFrame = 160; // 20 ms packets
constexpr int kBlock = 80;  // 10 ms output blocks: the grid both sides are sampled on
constexpr int kSeconds = 300;

struct Packet {
  double sendMs;
  double arriveMs; // < 0: lost
  std::uint32_t ts;
  std::uint16_t seq;
};

struct TraceSpec {
  const char* name;
  double jitterMs; // mean of the exponential delay spread
  double loss;
  double burst; // mean burst length in packets (1 = independent losses)
};

std::vector<Packet> MakeTrace(const TraceSpec& spec, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> uni(0, 1);
  std::exponential_distribution<double> spread(1.0 / std::max(spec.jitterMs, 1e-9));
  // Gilbert model: p(good->bad) and p(bad->good) give the loss rate and mean burst.
  const double leaveBad = 1.0 / spec.burst;
  const double enterBad = spec.loss > 0 ? spec.loss * leaveBad / (1 - spec.loss) : 0;
  bool bad = false;
  std::vector<Packet> trace;
  for (int i = 0; i < kSeconds * 50; ++i) {
    bad = bad ? uni(rng) >= leaveBad : uni(rng) < enterBad;
    Packet p{i * 20.0, -1, static_cast<std::uint32_t>(i * kFrame), static_cast<std::uint16_t>(i)};
    if (!bad) {
      p.arriveMs = p.sendMs + 20.0 + (spec.jitterMs > 0 ? spread(rng) : 0);
    }
    trace.push_back(p);
  }
  return trace;
}

struct Result {
  double meanDelay = 0, p95Delay = 0, lateLoss = 0, concealed = 0;
  std::size_t played = 0; // packets that reached the output
};

Result Summarise(std::vector<double>& delays, double late, double concealed) {
  Result r;
  r.played = delays.size();
  if (!delays.empty()) {
    std::sort(delays.begin(), delays.end());
    double sum = 0;
    for (double d : delays)
      sum += d;
    r.meanDelay = sum / delays.size();
    r.p95Delay = delays[static_cast<std::size_t>(0.95 * (delays.size() - 1))];
  }
  r.lateLoss = late;
  r.concealed = concealed;
  return r;
}

std::vector<const Packet*> ArrivalOrder(const std::vector<Packet>& trace) {
  std::vector<const Packet*> order;
  for (const Packet& p : trace) {
    if (p.arriveMs >= 0)
      order.push_back(&p);
  }
  std::stable_sort(order.begin(), order.end(),
                   [](auto* a, auto* b) { return a->arriveMs < b->arriveMs; });
  return order;
}

struct Decoded {
  std::vector<std::uint32_t> timestamps;
};

int DecodeTs(void* state, const std::uint8_t* payload, int, std::int16_t* out, std::int16_t* type) {
  std::uint32_t ts;
  std::memcpy(&ts, payload, 4);
  static_cast<Decoded*>(state)->timestamps.push_back(ts);
  for (int i = 0; i < kFrame; ++i)
    out[i] = static_cast<std::int16_t>(6000 * std::sin(2 * M_PI * 300.0 * (ts + i) / kFs));
  *type = 1;
  return kFrame;
}

// One 10 ms tick's delay sample and output accounting, alike for both buffers.
struct Tally {
  std::vector<double> delays; // one per tick whose block carries packet audio
  std::size_t inserted = 0;   // packets our kit took in
  std::size_t played = 0;     // packets whose audio started playing out
  std::size_t blocks = 0;     // 10 ms blocks played since the first packet audio
  std::size_t concealed = 0;  // of those, in 1/80 block units (samples), concealment
  bool started = false;

  Result Finish(std::size_t arrived) {
    const double late =
        arrived == 0 ? 0 : std::max(0.0, 1.0 - static_cast<double>(played) / arrived);
    return Summarise(delays, late,
                     blocks == 0 ? 0 : static_cast<double>(concealed) / (blocks * kBlock));
  }
};

// Our kit, with a model of the audio waiting in its speech buffer: what each output call added
// (packets decoded, concealment, tones, time stretching; the kit's statistics and the decoder
// tell) is queued with the media time it carries, and each 10 ms block played is taken from
// the queue's front, so the block's delay includes the audio queued before it. A time stretch
// is booked at the queue's end, on the audio just decoded, which is what the kit stretches; its
// exact place within that audio is not known here, so a packet's delay may be off by up to a
// pitch period while a stretch is under way.
class OursSide {
public:
  OursSide() {
    int bytes = 0;
    vkxjb::AssignSize(&bytes);
    mem_.reset(new std::max_align_t[bytes / sizeof(std::max_align_t) + 1]);
    vkxjb::Assign(&kit_, mem_.get(), bytes);
    vkxjb::Init(kit_, kFs);
    const int decoders[] = {vkxjb::kDecoderPcmu};
    int maxPackets = 0, packetBytes = 0;
    vkxjb::GetRecommendedBufferSize(kit_, decoders, 1, 2, &maxPackets, &packetBytes);
    packets_.reset(new std::int64_t[packetBytes / 8 + 1]);
    vkxjb::AssignBuffer(kit_, maxPackets, reinterpret_cast<std::int16_t*>(packets_.get()),
                        packetBytes / 2);
    vkxjb::CodecDbAdd(kit_, {vkxjb::kDecoderPcmu, 0, &DecodeTs, nullptr, &decoded_, kFs});
  }

  void Put(const Packet& p) {
    std::uint8_t payload[160] = {};
    std::memcpy(payload, &p.ts, 4);
    vkxjb::RecIn(kit_, {0, p.seq, p.ts, 1}, payload, 160, playedSamples_);
  }

  void Tick(double now, Tally& t) {
    vkxjb::NetworkStatistics before;
    vkxjb::GetNetworkStatistics(kit_, &before);
    const std::size_t decodedBefore = decoded_.timestamps.size();
    std::int16_t out[kBlock];
    int n = 0;
    vkxjb::RecOut(kit_, out, &n);
    playedSamples_ += kBlock;
    vkxjb::NetworkStatistics after;
    vkxjb::GetNetworkStatistics(kit_, &after);
    if (decoded_.timestamps.size() > decodedBefore && !anyDecoded_) {
      // Until the first packet the kit plays silence; where the first packet's waveform starts
      // in this block tells how much silence is still queued ahead of it.
      Push(kFiller, 0, SilenceAhead(out, decoded_.timestamps[decodedBefore]));
      anyDecoded_ = true;
    }
    if (anyDecoded_) {
      Push(kConcealed, 0, static_cast<int>(after.concealedSamples - before.concealedSamples));
      Push(kFiller, 0, static_cast<int>(after.toneSamples - before.toneSamples));
      for (std::size_t i = decodedBefore; i < decoded_.timestamps.size(); ++i)
        Push(kAudio, decoded_.timestamps[i], kFrame);
      Trim(static_cast<int>(after.acceleratedSamples - before.acceleratedSamples));
      Push(kFiller, 0, static_cast<int>(after.expandedSamples - before.expandedSamples));
      Play(now, t);
    }
    t.inserted = after.packetsInserted;
  }

  // Times the model lost step with the kit: a block it could not fill, more audio queued than
  // the kit's speech buffer holds after a block (it refills only below one block, by at most a
  // packet and a time stretch), or a first packet not found where the model expects it.
  std::size_t lostStep() const { return lostStep_; }

private:
  enum Kind { kAudio, kConcealed, kFiller };
  struct Span {
    Kind kind;
    std::uint32_t ts; // media time of the span's first sample (kAudio)
    int length;
    bool started; // its first sample was played
  };

  static constexpr int kMaxQueued = 4 * kFrame;

  int SilenceAhead(const std::int16_t* out, std::uint32_t ts) {
    std::int16_t expected[kFrame];
    std::int16_t type = 0;
    Decoded scratch;
    std::uint8_t payload[4];
    std::memcpy(payload, &ts, 4);
    DecodeTs(&scratch, payload, 4, expected, &type);
    for (int at = 0; at < kBlock; ++at) {
      if (std::equal(out + at, out + kBlock, expected)) {
        return at;
      }
    }
    ++lostStep_;
    return 0;
  }

  void Push(Kind kind, std::uint32_t ts, int length) {
    if (length > 0)
      queue_.push_back({kind, ts, length, false});
  }

  void Trim(int samples) {
    while (samples > 0 && !queue_.empty()) {
      const int n = std::min(samples, queue_.back().length);
      queue_.back().length -= n;
      samples -= n;
      if (queue_.back().length == 0)
        queue_.pop_back();
    }
  }

  void Play(double now, Tally& t) {
    bool sampled = false;
    int at = 0;
    while (at < kBlock && !queue_.empty()) {
      Span& s = queue_.front();
      const int n = std::min(kBlock - at, s.length);
      if (s.kind == kAudio) {
        if (!s.started) {
          s.started = true;
          ++t.played;
        }
        t.started = true;
        if (!sampled) {
          t.delays.push_back(now + at / 8.0 - s.ts / 8.0);
          sampled = true;
        }
        s.ts += n;
      } else if (s.kind == kConcealed && t.started) {
        t.concealed += n;
      }
      s.length -= n;
      at += n;
      if (s.length == 0)
        queue_.pop_front();
    }
    int queued = 0;
    for (const Span& q : queue_)
      queued += q.length;
    if (at < kBlock || queued > kMaxQueued)
      ++lostStep_;
    if (t.started)
      ++t.blocks;
  }

  std::unique_ptr<std::max_align_t[]> mem_;
  std::unique_ptr<std::int64_t[]> packets_;
  void* kit_ = nullptr;
  Decoded decoded_;
  std::uint32_t playedSamples_ = 0;
  std::deque<Span> queue_;
  bool anyDecoded_ = false;
  std::size_t lostStep_ = 0;
};

// speexdsp's buffer, asked for a 20 ms frame every other tick; the frame plays over two 10 ms
// blocks, each sampled like ours at its first sample.
class SpeexSide {
public:
  SpeexSide() : jb_(jitter_buffer_init(kFrame)) {}
  ~SpeexSide() { jitter_buffer_destroy(jb_); }
  SpeexSide(const SpeexSide&) = delete;
  SpeexSide& operator=(const SpeexSide&) = delete;

  void Put(const Packet& p) {
    char buffer[160] = {};
    std::memcpy(buffer, &p.ts, 4);
    JitterBufferPacket packet{};
    packet.data = buffer;
    packet.len = sizeof buffer;
    packet.timestamp = p.ts;
    packet.span = kFrame;
    packet.sequence = p.seq;
    jitter_buffer_put(jb_, &packet);
  }

  void Tick(double now, Tally& t) {
    if (!secondHalf_) {
      JitterBufferPacket out{};
      char outBuffer[512];
      out.data = outBuffer;
      out.len = sizeof outBuffer;
      spx_int32_t offset = 0;
      have_ = jitter_buffer_get(jb_, &out, kFrame, &offset) == JITTER_BUFFER_OK;
      jitter_buffer_tick(jb_);
      if (have_) {
        ts_ = out.timestamp;
        ++t.played;
        t.started = true;
      }
    }
    if (have_) {
      t.delays.push_back(now - (ts_ + (secondHalf_ ? kBlock : 0)) / 8.0);
    } else if (t.started) {
      t.concealed += kBlock;
    }
    if (t.started)
      ++t.blocks;
    secondHalf_ = !secondHalf_;
  }

private:
  JitterBuffer* jb_;
  bool secondHalf_ = false;
  bool have_ = false;
  std::uint32_t ts_ = 0;
};

struct Pair {
  Result ours, speex;
  std::size_t arrived = 0, oursInserted = 0, oursPlayed = 0, speexPlayed = 0, lostStep = 0;
};

// Both buffers in one loop on one 10 ms grid: each tick hands both the packets that arrived by
// then (in arrival order) and plays one block from each; the side that goes first alternates.
Pair Run(const std::vector<Packet>& trace) {
  OursSide ours;
  SpeexSide speex;
  Tally a, b;
  const auto order = ArrivalOrder(trace);
  std::size_t next = 0;
  for (int step = 0; step < kSeconds * 100 + 100; ++step) {
    const double now = step * 10.0;
    for (; next < order.size() && order[next]->arriveMs <= now; ++next) {
      ours.Put(*order[next]);
      speex.Put(*order[next]);
    }
    if (step % 2 == 0) {
      ours.Tick(now, a);
      speex.Tick(now, b);
    } else {
      speex.Tick(now, b);
      ours.Tick(now, a);
    }
  }
  Pair r;
  r.arrived = order.size();
  r.oursInserted = a.inserted;
  r.oursPlayed = a.played;
  r.speexPlayed = b.played;
  r.lostStep = ours.lostStep();
  r.ours = a.Finish(order.size());
  r.speex = b.Finish(order.size());
  return r;
}

} // namespace

int main(int argc, char** argv) {
  const vkxbench::NumberArgs args(argc, argv, "rtp_jitter_bench", "[first random seed]");
  if (args.done()) {
    return args.status();
  }
  const TraceSpec specs[] = {
      {"j0  l0%", 0, 0.0, 1},           {"j0  l3%", 0, 0.03, 1},
      {"j0  l10%", 0, 0.10, 1},         {"j20 l0%", 20, 0.0, 1},
      {"j20 l3%", 20, 0.03, 1},         {"j20 l10%", 20, 0.10, 1},
      {"j60 l0%", 60, 0.0, 1},          {"j60 l3%", 60, 0.03, 1},
      {"j60 l10%", 60, 0.10, 1},        {"j20 l3% burst4", 20, 0.03, 4},
      {"j20 l10% burst4", 20, 0.10, 4}, {"j60 l10% burst4", 60, 0.10, 4},
  };
  std::printf(
      "Our jitter-buffer kit beside speexdsp's jitter buffer, simulated time, 20 ms PCMU "
      "packets.\n"
      "Both get the same packet trace in the same loop, and both are sampled alike on one 10 ms "
      "grid:\n"
      "- delay: at play-out, per 10 ms block that carries packet audio, the time it starts "
      "playing\n"
      "  minus the send time of its first packet sample (audio waiting in the buffer "
      "included);\n"
      "- late: packets that arrived but never started playing, of the packets that arrived;\n"
      "- concealed: output played as loss concealment after the first packet played (our time\n"
      "  stretching is not concealment).\n");
  std::printf("| trace | ours mean/p95 delay ms | ours late %% | ours concealed %% | speex "
              "mean/p95 delay ms | speex late %% | speex concealed %% |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  // The traces' first random seed (default 1); others show how the figures vary between traces.
  unsigned seed = static_cast<unsigned>(args.Int(0, 1));
  bool sound = true;
  for (const auto& spec : specs) {
    const auto trace = MakeTrace(spec, seed++);
    const Pair r = Run(trace);
    const Result& a = r.ours;
    const Result& b = r.speex;
    std::printf("| %s | %.1f / %.1f | %.2f | %.2f | %.1f / %.1f | %.2f | %.2f |\n", spec.name,
                a.meanDelay, a.p95Delay, 100 * a.lateLoss, 100 * a.concealed, b.meanDelay,
                b.p95Delay, 100 * b.lateLoss, 100 * b.concealed);
    if (a.played == 0 || b.played == 0) {
      std::fprintf(stderr, "%s: a buffer played no packet\n", spec.name);
      sound = false;
    }
    if (r.oursInserted != r.arrived || r.oursPlayed > r.arrived || r.speexPlayed > r.arrived) {
      std::fprintf(stderr,
                   "%s: %zu packets arrived, ours took %zu and played %zu, speex played %zu\n",
                   spec.name, r.arrived, r.oursInserted, r.oursPlayed, r.speexPlayed);
      sound = false;
    }
    if (r.lostStep != 0) {
      std::fprintf(stderr, "%s: the model of our speech buffer lost step %zu times\n", spec.name,
                   r.lostStep);
      sound = false;
    }
  }
  return sound ? 0 : 1;
}
