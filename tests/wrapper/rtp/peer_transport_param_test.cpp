#include "peer_transport_param.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {

TEST(PeerTransportParam, TextAndNumberDescribeTheSameAddress) {
  PeerTransportParam p;
  EXPECT_EQ(p.addressText, "255.255.255.255");
  EXPECT_EQ(p.address, 0xFFFFFFFFu);
  EXPECT_EQ(p.portText, "0");
  EXPECT_EQ(p.SetAddress("10.1.2.3"), 0);
  EXPECT_EQ(p.address, 0x0A010203u);
  for (const char* bad : {"example.org", "255.255.255.255", "1.2.3", ""}) {
    EXPECT_EQ(p.SetAddress(bad), -2) << bad;
    EXPECT_EQ(p.addressText, "10.1.2.3");
  }
  EXPECT_EQ(p.SetAddressNumeric(0xC0A80001u), 0);
  EXPECT_EQ(p.addressText, "192.168.0.1");
  EXPECT_EQ(p.SetPort(5060), 0);
  EXPECT_EQ(p.portText, "5060");
  p.Reset();
  EXPECT_EQ(p.port, 0);
  EXPECT_EQ(p.addressText, "255.255.255.255");
}

TEST(PeerTransportParam, LocalAddressForLoopbackIsLoopback) {
  EXPECT_EQ(GetLocalAddressFor(htonl(0x7F000001), 8000, 0), htonl(0x7F000001));
}

} // namespace
