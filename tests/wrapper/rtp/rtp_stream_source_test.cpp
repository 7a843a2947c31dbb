// RTP stream sources end to end on 127.0.0.1: audio through the jitter buffer in both
// directions and through a reflector, SRTP between two sources, peer locking, and RFC 2833
// events on the wire and on receipt.
#include "appl_event_queue.h"
#include "codec_table.h"
#include "rtp_media_stream_source.h"
#include "rtp_port_manager.h"
#include "rtp_test_util.h"
#include "virtual_audio.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

using namespace rtptest;
using VkxMedia::RtpMediaStreamSource;
using VkxMedia::StreamDirection;

namespace {

constexpr int kRate = 8000;
constexpr int kBlock = 160; // 20 ms, as the mixer reads and writes
constexpr std::uint8_t kEventPt = 101;
constexpr double kPi = 3.14159265358979323846;

// An even port pair from the process's port manager, given back when done.
class PortLease {
public:
  PortLease() : port_(FreePortPair()) {}
  ~PortLease() { VkxAudio::RtpPortManager::Instance()->ReleasePort(port_); }
  PortLease(const PortLease&) = delete;
  PortLease& operator=(const PortLease&) = delete;
  std::uint16_t port() const { return port_; }

private:
  std::uint16_t port_;
};

std::vector<std::uint8_t> Key(std::uint8_t seed) {
  std::vector<std::uint8_t> k(RtpMediaStreamSource::kKeyBytes);
  for (std::size_t i = 0; i < k.size(); ++i)
    k[i] = static_cast<std::uint8_t>(seed + 13 * i);
  return k;
}

struct SourceOptions {
  int codec = 0;
  std::uint16_t localPort = 0;
  std::uint16_t remotePort = 0;
  StreamDirection direction = StreamDirection::Both;
  std::uint8_t eventSendPt = kEventPt;
  int srtpTag = 0; // 0: no SRTP
  std::vector<std::uint8_t> receiveKey = Key(1);
  std::vector<std::uint8_t> sendKey = Key(2);
  ApplEventQueue* queue = nullptr;
};

std::unique_ptr<RtpMediaStreamSource> MakeSource(const SourceOptions& o) {
  const std::uint8_t pt = static_cast<std::uint8_t>(CodecTable[o.codec].payloadType);
  auto source = std::make_unique<RtpMediaStreamSource>(
      o.queue, 7, o.direction, o.codec, kRate, o.localPort, pt, kEventPt, pt, o.eventSendPt,
      kLoopback, o.remotePort, o.srtpTag != 0, o.srtpTag, o.receiveKey.data(), o.sendKey.data(), -1,
      -1);
  if (source->Create() != 0 || source->Start() != 0) {
    return nullptr;
  }
  return source;
}

// A glide from `low` to `high` Hz once a second: a signal whose delay is unambiguous.
class Glide {
public:
  Glide(double low, double high) : low_(low), high_(high) {}
  std::int16_t Next() {
    const double f = low_ + (high_ - low_) * static_cast<double>(n_++ % kRate) / kRate;
    phase_ = std::fmod(phase_ + 2 * kPi * f / kRate, 2 * kPi);
    return static_cast<std::int16_t>(8000 * std::sin(phase_));
  }

private:
  double low_, high_;
  double phase_ = 0;
  long n_ = 0;
};

// The mixer's view of a source: captured audio in, decoded audio out, 20 ms at a time.
struct Endpoint {
  VkxMedia::NetEqMediaStreamSource* source;
  Glide glide;
  std::vector<std::int16_t> sent;
  std::vector<std::int16_t> received;
};

// Drives the endpoints with the virtual audio clock for `ms` milliseconds of audio.
void RunAudio(std::vector<Endpoint*> endpoints, int ms) {
  std::atomic<int> blocks{0};
  const int wanted = ms / 20;
  VkxMedia::VirtualAudio clock(kRate, kBlock,
                               [&](const std::int16_t*, std::int16_t*, unsigned long) {
                                 if (blocks >= wanted) {
                                   return 0;
                                 }
                                 for (Endpoint* e : endpoints) {
                                   std::int16_t block[kBlock];
                                   for (std::int16_t& s : block)
                                     s = e->glide.Next();
                                   e->sent.insert(e->sent.end(), block, block + kBlock);
                                   e->source->WriteCaptured(block, sizeof block);
                                   std::uint16_t bytes = sizeof block;
                                   e->source->ReadDecoded(block, &bytes);
                                   e->received.insert(e->received.end(), block, block + kBlock);
                                 }
                                 ++blocks;
                                 return 0;
                               });
  ASSERT_EQ(clock.Start(), 0);
  ASSERT_TRUE(WaitUntil([&] { return blocks >= wanted; }, ms * 5 + 2000));
  clock.Stop();
}

// Drives the endpoints block by block from this thread for `ms` milliseconds of audio, as the
// mixer does, but reads each next block only once every endpoint's jitter buffer holds the
// packet its peer sent from the block before (a bounded wait). The buffers then see a steady
// network whatever the scheduling of a loaded machine, so a comparison of the audio shows what
// the streams do to it rather than how late a thread ran; the senders keep their own rhythm.
// Returns how many waits ran out: each is a packet that never arrived.
int RunAudioInStep(std::vector<Endpoint*> endpoints, int ms) {
  const int wanted = ms / 20;
  int missed = 0;
  for (int block = 0; block < wanted; ++block) {
    for (Endpoint* e : endpoints) {
      std::int16_t samples[kBlock];
      for (std::int16_t& s : samples)
        s = e->glide.Next();
      e->sent.insert(e->sent.end(), samples, samples + kBlock);
      e->source->WriteCaptured(samples, sizeof samples);
      std::uint16_t bytes = sizeof samples;
      e->source->ReadDecoded(samples, &bytes);
      e->received.insert(e->received.end(), samples, samples + kBlock);
    }
    if (block == 0)
      continue; // a new sender's first packet is held until its second confirms it
    // The mixer's reads take what waits on the socket at the next block; here the wait looks
    // (as the session's poll thread does once reads stop) so that it sees the packet arrive.
    const auto arrived = [&] {
      return std::all_of(endpoints.begin(), endpoints.end(), [&](Endpoint* e) {
        if (auto* rtp = dynamic_cast<VkxMedia::RtpMediaStreamSource*>(e->source)) {
          rtp->session().Poll();
        }
        return e->source->JitterStatistics().packetsInserted >=
               static_cast<std::uint32_t>(block + 1);
      });
    };
    if (!WaitUntil(arrived, 1000))
      ++missed;
  }
  return missed;
}

// Best normalised correlation of the last `window` received samples with the sent signal,
// over delays up to `maxLag`; the delay found goes to *lag.
double BestCorrelation(const std::vector<std::int16_t>& sent,
                       const std::vector<std::int16_t>& received, int window, int maxLag,
                       int* lag = nullptr) {
  const int end = static_cast<int>(std::min(sent.size(), received.size()));
  const int start = end - window;
  double best = -1;
  double energyR = 0;
  for (int i = start; i < end; ++i)
    energyR += double(received[i]) * received[i];
  for (int d = 0; d <= maxLag && start - d >= 0; ++d) {
    double cross = 0, energyS = 0;
    for (int i = start; i < end; ++i) {
      cross += double(received[i]) * sent[i - d];
      energyS += double(sent[i - d]) * sent[i - d];
    }
    const double c = energyR > 0 && energyS > 0 ? cross / std::sqrt(energyR * energyS) : 0;
    if (c > best) {
      best = c;
      if (lag)
        *lag = d;
    }
  }
  return best;
}

// The received audio matches the sent audio when most 125 ms windows after the start-up
// (the first 750 ms) correlate with it at some delay; one scheduling hiccup of the test
// machine (a late clock tick that makes the buffer conceal and stretch) spoils a window or two.
constexpr int kWindow = 1000;
constexpr int kSettled = 6000;

int MatchingWindows(const std::vector<std::int16_t>& sent,
                    const std::vector<std::int16_t>& received, double bound, int* windows) {
  int good = 0;
  *windows = 0;
  const int end = static_cast<int>(std::min(sent.size(), received.size()));
  for (int at = kSettled + kWindow; at <= end; at += kWindow) {
    std::vector<std::int16_t> upTo(received.begin(), received.begin() + at);
    ++*windows;
    if (BestCorrelation(sent, upTo, kWindow, 4000) > bound)
      ++good;
  }
  return good;
}

#define EXPECT_MATCHES(sent, received, bound)                                                      \
  do {                                                                                             \
    int windows = 0;                                                                               \
    const int good = MatchingWindows(sent, received, bound, &windows);                             \
    EXPECT_GE(windows, 8);                                                                         \
    EXPECT_GE(good, windows * 7 / 10) << good << " of " << windows << " windows match";            \
  } while (0)

// ---------------------------------------------------------------------------------------------

struct CodecCase {
  const char* name;
  int codec;
  double minCorrelation;
};

class StreamExchange : public ::testing::TestWithParam<CodecCase> {};

TEST_P(StreamExchange, BothDirectionsMatchAfterTheBufferDelay) {
  const CodecCase c = GetParam();
  PortLease pa, pb;
  auto a = MakeSource({.codec = c.codec, .localPort = pa.port(), .remotePort = pb.port()});
  auto b = MakeSource({.codec = c.codec, .localPort = pb.port(), .remotePort = pa.port()});
  ASSERT_TRUE(a && b);
  Endpoint ea{a.get(), Glide(300, 900), {}, {}};
  Endpoint eb{b.get(), Glide(450, 1300), {}, {}};
  EXPECT_EQ(RunAudioInStep({&ea, &eb}, 2000), 0);

  EXPECT_MATCHES(ea.sent, eb.received, c.minCorrelation);
  EXPECT_MATCHES(eb.sent, ea.received, c.minCorrelation);
  // The delay is the buffer's: more than nothing, far less than the 400 ms searched.
  int lag = 0;
  BestCorrelation(ea.sent, eb.received, 4000, 4000, &lag);
  EXPECT_GT(lag, 0);
  EXPECT_LT(lag, 2400);
  EXPECT_EQ(b->session().GetLockState(), SmartRtpSession::kLockedToPeer);
  EXPECT_EQ(a->playedSamples(), ea.received.size());
}

INSTANTIATE_TEST_SUITE_P(Codecs, StreamExchange,
                         ::testing::Values(CodecCase{"PCMU", 0, 0.95}, CodecCase{"GSM", 1, 0.8},
                                           CodecCase{"Speex", 24, 0.7}),
                         [](const auto& info) { return std::string(info.param.name); });

// An echo peer: returns every RTP datagram to its sender under an SSRC of its own (as an
// echo service that is an RTP endpoint does; the same SSRC would be an RFC 3550 loop).
class Reflector {
public:
  Reflector() : socket_(lease_.port()), thread_([this] { Run(); }) {}
  ~Reflector() {
    stop_ = true;
    thread_.join();
  }
  std::uint16_t port() const { return socket_.Port(); }
  int reflected() const { return reflected_; }

private:
  void Run() {
    while (!stop_) {
      std::uint16_t from = 0;
      auto datagram = socket_.Receive(20, &from);
      if (!datagram || datagram->size() < vkxrtp::kRtpHeaderSize) {
        continue;
      }
      vkxrtp::WriteU32(datagram->data() + 8, 0x0BADCAFE);
      socket_.SendTo(from, *datagram);
      ++reflected_;
    }
  }
  PortLease lease_;
  UdpSocket socket_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reflected_{0};
  std::thread thread_;
};

TEST(StreamReflector, OwnStreamComesBackThroughTheJitterBuffer) {
  Reflector echo;
  PortLease pa;
  auto a = MakeSource({.codec = 0, .localPort = pa.port(), .remotePort = echo.port()});
  ASSERT_TRUE(a);
  Endpoint ea{a.get(), Glide(300, 900), {}, {}};
  EXPECT_EQ(RunAudioInStep({&ea}, 2000), 0);
  EXPECT_GT(echo.reflected(), 80);
  EXPECT_MATCHES(ea.sent, ea.received, 0.95);
}

class StreamSrtp : public ::testing::TestWithParam<int> {};

TEST_P(StreamSrtp, TwoSourcesTalkWithTheirKeys) {
  const int tag = GetParam();
  PortLease pa, pb;
  UdpSocket tap(0);
  auto a = MakeSource({.codec = 0,
                       .localPort = pa.port(),
                       .remotePort = pb.port(),
                       .srtpTag = tag,
                       .receiveKey = Key(2),
                       .sendKey = Key(1)});
  auto b = MakeSource({.codec = 0,
                       .localPort = pb.port(),
                       .remotePort = pa.port(),
                       .srtpTag = tag,
                       .receiveKey = Key(1),
                       .sendKey = Key(2)});
  ASSERT_TRUE(a && b);
  a->session().AddDestination({kLoopback, tap.Port()});
  Endpoint ea{a.get(), Glide(300, 900), {}, {}};
  Endpoint eb{b.get(), Glide(450, 1300), {}, {}};
  EXPECT_EQ(RunAudioInStep({&ea, &eb}, 2000), 0);

  auto onWire = tap.Receive(500);
  ASSERT_TRUE(onWire);
  EXPECT_EQ(onWire->size(), 12u + 160u + static_cast<std::size_t>(tag));
  EXPECT_MATCHES(ea.sent, eb.received, 0.95);
  EXPECT_MATCHES(eb.sent, ea.received, 0.95);
  EXPECT_EQ(b->transmitter()->DroppedUnauthenticated(), 0u);
}

TEST_P(StreamSrtp, WrongKeyGivesSilenceNotNoise) {
  const int tag = GetParam();
  PortLease pa, pb;
  auto a = MakeSource({.codec = 0,
                       .localPort = pa.port(),
                       .remotePort = pb.port(),
                       .srtpTag = tag,
                       .receiveKey = Key(2),
                       .sendKey = Key(1)});
  auto b = MakeSource({.codec = 0,
                       .localPort = pb.port(),
                       .remotePort = pa.port(),
                       .srtpTag = tag,
                       .receiveKey = Key(3), // not A's send key
                       .sendKey = Key(2)});
  ASSERT_TRUE(a && b);
  Endpoint ea{a.get(), Glide(300, 900), {}, {}};
  Endpoint eb{b.get(), Glide(450, 1300), {}, {}};
  RunAudio({&ea, &eb}, 600);
  EXPECT_GT(b->transmitter()->DroppedUnauthenticated(), 10u);
  EXPECT_TRUE(std::all_of(eb.received.begin(), eb.received.end(), [](auto s) { return s == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Tags, StreamSrtp, ::testing::Values(10, 4),
                         [](const auto& info) { return "Tag" + std::to_string(info.param); });

// ---------------------------------------------------------------------------------------------
// Received DTMF keys, as the application's handler sees them.

std::mutex gKeysMutex;
std::vector<std::pair<int, int>> gKeys; // call id, key

void OnDtmf(int callId, int key) {
  std::lock_guard lock(gKeysMutex);
  gKeys.emplace_back(callId, key);
}

class DtmfTest : public ::testing::Test {
protected:
  DtmfTest() {
    std::memset(&callbacks_, 0, sizeof callbacks_);
    callbacks_.setSlot(19, reinterpret_cast<void*>(&OnDtmf));
    std::lock_guard lock(gKeysMutex);
    gKeys.clear();
  }
  std::vector<int> KeysAfter(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    queue_.Dispatch();
    std::lock_guard lock(gKeysMutex);
    std::vector<int> keys;
    for (auto [call, key] : gKeys) {
      EXPECT_EQ(call, 7);
      keys.push_back(key);
    }
    return keys;
  }
  CoreEventCallbacks callbacks_;
  ApplEventQueue queue_{&callbacks_};
};

TEST_F(DtmfTest, KeysSentAreReceivedOnceEachInOrder) {
  PortLease pa, pb;
  auto a = MakeSource({.codec = 0, .localPort = pa.port(), .remotePort = pb.port()});
  auto b =
      MakeSource({.codec = 0, .localPort = pb.port(), .remotePort = pa.port(), .queue = &queue_});
  ASSERT_TRUE(a && b);
  Endpoint ea{a.get(), Glide(300, 900), {}, {}};
  Endpoint eb{b.get(), Glide(450, 1300), {}, {}};
  std::thread keys([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (std::uint8_t k : {1, 11, 1})
      EXPECT_EQ(a->SendDtmf(k), 0);
  });
  RunAudio({&ea, &eb}, 1200);
  keys.join();
  EXPECT_EQ(KeysAfter(100), (std::vector<int>{1, 11, 1}));
}

TEST_F(DtmfTest, ReceiveOnlyOrStoppedSourceRefusesKeys) {
  PortLease pa, pb;
  auto rx = MakeSource({.codec = 0,
                        .localPort = pa.port(),
                        .remotePort = pb.port(),
                        .direction = StreamDirection::Produces});
  ASSERT_TRUE(rx);
  EXPECT_EQ(rx->SendDtmf(5), -2);
  auto tx = MakeSource({.codec = 0, .localPort = pb.port(), .remotePort = pa.port()});
  ASSERT_TRUE(tx);
  tx->Stop();
  EXPECT_EQ(tx->SendDtmf(5), -2);
  EXPECT_EQ(tx->Create(), -2); // already created
}

// A raw RTP peer that the source under test is negotiated with.
class RawPeer {
public:
  RawPeer() : socket_(lease_.port()) {}
  std::uint16_t port() const { return socket_.Port(); }
  void Send(std::uint16_t to, std::uint32_t ssrc, std::uint8_t pt, std::uint32_t ts,
            const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> packet;
    vkxrtp::BuildRtpPacket(packet, pt, false, sequence_[ssrc]++, ts, ssrc, payload.data(),
                           payload.size());
    socket_.SendTo(to, packet);
  }
  // Some audio, then one event: two running packets and three end packets.
  void Key(std::uint16_t to, std::uint32_t ssrc, std::uint32_t ts, std::uint8_t key) {
    for (int i = 0; i < 3; ++i)
      Send(to, ssrc, 0, ts - 480 + 160 * i, std::vector<std::uint8_t>(160, 0xFF));
    for (std::uint16_t d : {160, 320})
      Send(to, ssrc, kEventPt, ts, {key, 0x0A, std::uint8_t(d >> 8), std::uint8_t(d)});
    for (int i = 0; i < 3; ++i)
      Send(to, ssrc, kEventPt, ts, {key, 0x8A, 0x01, 0xE0});
  }
  UdpSocket& socket() { return socket_; }

private:
  PortLease lease_;
  UdpSocket socket_;
  std::map<std::uint32_t, std::uint16_t> sequence_;
};

TEST_F(DtmfTest, EventsSurviveWrapsAndPeersStartingLower) {
  RawPeer peer;
  PortLease pb;
  auto b = MakeSource({.codec = 0,
                       .localPort = pb.port(),
                       .remotePort = peer.port(),
                       .direction = StreamDirection::Produces,
                       .queue = &queue_});
  ASSERT_TRUE(b);
  const std::uint16_t to = pb.port();
  peer.Key(to, 0x1111, 0x00000000, 3); // timestamp 0 before any report
  peer.Key(to, 0x1111, 0xFFFFFE00, 4); // just before the wrap
  peer.Key(to, 0x1111, 0x00000200, 6); // after it
  peer.Key(to, 0x2222, 0x00000100, 9); // a new sender whose clock starts lower
  peer.Key(to, 0x2222, 0x00000100, 9); // its end packets once more: the same event
  EXPECT_EQ(KeysAfter(300), (std::vector<int>{3, 4, 6, 9}));
}

TEST_F(DtmfTest, SecondSenderIsIgnoredOnceLocked) {
  PortLease pa, pb;
  RawPeer rogue;
  auto a = MakeSource({.codec = 0, .localPort = pa.port(), .remotePort = pb.port()});
  auto b =
      MakeSource({.codec = 0, .localPort = pb.port(), .remotePort = pa.port(), .queue = &queue_});
  ASSERT_TRUE(a && b);
  Endpoint ea{a.get(), Glide(300, 900), {}, {}};
  Endpoint eb{b.get(), Glide(450, 1300), {}, {}};
  std::thread intruder([&] {
    ASSERT_TRUE(WaitUntil(
        [&] { return b->session().GetLockState() == SmartRtpSession::kLockedToPeer; }, 2000));
    for (int i = 0; i < 5; ++i)
      rogue.Key(pb.port(), 0x3333, 8000 + 2000 * i, 5);
  });
  EXPECT_EQ(RunAudioInStep({&ea, &eb}, 2000), 0);
  intruder.join();
  EXPECT_TRUE(KeysAfter(50).empty());
  b->session().BeginDataAccess();
  EXPECT_EQ(b->session().GetSourceCount(), 1u);
  b->session().EndDataAccess();
  EXPECT_MATCHES(ea.sent, eb.received, 0.95);
}

// ---------------------------------------------------------------------------------------------
// What leaves for the peer: marker bit, payload types, event packets and timestamps.

struct WirePacket {
  std::uint8_t pt;
  bool marker;
  std::uint16_t sequence;
  std::uint32_t timestamp;
  std::vector<std::uint8_t> payload;
};

std::vector<WirePacket> Capture(UdpSocket& socket, int ms) {
  std::vector<WirePacket> out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    auto d = socket.Receive(20);
    if (!d || d->size() < 12)
      continue;
    out.push_back({static_cast<std::uint8_t>((*d)[1] & 0x7F), ((*d)[1] & 0x80) != 0,
                   vkxrtp::ReadU16(d->data() + 2), vkxrtp::ReadU32(d->data() + 4),
                   std::vector<std::uint8_t>(d->begin() + 12, d->end())});
  }
  return out;
}

struct EventWireCase {
  const char* name;
  std::uint8_t eventSendPt;
};

class EventWire : public ::testing::TestWithParam<EventWireCase> {};

TEST_P(EventWire, OneKeyReplacesSixFramesOfAudio) {
  const auto c = GetParam();
  RawPeer peer;
  PortLease pa;
  auto a = MakeSource({.codec = 0,
                       .localPort = pa.port(),
                       .remotePort = peer.port(),
                       .eventSendPt = c.eventSendPt});
  ASSERT_TRUE(a);
  Endpoint ea{a.get(), Glide(300, 900), {}, {}};
  std::vector<WirePacket> wire;
  std::thread sniffer([&] { wire = Capture(peer.socket(), 1100); });
  std::thread key([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(a->SendDtmf(11), 0);
  });
  RunAudio({&ea}, 1000);
  key.join();
  sniffer.join();
  ASSERT_GT(wire.size(), 20u);

  std::vector<const WirePacket*> audio, events;
  for (const auto& p : wire)
    (p.pt == 0 ? audio : events).push_back(&p);
  EXPECT_TRUE(audio.front()->marker);
  EXPECT_TRUE(std::none_of(audio.begin() + 1, audio.end(), [](auto p) { return p->marker; }));

  // Find the audio gap the key made.
  std::size_t gap = 0;
  for (std::size_t i = 1; i < audio.size(); ++i)
    if (audio[i]->timestamp - audio[i - 1]->timestamp != 160)
      gap = i;
  ASSERT_NE(gap, 0u);
  const std::uint32_t eventTs = audio[gap - 1]->timestamp + 160;
  EXPECT_EQ(audio[gap]->timestamp, eventTs + 960);

  if (c.eventSendPt == 255) {
    EXPECT_TRUE(events.empty());
    return;
  }
  ASSERT_EQ(events.size(), 8u);
  const std::uint16_t durations[8] = {160, 320, 480, 640, 800, 960, 960, 960};
  for (std::size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(events[i]->pt, c.eventSendPt);
    EXPECT_EQ(events[i]->marker, i == 0);
    EXPECT_EQ(events[i]->timestamp, eventTs);
    ASSERT_EQ(events[i]->payload.size(), 4u);
    EXPECT_EQ(events[i]->payload[0], 11);
    EXPECT_EQ(events[i]->payload[1], i < 5 ? 0x0A : 0x8A);
    EXPECT_EQ(vkxrtp::ReadU16(events[i]->payload.data() + 2), durations[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(PayloadTypes, EventWire,
                         ::testing::Values(EventWireCase{"Negotiated", 101},
                                           EventWireCase{"None", 255}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
