// Replays the same impairment traces through our jitter-buffer kit and through speexdsp's
// jitter buffer and prints playout delay (mean, 95th percentile), late-loss and
// concealed-frame ratios for each. Simulated time: the result does not depend on the machine.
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
#include <memory>
#include <random>
#include <vector>

namespace {

constexpr int kFs = 8000;
constexpr int kFrame = 160;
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

Result RunOurs(const std::vector<Packet>& trace) {
  int bytes = 0;
  vkxjb::AssignSize(&bytes);
  std::unique_ptr<std::max_align_t[]> mem(
      new std::max_align_t[bytes / sizeof(std::max_align_t) + 1]);
  void* kit = nullptr;
  vkxjb::Assign(&kit, mem.get(), bytes);
  vkxjb::Init(kit, kFs);
  const int decoders[] = {vkxjb::kDecoderPcmu};
  int maxPackets = 0, packetBytes = 0;
  vkxjb::GetRecommendedBufferSize(kit, decoders, 1, 2, &maxPackets, &packetBytes);
  std::unique_ptr<std::int64_t[]> packets(new std::int64_t[packetBytes / 8 + 1]);
  vkxjb::AssignBuffer(kit, maxPackets, reinterpret_cast<std::int16_t*>(packets.get()),
                      packetBytes / 2);
  Decoded decoded;
  vkxjb::CodecDbAdd(kit, {vkxjb::kDecoderPcmu, 0, &DecodeTs, nullptr, &decoded, kFs});
  const auto order = ArrivalOrder(trace);
  std::size_t next = 0;
  std::vector<double> delays;
  std::int16_t out[80];
  std::uint32_t played = 0;
  for (int step = 0; step < kSeconds * 100 + 100; ++step) {
    const double now = step * 10.0;
    while (next < order.size() && order[next]->arriveMs <= now) {
      std::uint8_t payload[160] = {};
      std::memcpy(payload, &order[next]->ts, 4);
      vkxjb::RecIn(kit, {0, order[next]->seq, order[next]->ts, 1}, payload, 160, played);
      ++next;
    }
    const std::size_t before = decoded.timestamps.size();
    int n = 0;
    vkxjb::RecOut(kit, out, &n);
    played += 80;
    for (std::size_t i = before; i < decoded.timestamps.size(); ++i) {
      delays.push_back(now - decoded.timestamps[i] / 8.0);
    }
  }
  vkxjb::NetworkStatistics s;
  vkxjb::GetNetworkStatistics(kit, &s);
  return Summarise(delays,
                   static_cast<double>(s.lateDiscarded) / std::max<std::size_t>(order.size(), 1),
                   static_cast<double>(s.concealedSamples) / s.outputSamples);
}

Result RunSpeex(const std::vector<Packet>& trace) {
  JitterBuffer* jb = jitter_buffer_init(kFrame);
  const auto order = ArrivalOrder(trace);
  std::size_t next = 0;
  std::vector<double> delays;
  int missing = 0, frames = 0;
  std::size_t playedPackets = 0;
  char buffer[512];
  for (int step = 0; step < kSeconds * 50 + 50; ++step) {
    const double now = step * 20.0;
    while (next < order.size() && order[next]->arriveMs <= now) {
      JitterBufferPacket p{};
      std::uint32_t ts = order[next]->ts;
      std::memcpy(buffer, &ts, 4);
      p.data = buffer;
      p.len = 160;
      p.timestamp = order[next]->ts;
      p.span = kFrame;
      p.sequence = order[next]->seq;
      jitter_buffer_put(jb, &p);
      ++next;
    }
    JitterBufferPacket out{};
    char outBuffer[512];
    out.data = outBuffer;
    out.len = sizeof outBuffer;
    spx_int32_t offset = 0;
    const int rc = jitter_buffer_get(jb, &out, kFrame, &offset);
    ++frames;
    if (rc == JITTER_BUFFER_OK) {
      delays.push_back(now - out.timestamp / 8.0);
      ++playedPackets;
    } else {
      ++missing;
    }
    jitter_buffer_tick(jb);
  }
  jitter_buffer_destroy(jb);
  // Every packet that arrived but was never played was late (or dropped by the buffer).
  const double late =
      order.empty() ? 0 : std::max(0.0, 1.0 - static_cast<double>(playedPackets) / order.size());
  return Summarise(delays, late, static_cast<double>(missing) / frames);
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
  std::printf("| trace | ours mean/p95 delay ms | ours late %% | ours concealed %% | speex "
              "mean/p95 delay ms | speex late %% | speex concealed %% |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  // The traces' first random seed (default 1); others show how the figures vary between traces.
  unsigned seed = static_cast<unsigned>(args.Int(0, 1));
  bool played = true;
  for (const auto& spec : specs) {
    const auto trace = MakeTrace(spec, seed++);
    const Result a = RunOurs(trace);
    const Result b = RunSpeex(trace);
    played = played && a.played > 0 && b.played > 0;
    std::printf("| %s | %.1f / %.1f | %.2f | %.2f | %.1f / %.1f | %.2f | %.2f |\n", spec.name,
                a.meanDelay, a.p95Delay, 100 * a.lateLoss, 100 * a.concealed, b.meanDelay,
                b.p95Delay, 100 * b.lateLoss, 100 * b.concealed);
  }
  if (!played) {
    std::fprintf(stderr, "a buffer played no packet of a trace\n");
    return 1;
  }
  return 0;
}
