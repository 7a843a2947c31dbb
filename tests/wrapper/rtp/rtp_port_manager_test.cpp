#include "rtp_port_manager.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A window unlikely to meet other test processes (ports may still be busy: they are skipped).
std::uint16_t Base() {
  return static_cast<std::uint16_t>(40000 + (getpid() % 60) * 256);
}

TEST(RtpPortManager, HandsOutEvenPortsInOrderAndReusesReleasedOnes) {
  VkxAudio::RtpPortManager m;
  m.SetBasePort(Base());
  const std::uint16_t p1 = m.GetAvailablePort(), p2 = m.GetAvailablePort(),
                      p3 = m.GetAvailablePort();
  ASSERT_NE(p1, 0);
  EXPECT_EQ(p1 % 2, 0);
  EXPECT_LT(p1, p2);
  EXPECT_LT(p2, p3);
  m.ReleasePort(static_cast<std::uint16_t>(p2 + 1)); // the RTCP port frees its pair
  EXPECT_FALSE(m.IsBusy(p2));
  m.ReleasePort(static_cast<std::uint16_t>(Base() - 2)); // outside: ignored
  m.ReleasePort(static_cast<std::uint16_t>(Base() + 256));
  EXPECT_TRUE(m.IsBusy(p1));
  EXPECT_EQ(m.GetAvailablePort(), p2);
}

TEST(RtpPortManager, MovingTheWindowKeepsBusySlotsInside) {
  VkxAudio::RtpPortManager m;
  m.SetBasePort(Base());
  const std::uint16_t a = m.GetAvailablePort();
  ASSERT_NE(a, 0);
  m.SetBasePort(static_cast<std::uint16_t>(a - 2)); // a is slot 1 of the new window
  EXPECT_TRUE(m.IsBusy(a));
  m.SetBasePort(static_cast<std::uint16_t>(a + 2));
  EXPECT_FALSE(m.IsBusy(a));
}

TEST(RtpPortManager, NeverHandsTheSamePortToTwoCallersUnderConcurrency) {
  VkxAudio::RtpPortManager m;
  m.SetBasePort(Base());
  std::mutex mu;
  std::multiset<std::uint16_t> got;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        const std::uint16_t p = m.GetAvailablePort();
        std::lock_guard lock(mu);
        got.insert(p);
      }
    });
  }
  for (auto& t : threads)
    t.join();
  // 160 requests on 128 slots: the ones that found no slot get 0, never a duplicate.
  std::set<std::uint16_t> distinct;
  int zeros = 0;
  for (std::uint16_t p : got) {
    if (p == 0) {
      ++zeros;
      continue;
    }
    EXPECT_TRUE(distinct.insert(p).second) << "port handed out twice: " << p;
  }
  EXPECT_GE(zeros, 160 - 128);
  EXPECT_EQ(m.GetAvailablePort(), 0);
}

TEST(RtpPortManager, PortHeldByAnotherSocketIsSkippedAndStaysFree) {
  VkxAudio::RtpPortManager m;
  m.SetBasePort(Base());
  const std::uint16_t first = m.GetAvailablePort();
  ASSERT_NE(first, 0);
  m.ReleasePort(first);
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<std::uint16_t>(first + 1)); // its RTCP port
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const std::uint16_t next = m.GetAvailablePort();
  EXPECT_NE(next, first);
  EXPECT_FALSE(m.IsBusy(first));
  close(fd);
  EXPECT_EQ(m.GetAvailablePort(), first);
}

} // namespace
