// The SIP layer's own model: URIs and name-addresses, bodies, and URI parsing for the main
// program.
#include "contents.h"
#include "sip_call_manager.h"
#include "uri.h"

#include <gtest/gtest.h>

namespace {

TEST(Uri, ParsesSipUriParts) {
  resip::Uri uri("sip:bob@Example.COM:5070;transport=TCP;rinstance=ab12?Replaces=x");
  EXPECT_EQ(uri.scheme(), "sip");
  EXPECT_EQ(uri.user(), "bob");
  EXPECT_EQ(uri.host(), "Example.COM");
  EXPECT_EQ(uri.port(), 5070);
  EXPECT_EQ(uri.param("transport"), "TCP");
  EXPECT_EQ(uri.param("RINSTANCE"), "ab12");
  EXPECT_EQ(uri.headers(), "Replaces=x");
  EXPECT_EQ(uri.getAor(), "sip:bob@Example.COM:5070");
}

TEST(Uri, RejectsMalformedText) {
  for (const char* bad :
       {"", "bob", ":x", "sip:", "sip:bob@", "sip:bob@host:99999", "sip:bob@host:12a",
        "sip:bo b@host", "sip:bob@ho<st", "sip:a@h;=x", "sip:a@h\r\nVia: x"}) {
    EXPECT_THROW(resip::Uri{bad}, resip::ParseException) << bad;
  }
}

TEST(Uri, ComparesByRfc3261Rules) {
  EXPECT_EQ(resip::Uri("sip:alice@EXAMPLE.com;transport=udp"),
            resip::Uri("sip:alice@example.com;Transport=UDP"));
  EXPECT_NE(resip::Uri("sip:alice@example.com"), resip::Uri("sip:Alice@example.com"));
  EXPECT_NE(resip::Uri("sip:alice@example.com"), resip::Uri("sip:alice@example.com;transport=tcp"));
  EXPECT_NE(resip::Uri("sip:alice@example.com"), resip::Uri("sip:alice@example.com:5060"));
}

TEST(NameAddr, ParsesDisplayNameUriAndHeaderParameters) {
  resip::NameAddr a("\"Bob <Work>\" <sip:bob@h;lr>;tag=7;expires=60");
  EXPECT_EQ(a.displayName(), "Bob <Work>");
  EXPECT_EQ(a.uri().user(), "bob");
  EXPECT_TRUE(a.uri().exists("lr"));
  EXPECT_EQ(a.params().get("tag"), "7");
  resip::NameAddr bare("sip:bob@h;tag=9");
  EXPECT_EQ(bare.uri().host(), "h");
  EXPECT_EQ(bare.params().get("tag"), "9"); // addr-spec parameters belong to the header
  EXPECT_THROW(resip::NameAddr("Bob <sip:bob@h"), resip::ParseException);
  EXPECT_THROW(resip::NameAddr("\"Bob <sip:bob@h>"), resip::ParseException);
}

TEST(Contents, FactoryMakesRegisteredTypesAndGenericOthers) {
  auto sdp =
      resip::ContentsFactory::create(resip::Mime::parse("application/SDP"),
                                     "v=0\r\no=- 1 2 IN IP4 10.0.0.1\r\ns=-\r\n"
                                     "c=IN IP4 10.0.0.1\r\nt=0 0\r\n"
                                     "m=audio 4000 RTP/AVP 0 101\r\n"
                                     "a=rtpmap:101 telephone-event/8000\r\na=fmtp:101 0-15\r\n");
  auto* parsed = dynamic_cast<resip::SdpContents*>(sdp.get());
  ASSERT_NE(parsed, nullptr);
  ASSERT_EQ(parsed->media.size(), 1u);
  const auto codecs = parsed->media[0].codecs();
  ASSERT_EQ(codecs.size(), 2u);
  EXPECT_EQ(codecs[1].name, "telephone-event");
  EXPECT_EQ(codecs[1].fmtp, "0-15");
  EXPECT_EQ(resip::SdpContents(parsed->getBodyData()).getBodyData(), parsed->getBodyData());
  EXPECT_THROW(resip::SdpContents("garbage"), resip::ParseException);
  auto other = resip::ContentsFactory::create(resip::Mime("application", "x-thing"), "abc");
  EXPECT_NE(dynamic_cast<resip::GenericContents*>(other.get()), nullptr);
}

TEST(Contents, DtmfRelayRoundTrip) {
  resip::DtmfRelayContents star(10, false);
  EXPECT_EQ(star.getBodyData(), "Signal=*\r\nDuration=250\r\n");
  resip::DtmfRelayContents parsed("Signal= d\r\nDuration=160\r\n");
  EXPECT_EQ(parsed.keyCode(), 15);
  EXPECT_EQ(parsed.duration(), 160);
  EXPECT_THROW(resip::DtmfRelayContents("Duration=1"), resip::ParseException);
}

struct ParseCase {
  const char* text;
  int schemeSize;
  int userSize;
  int result;
  const char* scheme;
  const char* user;
};

TEST(ParseSipUri, FillsSchemeAndUserTruncated) {
  const ParseCase cases[] = {
      {"\"Bob\" <sip:bob@example.com>", 8, 8, 0, "sip", "bob"},
      {"sip:bob@example.com", 8, 8, 0, "sip", "bob"},
      {"sips:alice@example.com;transport=tls", 8, 3, 0, "sips", "al"},
      {"not a uri", 8, 8, -2, "unchanged", "unchanged"},
  };
  for (const ParseCase& c : cases) {
    char scheme[16] = "unchanged";
    char user[16] = "unchanged";
    EXPECT_EQ(SipCallManager::ParseSipUri(c.text, scheme, c.schemeSize, user, c.userSize), c.result)
        << c.text;
    EXPECT_STREQ(scheme, c.scheme) << c.text;
    EXPECT_STREQ(user, c.user) << c.text;
  }
  EXPECT_EQ(SipCallManager::ParseSipUri(nullptr, nullptr, 0, nullptr, 0), -1);
}

} // namespace
