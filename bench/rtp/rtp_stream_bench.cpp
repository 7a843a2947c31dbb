// CPU cost of RTP streams: pairs of RTP stream sources (PCMU, 20 ms) talk to each other on
// 127.0.0.1 in real time, driven by the virtual audio clock the way the mixer drives them. Each
// source sends and receives, so one source is one stream (send + receive).
//
//   rtp_stream_bench [pairs] [seconds]
//
// Prints the process CPU time per stream and second of audio and the streams one core would
// sustain at that cost. For instructions per second of audio, run it under callgrind twice
// with different durations and divide the difference by the extra stream-seconds.
#include "number_args.h"
#include "rtp_media_stream_source.h"
#include "rtp_port_manager.h"
#include "virtual_audio.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sys/resource.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t kLoopback = 0x7F000001;
constexpr int kRate = 8000;
constexpr int kBlock = 160;

struct Cpu {
  double user = 0;
  double system = 0;
};

Cpu CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return {u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6,
          u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6};
}

std::unique_ptr<VkxMedia::RtpMediaStreamSource> MakeSource(std::uint16_t local,
                                                           std::uint16_t remote) {
  auto s = std::make_unique<VkxMedia::RtpMediaStreamSource>(
      nullptr, 1, VkxMedia::StreamDirection::Both, 0, kRate, local, 0, 101, 0, 101, kLoopback,
      remote, 0, 0, nullptr, nullptr, -1, -1);
  if (s->Create() != 0 || s->Start() != 0) {
    return nullptr;
  }
  return s;
}

} // namespace

int main(int argc, char** argv) {
  const vkxbench::NumberArgs args(argc, argv, "rtp_stream_bench", "[pairs 1..60] [seconds]");
  if (args.done()) {
    return args.status();
  }
  const int pairs = args.Int(0, 1);
  const double seconds = args.Get(1, 10.0);
  if (pairs < 1 || pairs > 60 || seconds <= 0) {
    std::fprintf(stderr, "usage: rtp_stream_bench [pairs 1..60] [seconds]\n");
    return 2;
  }
  auto* ports = VkxAudio::RtpPortManager::Instance();
  ports->SetBasePort(static_cast<std::uint16_t>(40000 + (getpid() % 40) * 256));
  std::vector<std::unique_ptr<VkxMedia::RtpMediaStreamSource>> sources;
  for (int i = 0; i < pairs; ++i) {
    const std::uint16_t pa = ports->GetAvailablePort();
    const std::uint16_t pb = ports->GetAvailablePort();
    auto a = pa && pb ? MakeSource(pa, pb) : nullptr;
    auto b = pa && pb ? MakeSource(pb, pa) : nullptr;
    if (!a || !b) {
      std::fprintf(stderr, "cannot create stream pair %d\n", i);
      return 1;
    }
    sources.push_back(std::move(a));
    sources.push_back(std::move(b));
  }

  const long blocksWanted = std::lround(seconds * kRate / kBlock);
  std::atomic<long> blocks{0};
  double phase = 0;
  VkxMedia::VirtualAudio clock(
      kRate, kBlock, [&](const std::int16_t*, std::int16_t*, unsigned long) {
        if (blocks >= blocksWanted) {
          return 0;
        }
        std::int16_t tone[kBlock];
        for (std::int16_t& s : tone) {
          s = static_cast<std::int16_t>(8000 * std::sin(phase));
          phase = std::fmod(phase + 2 * 3.14159265358979 * 440 / kRate, 2 * 3.14159265358979);
        }
        std::int16_t heard[kBlock];
        for (auto& s : sources) {
          s->WriteCaptured(tone, sizeof tone);
          std::uint16_t bytes = sizeof heard;
          s->ReadDecoded(heard, &bytes);
        }
        ++blocks;
        return 0;
      });

  const Cpu cpu0 = CpuSeconds();
  const auto wall0 = std::chrono::steady_clock::now();
  clock.Start();
  while (blocks < blocksWanted) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  clock.Stop();
  const Cpu cpu1 = CpuSeconds();
  const double user = cpu1.user - cpu0.user;
  const double system = cpu1.system - cpu0.system;
  const double cpu = user + system;
  const double wall =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();

  std::uint64_t decoded = 0, concealed = 0, output = 0;
  int shortStreams = 0; // streams that decoded less than half the packets sent to them
  for (auto& s : sources) {
    const auto st = s->JitterStatistics();
    shortStreams += st.packetsDecoded < static_cast<std::uint64_t>(blocksWanted / 2) ? 1 : 0;
    decoded += st.packetsDecoded;
    concealed += st.concealedSamples;
    output += st.outputSamples;
  }
  const int streams = 2 * pairs;
  const double audio = static_cast<double>(blocksWanted) * kBlock / kRate;
  const double perStream = cpu / (streams * audio);
  std::printf("streams %d, audio %.1f s, wall %.1f s, CPU %.3f s (user %.3f, system %.3f)\n",
              streams, audio, wall, cpu, user, system);
  std::printf("CPU per stream: %.3f %% of one core (send + receive, PCMU, 20 ms)\n",
              100 * perStream);
  std::printf("streams one core sustains at that cost: %.0f\n", perStream > 0 ? 1 / perStream : 0);
  std::printf("packets decoded %llu, concealed %.2f %% of output\n",
              static_cast<unsigned long long>(decoded),
              output ? 100.0 * static_cast<double>(concealed) / static_cast<double>(output) : 0.0);
  sources.clear();
  std::printf("streams that decoded less than half the packets sent to them: %d of %d\n",
              shortStreams, streams);
  // Every stream must have carried audio, else the figure is the cost of fewer streams than it
  // says.
  if (decoded == 0 || shortStreams > 0) {
    std::fprintf(stderr, "FAILED not every stream carried audio\n");
    return 1;
  }
  return 0;
}
