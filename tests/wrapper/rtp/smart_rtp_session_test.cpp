// Peer locking: once media flows only the negotiated peer (and a first source from elsewhere)
// gets in.
#include "rtp_test_util.h"

#include <gtest/gtest.h>

#include <thread>

using namespace rtptest;

namespace {

std::vector<std::uint8_t> Rtp(std::uint16_t seq, std::uint32_t ssrc) {
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> body(160, 0x11);
  vkxrtp::BuildRtpPacket(out, 0, false, seq, seq * 160u, ssrc, body.data(), body.size());
  return out;
}

std::size_t Drain(SmartRtpSession& s, int waitMs) {
  std::size_t n = 0;
  WaitUntil(
      [&] {
        n += TakePackets(s).size();
        return false;
      },
      waitMs);
  return n;
}

TEST(SmartRtpSession, LocksToNegotiatedPeerAndIgnoresASecondSender) {
  TestSession s = MakeSession();
  UdpSocket peer, intruder;
  s.session->SetNegotiatedPeer({kLoopback, peer.Port()});
  s.session->SetLockState(SmartRtpSession::kPeerKnown);
  for (std::uint16_t i = 1; i <= 3; ++i)
    peer.SendTo(s.port, Rtp(i, 0xA));
  ASSERT_TRUE(
      WaitUntil([&] { return s.session->GetLockState() == SmartRtpSession::kLockedToPeer; }, 2000));
  EXPECT_EQ(Drain(*s.session, 200), 3u);
  for (std::uint16_t i = 1; i <= 5; ++i)
    intruder.SendTo(s.port, Rtp(i, 0xB));
  EXPECT_EQ(Drain(*s.session, 300), 0u);
  peer.SendTo(s.port, Rtp(4, 0xA));
  EXPECT_EQ(Drain(*s.session, 300), 1u);
}

TEST(SmartRtpSession, RelayFirstThenPeerWithNewSsrcLocksToPeerOnly) {
  TestSession s = MakeSession();
  UdpSocket peer, relay, stranger;
  s.session->SetNegotiatedPeer({kLoopback, peer.Port()});
  s.session->SetLockState(SmartRtpSession::kPeerKnown);
  for (std::uint16_t i = 1; i <= 3; ++i)
    relay.SendTo(s.port, Rtp(i, 0xC));
  ASSERT_TRUE(WaitUntil(
      [&] { return s.session->GetLockState() == SmartRtpSession::kLockedToOtherAndPeer; }, 2000));
  EXPECT_EQ(s.session->GetOtherSource(), (vkxrtp::RTPIPv4Address{kLoopback, relay.Port()}));
  EXPECT_EQ(Drain(*s.session, 200), 3u);
  for (std::uint16_t i = 1; i <= 3; ++i)
    stranger.SendTo(s.port, Rtp(i, 0xD));
  EXPECT_EQ(Drain(*s.session, 300), 0u);
  for (std::uint16_t i = 1; i <= 3; ++i)
    peer.SendTo(s.port, Rtp(i, 0xE));
  ASSERT_TRUE(
      WaitUntil([&] { return s.session->GetLockState() == SmartRtpSession::kLockedToPeer; }, 2000));
  EXPECT_EQ(Drain(*s.session, 200), 3u);
  for (std::uint16_t i = 4; i <= 6; ++i)
    relay.SendTo(s.port, Rtp(i, 0xC));
  EXPECT_EQ(Drain(*s.session, 300), 0u);
}

TEST(SmartRtpSession, WithoutAKnownPeerNothingLocks) {
  TestSession s = MakeSession();
  UdpSocket one, two;
  for (std::uint16_t i = 1; i <= 3; ++i)
    one.SendTo(s.port, Rtp(i, 0xF));
  for (std::uint16_t i = 1; i <= 3; ++i)
    two.SendTo(s.port, Rtp(i, 0x10));
  EXPECT_EQ(Drain(*s.session, 400), 6u);
  EXPECT_EQ(s.session->GetLockState(), SmartRtpSession::kNoPeer);
}

} // namespace
