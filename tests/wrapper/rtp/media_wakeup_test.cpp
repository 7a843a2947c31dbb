// The media thread of an RTP stream sleeps until it has work: captured audio for a frame that
// the capture could not send itself, a recording block, a look-out now and then (received
// packets are taken by the audio clock's read, or by the session's poll thread while nothing
// reads, and a frame whose audio arrives when it is due leaves from the capturing thread).
// Counted in passes of its loop (each one a wake-up) over a few seconds, against bounds far
// above the work and far below a thread that looks every millisecond (1000 passes a second) or
// wakes for every frame. The session's poll thread likewise, in voluntary switches.
#include "../common/thread_wakeups.h"
#include "codec_table.h"
#include "rtp_media_stream_source.h"
#include "rtp_port_manager.h"
#include "rtp_test_util.h"
#include "virtual_audio.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>

// Allocations made by the thread that has counting switched on (the audio callback below):
// the mixer's calls into a stream must not allocate. The library's operator delete frees
// with free(), which matches the malloc() below.
namespace {
thread_local bool tCounting = false;
std::atomic<int> gCountedAllocations{0};
} // namespace

void* operator new(std::size_t size) {
  if (tCounting) {
    ++gCountedAllocations;
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}

using namespace rtptest;
using VkxMedia::RtpMediaStreamSource;
using VkxMedia::StreamDirection;

namespace {

constexpr int kRate = 8000;
constexpr int kBlock = 160;
constexpr int kSeconds = 3;
constexpr int kWarmUpBlocks = 25;

class Lease {
public:
  Lease() : port_(FreePortPair()) {}
  ~Lease() { VkxAudio::RtpPortManager::Instance()->ReleasePort(port_); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  std::uint16_t port() const { return port_; }

private:
  std::uint16_t port_;
};

std::unique_ptr<RtpMediaStreamSource> Source(std::uint16_t local, std::uint16_t remote,
                                             int codec = 0) {
  const std::uint8_t pt = static_cast<std::uint8_t>(CodecTable[codec].payloadType);
  auto source = std::make_unique<RtpMediaStreamSource>(nullptr, 9, StreamDirection::Both, codec,
                                                       kRate, local, pt, 101, pt, 101, 0x7F000001u,
                                                       remote, 0, 0, nullptr, nullptr, -1, -1);
  if (source->Create() != 0 || source->Start() != 0) {
    return nullptr;
  }
  return source;
}

struct CallCase {
  const char* name;
  int codec; // its frame length differs from the 20 ms capture block or not
  // The first block comes this late; it sets the send rhythm, so the blocks after it complete
  // their frames a little ahead of it.
  int firstBlockLateMs = 0;
};

class MediaWakeups : public ::testing::TestWithParam<CallCase> {
protected:
  void SetUp() override {
    a_ = Source(portA_.port(), portB_.port(), codec());
    b_ = Source(portB_.port(), portA_.port(), codec());
    ASSERT_TRUE(a_ && b_);
  }
  int codec() const { return GetParam().codec; }
  Lease portA_, portB_;
  std::unique_ptr<RtpMediaStreamSource> a_, b_;
};

TEST_P(MediaWakeups, QuietStreamsHardlyWake) {
  // Started, nothing captured and nothing received: only the occasional look-out pass.
  const std::uint64_t a0 = a_->mediaWakeups(), b0 = b_->mediaWakeups();
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
  EXPECT_LE(a_->mediaWakeups() - a0, 10u * kSeconds);
  EXPECT_LE(b_->mediaWakeups() - b0, 10u * kSeconds);
  EXPECT_EQ(a_->JitterStatistics().packetsInserted, 0u);
}

TEST_P(MediaWakeups, RunningCallSendsWithoutWakingTheMediaThread) {
  // Both directions carry a frame every 20 or 30 ms. Captured audio arrives in 20 ms blocks
  // from the sound device's clock; the block that completes a due frame sends it on the
  // capturing thread, and the clock's read takes the frames received since its last block:
  // neither the media thread nor the sessions' poll threads have anything to do (a thread woken
  // for every frame makes a pass or two per frame). The mixer's calls (WriteCaptured, which now
  // encodes and sends, and ReadDecoded, which now receives) allocate nothing once the call
  // runs.
  gCountedAllocations = 0;
  std::atomic<int> blocks{0};
  const int wanted = kSeconds * 1000 / 20;
  const int frames = wanted * 20 / CodecTable[codec()].ptimeMs;
  std::uint64_t a0 = 0, b0 = 0;
  VkxMedia::VirtualAudio clock(
      kRate, kBlock, [&](const std::int16_t*, std::int16_t*, unsigned long) {
        if (blocks >= wanted) {
          return 0;
        }
        if (blocks == 0) {
          a0 = a_->mediaWakeups();
          b0 = b_->mediaWakeups();
          std::this_thread::sleep_for(std::chrono::milliseconds(GetParam().firstBlockLateMs));
        }
        std::int16_t block[kBlock] = {};
        for (int i = 0; i < kBlock; ++i) {
          block[i] = static_cast<std::int16_t>((i % 40) * 200 - 4000);
        }
        // Each decoder is made when its first packet is decoded;
        // from then on nothing is allocated.
        tCounting = blocks >= kWarmUpBlocks;
        for (RtpMediaStreamSource* s : {a_.get(), b_.get()}) {
          s->WriteCaptured(block, sizeof block);
          std::uint16_t bytes = sizeof block;
          s->ReadDecoded(block, &bytes);
        }
        tCounting = false;
        ++blocks;
        return 0;
      });
  const long long polls0 = ThreadWakeups("vkx-rtp-poll");
  ASSERT_GE(polls0, 0) << "/proc unreadable";
  ASSERT_EQ(clock.Start(), 0);
  ASSERT_TRUE(WaitUntil([&] { return blocks >= wanted; }, kSeconds * 5000 + 2000));
  clock.Stop();
  const long long pollWakes = ThreadWakeups("vkx-rtp-poll") - polls0;
  const std::uint64_t aWakes = a_->mediaWakeups() - a0;
  const std::uint64_t bWakes = b_->mediaWakeups() - b0;
  // The frames went through: each side took most of what the other sent.
  EXPECT_GE(a_->JitterStatistics().packetsInserted, static_cast<std::uint32_t>(frames * 8 / 10));
  EXPECT_GE(b_->JitterStatistics().packetsInserted, static_cast<std::uint32_t>(frames * 8 / 10));
  // Look-outs and the odd capture that found the thread busy; the bound leaves room for a
  // slow machine.
  EXPECT_LE(aWakes, static_cast<std::uint64_t>(frames / 5)) << "passes for " << frames << " frames";
  EXPECT_LE(bWakes, static_cast<std::uint64_t>(frames / 5)) << "passes for " << frames << " frames";
  EXPECT_EQ(gCountedAllocations.load(), 0);
  // The two poll threads look five times a second each and answer RTCP; a poll thread woken
  // for every packet counts one wake-up per frame received.
  EXPECT_LE(pollWakes, 2 * kSeconds * 8) << "poll thread wake-ups for " << 2 * frames << " frames";
}

INSTANTIATE_TEST_SUITE_P(Codecs, MediaWakeups,
                         ::testing::Values(CallCase{"Pcmu20ms", 0}, CallCase{"Ilbc30ms", 27},
                                           CallCase{"Pcmu20msFirstBlockLate", 0, 7}),
                         [](const ::testing::TestParamInfo<CallCase>& info) {
                           return std::string(info.param.name);
                         });

} // namespace
