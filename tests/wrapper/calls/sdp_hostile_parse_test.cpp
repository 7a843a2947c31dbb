// The SDP reader and the negotiation questions asked of a peer's SDP, fed hostile texts: a table
// of broken descriptions and deterministic mutations of a good one. Built with the address and
// undefined-behaviour sanitizers, with the code under test compiled into this executable.
#include "contents.h"
#include "sdp_crypto_attr.h"
#include "sdp_negotiation.h"

#include <gtest/gtest.h>

#include <random>

namespace {

const std::string kKey = "WVNfX19zZW1jdGwgKCkgewkyMjA7fQp9CnVubGVz"; // 30 bytes

const std::string kGood =
    "v=0\r\no=peer 1 1 IN IP4 10.0.0.2\r\ns=-\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\n"
    "m=audio 4000 RTP/SAVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\n"
    "a=rtpmap:8 PCMA/8000\r\na=rtpmap:101 telephone-event/8000\r\n"
    "a=fmtp:101 0-15\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" +
    kKey + "\r\na=sendrecv\r\n";

resip::SdpContents Local() {
  return resip::SdpContents(
      "v=0\r\no=- 0 0 IN IP4 10.0.0.1\r\ns=-\r\nc=IN IP4 10.0.0.1\r\nt=0 0\r\n"
      "m=audio 5000 RTP/SAVP 0 8 101\r\na=rtpmap:0 PCMU/8000\r\na=rtpmap:8 PCMA/8000\r\n"
      "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n"
      "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" +
      kKey + "\r\na=crypto:2 AES_CM_128_HMAC_SHA1_32 inline:" + kKey + "\r\na=sendrecv\r\n");
}

// Every question the call handlers ask of a peer's SDP; false when the text does not parse.
bool AskEverything(const std::string& text) {
  std::unique_ptr<resip::SdpContents> sdp;
  try {
    sdp = std::make_unique<resip::SdpContents>(text);
  } catch (const resip::BaseException&) {
    return false;
  }
  const resip::SdpContents local = Local();
  PeerTransportParam address;
  GetRemoteMediaAddress(*sdp, address, "audio");
  GetRemoteMediaAddress(*sdp, address, "image");
  std::list<int> codecs;
  ReadRemoteCodecList(*sdp, codecs);
  std::uint8_t pt = 0, ev = 0;
  SdpMedium lm, rm;
  const int codec = NegotiateCodec(*sdp, local, &pt, &ev, lm, rm, "audio");
  if (codec != 255) {
    EXPECT_LT(pt, 128);
    SdpCryptoAttr a, b;
    ParseSdesOffer(rm, lm, a, b, sdp.get(), &local);
    ParseSdesNegotiation(lm, rm, a, b, &local, sdp.get());
  }
  for (const auto& m : sdp->media) {
    EXPECT_GE(m.port, 0);
    EXPECT_LE(m.port, 65535);
    for (const auto& c : m.codecs()) {
      EXPECT_GE(c.payloadType, 0);
      EXPECT_LE(c.payloadType, 127);
    }
    for (const auto& attr : m.attributes) {
      if (attr.name == "crypto") {
        SdpCryptoAttr crypto;
        if (crypto.Parse(attr.value)) {
          EXPECT_EQ(SdpCryptoAttr(crypto).Encode().empty(), false);
        }
      }
    }
  }
  // What was read can be written again and read back.
  resip::SdpContents again(sdp->getBodyData());
  EXPECT_EQ(again.media.size(), sdp->media.size());
  return true;
}

struct HostileSdp {
  const char* name;
  std::string text;
  bool parses;
};

class HostileSdpTable : public ::testing::TestWithParam<HostileSdp> {};

TEST_P(HostileSdpTable, ReadsOrRefusesCleanly) {
  EXPECT_EQ(AskEverything(GetParam().text), GetParam().parses);
}

std::string Head() {
  return "v=0\r\no=p 1 1 IN IP4 10.0.0.2\r\ns=-\r\nc=IN IP4 10.0.0.2\r\nt=0 0\r\n";
}

INSTANTIATE_TEST_SUITE_P(
    Table, HostileSdpTable,
    ::testing::Values(
        HostileSdp{"Good", kGood, true}, HostileSdp{"Empty", "", false},
        HostileSdp{"OnlyBlankLines", "\r\n\r\n\n", false},
        HostileSdp{"NoVersion", "o=p 1 1 IN IP4 1.2.3.4\r\n", false},
        HostileSdp{"PortAbove65535", Head() + "m=audio 65536 RTP/AVP 0\r\n", false},
        HostileSdp{"PortOverflowsInt", Head() + "m=audio 99999999999999999999 RTP/AVP 0\r\n",
                   false},
        HostileSdp{"PortNotANumber", Head() + "m=audio 4x00 RTP/AVP 0\r\n", false},
        HostileSdp{"PortNegative", Head() + "m=audio -1 RTP/AVP 0\r\n", false},
        HostileSdp{"PortCountZero", Head() + "m=audio 4000/0 RTP/AVP 0\r\n", false},
        HostileSdp{"PortCountHuge", Head() + "m=audio 4000/99999999999 RTP/AVP 0\r\n", false},
        HostileSdp{"PortZero", Head() + "m=audio 0 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n", true},
        HostileSdp{"ShortMediaLine", Head() + "m=audio 4000\r\n", false},
        HostileSdp{"AbsurdPayloadTypes",
                   Head() + "m=audio 4000 RTP/SAVP 128 255 256 -5 99999999999 abc 0\r\n"
                            "a=rtpmap:128 PCMU/8000\r\na=rtpmap:255 PCMA/8000\r\n"
                            "a=rtpmap:99999999999 PCMU/8000\r\na=rtpmap:0 PCMU/99999999999\r\n"
                            "a=rtpmap:0 /\r\na=rtpmap:0\r\na=fmtp:0\r\n",
                   true},
        HostileSdp{"RtpmapWithoutFormat", Head() + "m=audio 4000 RTP/AVP 0\r\na=rtpmap: \r\n",
                   true},
        HostileSdp{"BadConnection", Head() + "m=audio 4000 RTP/AVP 0\r\nc=IN\r\n", false},
        HostileSdp{"Ip6Connection", Head() + "m=audio 4000 RTP/AVP 0\r\nc=IN IP6 ::1\r\n", true},
        HostileSdp{"BadOrigin", "v=0\r\no=p 1\r\n", false},
        HostileSdp{"HugeOriginNumbers",
                   "v=0\r\no=p 999999999999999999999999 -1 IN IP4 x\r\ns=-\r\nt=0 0\r\n", true},
        HostileSdp{"LineWithoutEquals", Head() + "garbage\r\n", false},
        HostileSdp{"BrokenCrypto",
                   Head() +
                       "m=audio 4000 RTP/SAVP 0\r\na=rtpmap:0 PCMU/8000\r\na=crypto:\r\n"
                       "a=crypto:1\r\na=crypto:1 AES_CM_128_HMAC_SHA1_80\r\n"
                       "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline\r\n"
                       "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:====\r\n"
                       "a=crypto:1 AES_CM_128_HMAC_SHA1_80 inline:" +
                       kKey + kKey + "\r\na=crypto:99999999999999999999999 x inline:" + kKey +
                       "\r\n",
                   true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HostileSdp, HugeListsAreReadInLinearTime) {
  // Many formats and many attributes: each codec is found without a scan of every attribute.
  std::string text = Head() + "m=audio 4000 RTP/AVP";
  for (int i = 0; i < 20000; ++i) {
    text += " " + std::to_string(i % 128);
  }
  text += "\r\n";
  for (int i = 0; i < 20000; ++i) {
    text += "a=rtpmap:" + std::to_string(i % 128) + " X" + std::to_string(i) + "/8000\r\n";
  }
  resip::SdpContents sdp(text);
  const auto codecs = sdp.media.front().codecs();
  ASSERT_EQ(codecs.size(), 20000u);
  EXPECT_EQ(codecs[5].name, "X5"); // the first rtpmap of a payload type counts
}

// Deterministic mutations of a good SDP: bytes flipped, dropped, duplicated and cut.
TEST(HostileSdp, MutationsNeverMisbehave) {
  std::mt19937 engine(20261213);
  int parsed = 0;
  for (int round = 0; round < 4000; ++round) {
    std::string text = kGood;
    const int edits = 1 + static_cast<int>(engine() % 6);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = engine() % text.size();
      switch (engine() % 5) {
      case 0:
        text[at] = static_cast<char>(engine() & 0xff);
        break;
      case 1:
        text.erase(at, 1 + engine() % 8);
        break;
      case 2:
        text.insert(at, text.substr(at, std::min<std::size_t>(text.size() - at, engine() % 40)));
        break;
      case 3:
        text.resize(at);
        break;
      default:
        text.insert(at, std::string(1 + engine() % 3, "0123456789 :/=\r\n-"[engine() % 18]));
        break;
      }
    }
    parsed += AskEverything(text) ? 1 : 0;
  }
  // Some survive the edits, some do not: both paths were taken.
  EXPECT_GT(parsed, 0);
  EXPECT_LT(parsed, 4000);
}

} // namespace
