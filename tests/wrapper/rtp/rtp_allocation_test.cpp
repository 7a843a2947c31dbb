// A running call's packets cost no heap allocation: the thread that waits on the sockets
// ("vkx-rtp-poll") reads, parses, queues and hands over every received packet, and the sending
// thread builds and sends every packet, with buffers and packets that the session and its
// transmitter own and reuse. Counted over a few hundred packets from a real peer on 127.0.0.1
// after a short warm-up, against a bound far below one allocation a packet.
#include "codec_table.h"
#include "rtp_media_stream_source.h"
#include "rtp_port_manager.h"
#include "rtp_test_util.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <sys/prctl.h>
#include <thread>

// Counts the allocations of every thread named "vkx-rtp-poll" and of the thread that marks
// itself as the sender, while armed. The library's operator delete frees with free(), which
// matches the malloc() below.
namespace {
std::atomic<bool> gArmed{false};
std::atomic<int> gPollAllocations{0};
std::atomic<int> gSendAllocations{0};
thread_local int tIsPollThread = -1; // -1: not looked at yet
thread_local bool tSending = false;

bool IsPollThread() {
  if (tIsPollThread < 0) {
    char name[17] = {};
    prctl(PR_GET_NAME, name);
    tIsPollThread = std::strcmp(name, "vkx-rtp-poll") == 0 ? 1 : 0;
  }
  return tIsPollThread == 1;
}
} // namespace

void* operator new(std::size_t size) {
  if (gArmed.load(std::memory_order_relaxed)) {
    if (tSending) {
      gSendAllocations.fetch_add(1, std::memory_order_relaxed);
    } else if (IsPollThread()) {
      gPollAllocations.fetch_add(1, std::memory_order_relaxed);
    }
  }
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}

using namespace rtptest;

namespace {

constexpr int kWarmUp = 60;
// The warm-up ends with this many packets waiting at once (the receiving thread held off
// meanwhile), so the session's recycled packets and queue reach the size of the deepest backlog
// the counted run can build up: growing to a deeper one is a one-time cost, not a packet's.
constexpr int kDeepBacklog = 32;
constexpr int kCounted = 300;
// A few one-time growths (a queue reaching its working size) may fall into the window; one
// allocation a packet would be kCounted.
constexpr int kAllowed = 6;
// No RTCP report falls into the run (reports allocate, once every few seconds).
constexpr double kQuietRtcp = 120.0;
// A stream source keeps the usual report interval: a report or two may fall into the run on a
// slow machine, still far below one allocation a packet.
constexpr int kAllowedWithReports = kCounted / 10;
// The sender never runs further ahead of the receiver than this and a burst (a busy machine
// may leave the receiving thread unscheduled while the socket's buffer fills and drops
// datagrams); together below kDeepBacklog.
constexpr int kInFlight = 8;

std::array<std::uint8_t, 30> Key(int seed) {
  std::array<std::uint8_t, 30> k{};
  for (std::size_t i = 0; i < k.size(); ++i) {
    k[i] = static_cast<std::uint8_t>(seed + 7 * i);
  }
  return k;
}

struct FlowCase {
  const char* name;
  bool srtp;
  int burst;              // packets sent back to back, then a short pause
  bool takenOnPollThread; // as a stream source does; otherwise another thread takes them later
};

class Receiver {
public:
  explicit Receiver(bool takeOnPollThread) {
    if (takeOnPollThread) {
      session_->SetPacketListener([this] { Take(); });
    }
    port_ = FreePortPair();
    auto tx = std::make_unique<vkx::RTPUDPv4Transmitter>();
    vkx::RTPUDPv4TransmissionParams tp;
    tp.portBase = port_;
    tp.bindIp = kLoopback;
    created_ = tx->Create(tp) == 0;
    transmitter_ = tx.get();
    vkxrtp::RTPSessionParams sp;
    sp.SetOwnTimestampUnit(1.0 / 8000);
    sp.SetMinimumRTCPTransmissionInterval(vkxrtp::RTPTime(kQuietRtcp));
    created_ = created_ && session_->Create(sp, std::move(tx)) == 0;
  }
  ~Receiver() {
    session_->Destroy();
    VkxAudio::RtpPortManager::Instance()->ReleasePort(port_);
  }

  // While held, the poll thread cannot queue what it reads (it waits for the data lock).
  void Hold() { session_->BeginDataAccess(); }
  void Unhold() { session_->EndDataAccess(); }

  // Takes every waiting packet as the stream source does, checking that they come in order.
  void Take() {
    session_->BeginDataAccess();
    for (bool more = session_->GotoFirstSourceWithData(); more;
         more = session_->GotoNextSourceWithData()) {
      while (auto packet = session_->GetNextPacket()) {
        if (taken_ > 0 && packet->GetSequenceNumber() != static_cast<std::uint16_t>(last_ + 1)) {
          ++outOfOrder_;
        }
        if (packet->GetPayloadLength() != 160 || packet->GetPayloadData()[159] != 0x5A) {
          ++damaged_;
        }
        last_ = packet->GetSequenceNumber();
        ++taken_;
      }
    }
    session_->EndDataAccess();
  }

  bool created() const { return created_; }
  std::uint16_t port() const { return port_; }
  vkx::RTPUDPv4Transmitter* transmitter() { return transmitter_; }
  int taken() const { return taken_.load(); }
  int outOfOrder() const { return outOfOrder_.load(); }
  int damaged() const { return damaged_.load(); }

private:
  std::unique_ptr<SmartRtpSession> session_ = std::make_unique<SmartRtpSession>();
  vkx::RTPUDPv4Transmitter* transmitter_ = nullptr;
  std::uint16_t port_ = 0;
  bool created_ = false;
  std::atomic<int> taken_{0};
  std::atomic<int> outOfOrder_{0};
  std::atomic<int> damaged_{0};
  std::uint16_t last_ = 0;
};

class RtpSteadyState : public ::testing::TestWithParam<FlowCase> {};

TEST_P(RtpSteadyState, ReceivingAndSendingAllocateNothingPerPacket) {
  const FlowCase& c = GetParam();
  Receiver receiver(c.takenOnPollThread);
  ASSERT_TRUE(receiver.created());
  TestSession sender = MakeSession(kQuietRtcp);
  ASSERT_EQ(sender.session->AddDestination({kLoopback, receiver.port()}), 0);
  if (c.srtp) {
    const auto keyAB = Key(3), keyBA = Key(41);
    ASSERT_EQ(sender.transmitter->CreateSrtpSessions(0, keyBA.data(), keyAB.data(), 10), 0);
    ASSERT_EQ(receiver.transmitter()->CreateSrtpSessions(0, keyAB.data(), keyBA.data(), 10), 0);
  }
  std::array<std::uint8_t, 160> payload{};
  payload.fill(0x5A);
  int sent = 0;
  auto sendSome = [&](int count, bool counted) {
    for (int i = 0; i < count; ++i) {
      tSending = counted;
      const int rc = sender.session->SendPacket(payload.data(), payload.size(), 0, sent == 0, 160);
      tSending = false;
      ASSERT_EQ(rc, 0);
      ++sent;
      if (sent % c.burst == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        if (c.takenOnPollThread) {
          WaitUntil([&] { return receiver.taken() + kInFlight >= sent; }, 2000);
        } else if (sent % (4 * c.burst) == 0) {
          WaitUntil(
              [&] {
                receiver.Take();
                return receiver.taken() + kInFlight >= sent;
              },
              2000);
        }
      }
    }
  };
  auto allTaken = [&] {
    if (!c.takenOnPollThread) {
      receiver.Take();
    }
    return receiver.taken() >= sent;
  };
  // Warm-up: probation, the first packet of every pooled buffer, queues at working size.
  sendSome(kWarmUp - kDeepBacklog, false);
  ASSERT_TRUE(WaitUntil(allTaken, 5000)) << receiver.taken() << " of " << sent;
  receiver.Hold();
  for (int i = 0; i < kDeepBacklog; ++i) {
    ASSERT_EQ(sender.session->SendPacket(payload.data(), payload.size(), 0, false, 160), 0);
    ++sent;
  }
  receiver.Unhold();
  ASSERT_TRUE(WaitUntil(allTaken, 5000)) << receiver.taken() << " of " << sent;
  gPollAllocations = 0;
  gSendAllocations = 0;
  gArmed = true;
  sendSome(kCounted, true);
  const bool arrived = WaitUntil(allTaken, 5000);
  gArmed = false;
  ASSERT_TRUE(arrived) << receiver.taken() << " of " << sent;
  EXPECT_EQ(receiver.taken(), kWarmUp + kCounted);
  EXPECT_EQ(receiver.outOfOrder(), 0);
  EXPECT_EQ(receiver.damaged(), 0);
  RecordProperty("poll_thread_allocations", gPollAllocations.load());
  RecordProperty("send_allocations", gSendAllocations.load());
  EXPECT_LE(gPollAllocations.load(), kAllowed) << "receiving allocates per packet";
  EXPECT_LE(gSendAllocations.load(), kAllowed) << "sending allocates per packet";
}

INSTANTIATE_TEST_SUITE_P(Flows, RtpSteadyState,
                         ::testing::Values(FlowCase{"PacedTakenAsTheyArrive", false, 1, true},
                                           FlowCase{"BurstsTakenAsTheyArrive", false, 9, true},
                                           FlowCase{"SrtpTakenAsTheyArrive", true, 1, true},
                                           FlowCase{"QueuedAndTakenLater", false, 3, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Through the stream source: the poll thread queues each packet and hands it to the jitter
// buffer at once.
TEST(RtpSteadyStateStream, ReceivedPacketsReachTheJitterBufferWithoutAllocating) {
  const std::uint16_t local = FreePortPair();
  UdpSocket peer;
  const std::uint8_t pt = static_cast<std::uint8_t>(CodecTable[0].payloadType);
  auto source = std::make_unique<VkxMedia::RtpMediaStreamSource>(
      nullptr, 7, VkxMedia::StreamDirection::Both, 0, 8000, local, pt, 101, pt, 101, kLoopback,
      peer.Port(), 0, 0, nullptr, nullptr, -1, -1);
  ASSERT_EQ(source->Create(), 0);
  ASSERT_EQ(source->Start(), 0);
  std::vector<std::uint8_t> payload(160, 0x5A);
  std::vector<std::vector<std::uint8_t>> datagrams;
  for (int i = 0; i < kWarmUp + kCounted; ++i) {
    std::vector<std::uint8_t> d;
    vkxrtp::BuildRtpPacket(d, pt, i == 0, static_cast<std::uint16_t>(500 + i), 160u * i, 0xCAFE,
                           payload.data(), payload.size());
    datagrams.push_back(std::move(d));
  }
  auto inserted = [&] { return source->JitterStatistics().packetsInserted; };
  auto sendRange = [&](int from, int to) {
    for (int i = from; i < to; ++i) {
      peer.SendTo(local, datagrams[static_cast<std::size_t>(i)]);
      if (i % 2 == 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        WaitUntil([&] { return inserted() + kInFlight >= static_cast<unsigned>(i + 1); }, 2000);
      }
    }
  };
  sendRange(0, kWarmUp - kDeepBacklog);
  ASSERT_TRUE(
      WaitUntil([&] { return inserted() >= static_cast<unsigned>(kWarmUp - kDeepBacklog); }, 5000));
  source->session().BeginDataAccess();
  for (int i = kWarmUp - kDeepBacklog; i < kWarmUp; ++i) {
    peer.SendTo(local, datagrams[static_cast<std::size_t>(i)]);
  }
  source->session().EndDataAccess();
  ASSERT_TRUE(WaitUntil([&] { return inserted() >= static_cast<unsigned>(kWarmUp); }, 5000));
  const auto before = inserted();
  gPollAllocations = 0;
  gArmed = true;
  sendRange(kWarmUp, kWarmUp + kCounted);
  const bool arrived =
      WaitUntil([&] { return inserted() >= before + static_cast<unsigned>(kCounted); }, 5000);
  gArmed = false;
  ASSERT_TRUE(arrived) << inserted() - before << " of " << kCounted;
  RecordProperty("poll_thread_allocations", gPollAllocations.load());
  EXPECT_LE(gPollAllocations.load(), kAllowedWithReports) << "receiving allocates per packet";
  source.reset();
  VkxAudio::RtpPortManager::Instance()->ReleasePort(local);
}

} // namespace
