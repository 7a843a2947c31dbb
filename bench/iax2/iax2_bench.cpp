// IAX2 throughput and cost.
//  1. Demultiplexer: mini and full frames from 64 calls of one peer handed to the demultiplexer
//     (datum copy and queueing included), in frames per second.
//  2. Calls: pairs of IAX2 calls between two protocol managers on 127.0.0.1, PCMU, 20 ms, the
//     audio driven by the virtual audio clock the way the mixer drives it; beside them the same
//     number of RTP stream pairs of the SIP path. Prints process CPU per call-second of each.
//
//   iax2_bench [calls] [seconds]
#include "iax2_client.h"
#include "iax2_manager.h"
#include "iax_media_stream_source.h"
#include "number_args.h"
#include "rtp_media_stream_source.h"
#include "rtp_port_manager.h"
#include "virtual_audio.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr int kRate = 8000;
constexpr int kBlock = 160;
std::atomic<long> gVoiceFrames{0};
// Call legs (IAX2) and streams (RTP) that received less than half the voice sent to them, or
// were never set up: a call that carried no voice measured nothing.
int gIaxShortLegs = 0;
int gRtpShortStreams = 0;

double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec / 1e6;
}

void DemuxBench() {
  Iax2Net* net = iax2_net_create(0);
  if (!net) {
    std::fprintf(stderr, "no socket\n");
    return;
  }
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  peer.sin_port = htons(4569);
  std::vector<Iax2Cdsc*> calls;
  for (int i = 0; i < 64; ++i) {
    Iax2Cdsc* c = iax2_cdsc_create(net, peer, 100 + i, 0);
    iax2_net_attach(c);
    calls.push_back(c);
  }
  std::vector<std::uint8_t> mini(4 + 160, 0xFF);
  std::vector<std::uint8_t> full(12 + 160, 0xFF);
  const long frames = 4'000'000;
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < frames; ++i) {
    Iax2Cdsc* c = calls[static_cast<std::size_t>(i % 64)];
    if (i % 50 == 0) {
      full[0] = static_cast<std::uint8_t>(0x80 | (c->remoteCallNo >> 8));
      full[1] = static_cast<std::uint8_t>(c->remoteCallNo);
      full[2] = static_cast<std::uint8_t>(c->localCallNo >> 8);
      full[3] = static_cast<std::uint8_t>(c->localCallNo);
      full[10] = 2;
      full[11] = 4;
      iax2_net_demux(net, full.data(), static_cast<int>(full.size()), peer);
    } else {
      mini[0] = static_cast<std::uint8_t>(c->remoteCallNo >> 8);
      mini[1] = static_cast<std::uint8_t>(c->remoteCallNo);
      iax2_net_demux(net, mini.data(), static_cast<int>(mini.size()), peer);
    }
    if (i % 64 == 63) {
      for (Iax2Cdsc* d : calls) {
        iax2_datum_free_list(iax2_queue_take_all(d->queue));
      }
    }
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("demultiplexer: %ld frames (2 %% full, 98 %% mini, 64 calls) in %.3f s: %.2f M "
              "frames/s, delivered %llu\n",
              frames, s, frames / s / 1e6, static_cast<unsigned long long>(net->stats.delivered));
  for (Iax2Cdsc* c : calls) {
    iax2_cdsc_free(c);
  }
  iax2_net_free(net);
}

// The owner of one call leg: received voice goes into the leg's stream source.
class Leg final : public vkx::Iax2QueueHandler {
public:
  void HandleIax2Event(Iax2Datum& d) override {
    if (d.type == kIax2Ctrl) {
      if (d.event == ANSWER || d.event == ACCEPT) {
        answered = true;
      }
      return;
    }
    std::lock_guard lock(mutex);
    if (source && d.length > 0) {
      source->PutVoiceFrame(d.time, d.payload, d.length);
      ++gVoiceFrames;
      ++frames;
    }
  }
  std::mutex mutex;
  std::shared_ptr<VkxMedia::IaxMediaStreamSource> source;
  std::unique_ptr<vkx::Iax2Client> client;
  std::shared_ptr<vkx::Iax2Queue> queue;
  std::atomic<bool> answered{false};
  long frames = 0; // voice frames received, under `mutex`
};

// Runs `sources` for `seconds` of audio on the virtual clock; the CPU seconds used.
template <typename Source> double RunAudio(const std::vector<Source*>& sources, double seconds) {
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
        for (Source* s : sources) {
          s->WriteCaptured(tone, sizeof tone);
          std::uint16_t bytes = sizeof heard;
          s->ReadDecoded(heard, &bytes);
        }
        ++blocks;
        return 0;
      });
  const double cpu0 = CpuSeconds();
  clock.Start();
  while (blocks < blocksWanted) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  clock.Stop();
  return CpuSeconds() - cpu0;
}

double IaxCalls(int calls, double seconds) {
  vkx::Iax2Manager a(nullptr, nullptr, nullptr);
  vkx::Iax2Manager b(nullptr, nullptr, nullptr);
  if (a.Init(0) != 0 || b.Init(0) != 0) {
    return -1;
  }
  std::vector<std::unique_ptr<Leg>> legs;
  std::mutex incomingMutex;
  std::vector<Leg*> incoming;
  for (int i = 0; i < calls; ++i) {
    legs.push_back(std::make_unique<Leg>());
    incoming.push_back(nullptr);
  }
  std::atomic<int> next{0};
  b.SetIncomingCallHandler([&](const Iax2NewCall&, Iax2Datum& d) {
    const int i = next++;
    if (i >= calls) {
      return false;
    }
    auto leg = std::make_unique<Leg>();
    leg->queue = b.CreateQueue(leg.get(), nullptr, true);
    leg->client = std::make_unique<vkx::Iax2Client>(b, d.cdsc, d.clock, leg->queue);
    d.ownsPeer = false;
    leg->client->DoCallTerm(4);
    leg->client->DoCallAnswer();
    std::lock_guard lock(incomingMutex);
    incoming[static_cast<std::size_t>(i)] = leg.get();
    legs.push_back(std::move(leg));
    return true;
  });
  for (int i = 0; i < calls; ++i) {
    Leg& leg = *legs[static_cast<std::size_t>(i)];
    leg.queue = a.CreateQueue(&leg, nullptr, true);
    leg.client = std::make_unique<vkx::Iax2Client>(a, vkx::Iax2Client::kModeOrig, leg.queue);
    leg.client->CallOrig(htonl(INADDR_LOOPBACK), static_cast<std::uint16_t>(b.GetPort()), "bench",
                         "", "Bench", "100", "200", "", 4, 4);
  }
  for (int wait = 0; wait < 500; ++wait) {
    bool all = true;
    for (int i = 0; i < calls; ++i) {
      all = all && legs[static_cast<std::size_t>(i)]->answered;
    }
    std::lock_guard lock(incomingMutex);
    for (Leg* leg : incoming) {
      all = all && leg;
    }
    if (all) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::vector<VkxMedia::IaxMediaStreamSource*> sources;
  std::vector<std::shared_ptr<VkxMedia::IaxMediaStreamSource>> keep;
  std::vector<Leg*> all;
  for (auto& leg : legs) {
    all.push_back(leg.get());
  }
  for (Leg* leg : all) {
    auto source = std::make_shared<VkxMedia::IaxMediaStreamSource>(0, nullptr, 1, 4,
                                                                   leg->client->VoiceChannel());
    if (source->Create() != 0 || source->Start() != 0) {
      return -1;
    }
    {
      std::lock_guard lock(leg->mutex);
      leg->source = source;
    }
    sources.push_back(source.get());
    keep.push_back(source);
  }
  const double cpu = RunAudio(sources, seconds);
  const long sent = std::lround(seconds * kRate / kBlock);
  gIaxShortLegs = 2 * calls - static_cast<int>(all.size());
  for (Leg* leg : all) {
    std::lock_guard lock(leg->mutex);
    gIaxShortLegs += leg->frames < sent / 2 ? 1 : 0;
    leg->source.reset();
  }
  keep.clear();
  for (Leg* leg : all) {
    leg->client.reset();
  }
  a.Destroy();
  b.Destroy();
  return cpu;
}

double RtpCalls(int calls, double seconds) {
  auto* ports = VkxAudio::RtpPortManager::Instance();
  ports->SetBasePort(static_cast<std::uint16_t>(42000 + (getpid() % 40) * 256));
  std::vector<std::unique_ptr<VkxMedia::RtpMediaStreamSource>> owned;
  std::vector<VkxMedia::RtpMediaStreamSource*> sources;
  for (int i = 0; i < calls; ++i) {
    const std::uint16_t pa = ports->GetAvailablePort();
    const std::uint16_t pb = ports->GetAvailablePort();
    for (auto [local, remote] : {std::pair{pa, pb}, std::pair{pb, pa}}) {
      auto s = std::make_unique<VkxMedia::RtpMediaStreamSource>(
          nullptr, 1, VkxMedia::StreamDirection::Both, 0, kRate, local, 0, 101, 0, 101, 0x7F000001u,
          remote, 0, 0, nullptr, nullptr, -1, -1);
      if (s->Create() != 0 || s->Start() != 0) {
        return -1;
      }
      sources.push_back(s.get());
      owned.push_back(std::move(s));
    }
  }
  const double cpu = RunAudio(sources, seconds);
  const long sent = std::lround(seconds * kRate / kBlock);
  for (auto* s : sources) {
    gRtpShortStreams += s->JitterStatistics().packetsDecoded < static_cast<std::uint64_t>(sent / 2);
  }
  return cpu;
}

} // namespace

int main(int argc, char** argv) {
  const vkxbench::NumberArgs args(argc, argv, "iax2_bench", "[calls 1..60] [seconds]");
  if (args.done()) {
    return args.status();
  }
  const int calls = args.Int(0, 4);
  const double seconds = args.Get(1, 10.0);
  if (calls < 1 || calls > 60 || seconds <= 0) {
    std::fprintf(stderr, "usage: iax2_bench [calls 1..60] [seconds]\n");
    return 2;
  }
  DemuxBench();
  const double iax = IaxCalls(calls, seconds);
  const double rtp = RtpCalls(calls, seconds);
  // One call is two legs (both ends in this process), as one RTP call is a stream pair.
  const double callSeconds = calls * seconds;
  std::printf("IAX2 calls (PCMU, 20 ms, both ends here): %d x %.0f s, CPU %.3f s: %.3f %% of "
              "one core per call\n",
              calls, seconds, iax, 100 * iax / callSeconds);
  std::printf("  voice frames received by the IAX2 legs: %ld of %.0f sent\n", gVoiceFrames.load(),
              2 * calls * seconds * 50);
  std::printf("SIP path RTP stream pairs (PCMU, 20 ms):   %d x %.0f s, CPU %.3f s: %.3f %% of "
              "one core per call\n",
              calls, seconds, rtp, 100 * rtp / callSeconds);
  std::printf("  legs that received less than half their voice: IAX2 %d of %d, RTP %d of %d\n",
              gIaxShortLegs, 2 * calls, gRtpShortStreams, 2 * calls);
  // Every call must have been set up and carried voice both ways, else the figures compare
  // fewer calls than they say.
  if (iax < 0 || rtp < 0 || gVoiceFrames.load() == 0 || gIaxShortLegs > 0 || gRtpShortStreams > 0) {
    std::fprintf(stderr, "FAILED not every call carried voice\n");
    return 1;
  }
  return 0;
}
