// The network demultiplexer: call numbers and their slots, the per-address cap, and where
// each kind of datagram goes.
#include "iax2_net.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

sockaddr_in Peer(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip, &a.sin_addr);
  a.sin_port = htons(port);
  return a;
}

struct NetDeleter {
  void operator()(Iax2Net* n) const { iax2_net_free(n); }
};

class Iax2NetTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_NE(net_.get(), nullptr); }
  void TearDown() override {
    for (Iax2Cdsc* c : cdscs_) {
      iax2_cdsc_free(c);
    }
  }
  Iax2Cdsc* Make(const sockaddr_in& peer, int remote = 0, int local = 0) {
    Iax2Cdsc* c = iax2_cdsc_create(net_.get(), peer, remote, local);
    cdscs_.push_back(c);
    return c;
  }
  std::size_t Count(Iax2Cdsc* c) { return iax2_queue_count(c->queue); }

  std::unique_ptr<Iax2Net, NetDeleter> net_{iax2_net_create(0)};
  std::vector<Iax2Cdsc*> cdscs_;
};

TEST_F(Iax2NetTest, LocalNumbersWrapAndNeverReuseALiveSlot) {
  const sockaddr_in peer = Peer("127.0.0.1", 4569);
  Iax2Cdsc* live = Make(peer);
  net_->nextCallNo = 32767;
  ASSERT_EQ(iax2_net_attach(live), 1);
  EXPECT_EQ(live->localCallNo, 32767);
  EXPECT_EQ(net_->nextCallNo, 2);
  Iax2Cdsc* next = Make(peer);
  ASSERT_EQ(iax2_net_attach(next), 1);
  EXPECT_EQ(next->localCallNo, 2);
  // The counter comes round to a number still held by the same peer: it is skipped.
  net_->nextCallNo = 32767;
  Iax2Cdsc* third = Make(peer);
  ASSERT_EQ(iax2_net_attach(third), 1);
  EXPECT_EQ(third->localCallNo, 3);
  // A fixed number that is taken is refused, and the holder keeps its slot.
  Iax2Cdsc* clash = Make(peer, 0, 2);
  EXPECT_EQ(iax2_net_attach(clash), 0);
  const std::vector<std::uint8_t> frame = {0x80, 9, 0, 2, 0, 0, 0, 1, 0, 0, 6, 2};
  iax2_net_demux(net_.get(), frame.data(), 12, peer);
  EXPECT_EQ(Count(next), 1u);
  EXPECT_EQ(next->remoteCallNo, 9);
  // A second descriptor with the same remote number of that peer is refused too.
  EXPECT_EQ(iax2_net_attach(Make(peer, 9, 0)), 0);
}

TEST_F(Iax2NetTest, EachPeerAddressHoldsABoundedNumberOfCalls) {
  net_->maxPerAddress = 4;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(iax2_net_attach(Make(Peer("10.0.0.1", static_cast<std::uint16_t>(5000 + i)), 10 + i)),
              1);
  }
  EXPECT_EQ(iax2_net_attach(Make(Peer("10.0.0.1", 6000), 99)), kIax2AttachFull);
  EXPECT_EQ(iax2_net_attach(Make(Peer("10.0.0.2", 6000), 99)), 1);
  iax2_net_detach(cdscs_[0]);
  EXPECT_EQ(iax2_net_attach(Make(Peer("10.0.0.1", 6001), 98)), 1);
  EXPECT_EQ(iax2_net_attached(net_.get()), 5u);
}

TEST_F(Iax2NetTest, DatagramsReachTheirSlotOrAreDropped) {
  const sockaddr_in peer = Peer("127.0.0.1", 4569);
  Iax2Cdsc* call = Make(peer);
  ASSERT_EQ(iax2_net_attach(call), 1);
  const int local = call->localCallNo;
  Iax2Cdsc* dst0 = iax2_dst0_cdsc_create(net_.get());
  cdscs_.push_back(dst0);
  iax2_net_set_dst0(net_.get(), dst0->queue);
  auto full = [&](int src, int dst) {
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(0x80 | (src >> 8)),
                                     static_cast<std::uint8_t>(src),
                                     static_cast<std::uint8_t>(dst >> 8),
                                     static_cast<std::uint8_t>(dst),
                                     0,
                                     0,
                                     0,
                                     1,
                                     0,
                                     0,
                                     6,
                                     2};
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    sockaddr_in from;
    std::size_t callCount;
    std::size_t dst0Count;
  };
  const Case cases[] = {
      {"three bytes", {0x80, 1, 0}, peer, 0, 0},
      {"mini frame before the peer's number is known", {0, 40, 0, 1, 9}, peer, 0, 0},
      {"first reply teaches the remote number", full(40, local), peer, 1, 0},
      {"mini frame through the remote slot", {0, 40, 0, 1, 9}, peer, 2, 0},
      {"meta frame", {0, 0, 0, 1, 9}, peer, 2, 0},
      {"another source number", full(41, local), peer, 2, 0},
      {"unknown local number", full(40, local + 1), peer, 2, 0},
      {"another port", full(40, local), Peer("127.0.0.1", 4570), 2, 0},
      {"destination 0", full(40, 0), Peer("127.0.0.2", 1), 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    iax2_net_demux(net_.get(), c.bytes.data(), static_cast<int>(c.bytes.size()), c.from);
    EXPECT_EQ(Count(call), c.callCount);
    EXPECT_EQ(Count(dst0), c.dst0Count);
  }
  EXPECT_EQ(call->remoteCallNo, 40);
  // Unlearning frees the remote slot: mini frames stop, and a reply may teach it again.
  iax2_net_unlearn(call);
  const std::vector<std::uint8_t> miniFrame = {0, 40, 0, 1, 9};
  iax2_net_demux(net_.get(), miniFrame.data(), 5, peer);
  EXPECT_EQ(Count(call), 2u);
}

} // namespace
