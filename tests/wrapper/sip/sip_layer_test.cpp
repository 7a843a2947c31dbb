// The SIP layer's own model: URIs and name-addresses, bodies, and URI parsing for the main
// program.
#include "contents.h"
#include "datagram_screen.h"
#include "invite_admission.h"
#include "sip_call_manager.h"
#include "sip_stack.h"
#include "uri.h"
#include "usage_lifetimes.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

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

TEST(Uri, EdgeCasesKeepTheirParts) {
  struct Case {
    const char* text;
    const char* user;
    const char* password;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"sip:alice@[::1]:5070", "alice", "", "[::1]", 5070},
      {"sip:al%40ice@h", "al%40ice", "", "h", 0},
      {"sip:a:pw@h", "a", "pw", "h", 0},
      {"sips:bob@h:65535;transport=tls", "bob", "", "h", 65535},
      {"sip:h;lr", "", "", "h", 0},
      {"sip:bob@h;x=a@b", "bob", "", "h", 0},
  };
  for (const Case& c : cases) {
    const resip::Uri uri(c.text);
    EXPECT_EQ(uri.user(), c.user) << c.text;
    EXPECT_EQ(uri.password(), c.password) << c.text;
    EXPECT_EQ(uri.host(), c.host) << c.text;
    EXPECT_EQ(uri.port(), c.port) << c.text;
    EXPECT_EQ(resip::Uri(uri.toString()), uri) << c.text; // encoding round trip
  }
  for (const char* bad : {"sip:bob@h:0", "sip:@h", "sip:bob@h;transport=", "sip:bob@[::1",
                          "sip:bob@h:", "sip:bob@h:-1"}) {
    EXPECT_THROW(resip::Uri{bad}, resip::ParseException) << bad;
  }
}

TEST(Uri, EscapedUserEqualsItsPlainForm) {
  EXPECT_EQ(resip::Uri("sip:%61lice@h"), resip::Uri("sip:alice@h"));
  EXPECT_EQ(resip::Uri("sip:a%2fb@h"), resip::Uri("sip:a%2Fb@h"));
  // An escaped reserved character stays escaped; only its hex digits' case is ignored.
  EXPECT_EQ(resip::Uri("sip:a%3Bb@h"), resip::Uri("sip:a%3bb@h"));
  EXPECT_NE(resip::Uri("sip:a%3Bb@h"), resip::Uri("sip:a%3Ab@h"));
  EXPECT_NE(resip::Uri("sip:alice@h;maddr=10.0.0.1"), resip::Uri("sip:alice@h"));
  EXPECT_EQ(resip::Uri("sip:alice@h;foo=1"), resip::Uri("sip:alice@h"));
  EXPECT_NE(resip::Uri("sip:alice@h;foo=1"), resip::Uri("sip:alice@h;foo=2"));
  EXPECT_EQ(resip::Uri("SIP:alice@h"), resip::Uri("sip:alice@h"));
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
  EXPECT_THROW(resip::NameAddr("<>"), resip::ParseException);
  EXPECT_EQ(resip::NameAddr("Bob Smith <sip:a@h>").displayName(), "Bob Smith");
  // Escaped quotes stay in the display name and survive encoding.
  const resip::NameAddr quoted(R"("A \"q\" B" <sip:a@h>)");
  EXPECT_EQ(resip::NameAddr(quoted.toString()).displayName(), quoted.displayName());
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
  EXPECT_FALSE(resip::DtmfRelayContents("Duration=1").hasSignal());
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

// How long the stack's refresh check may wait while idle, from the lifetimes peers granted.
TEST(UsageLifetimes, DeferralFollowsTheShortestLiveLifetime) {
  using resip::UsageLifetimes;
  const auto t0 = UsageLifetimes::Clock::now();
  struct Case {
    std::vector<unsigned long> lifetimes;
    long long expectedMs;
  };
  const Case cases[] = {
      {{}, 10000},         // nothing refreshed: the longest put-off
      {{3600}, 10000},     // an hour: capped
      {{150}, 9375},       // a sixteenth
      {{3600, 150}, 9375}, // the shortest counts
      {{3600, 60}, 1000},  // short lifetimes: no put-off
      {{6}, 1000},
  };
  for (const Case& c : cases) {
    UsageLifetimes lifetimes;
    std::vector<int> keys(c.lifetimes.size());
    for (std::size_t i = 0; i < c.lifetimes.size(); ++i) {
      lifetimes.note(&keys[i], c.lifetimes[i], t0);
    }
    EXPECT_EQ(lifetimes.allowedDeferral(t0).count(), c.expectedMs) << c.lifetimes.size();
  }
  // A usage that ended, or was not renewed within twice its lifetime and a minute, no longer
  // holds the put-off down.
  UsageLifetimes lifetimes;
  int a = 0, b = 0;
  lifetimes.note(&a, 3600, t0);
  lifetimes.note(&b, 30, t0);
  EXPECT_EQ(lifetimes.allowedDeferral(t0).count(), 1000);
  EXPECT_EQ(lifetimes.allowedDeferral(t0 + std::chrono::seconds(121)).count(), 10000);
  lifetimes.note(&b, 30, t0);
  lifetimes.forget(&b);
  EXPECT_EQ(lifetimes.allowedDeferral(t0).count(), 10000);
  EXPECT_EQ(lifetimes.size(), 1u);
}

// The put-off is asked before every wait of the SIP thread, with one usage per account: the
// answer must stay what a full look at every usage gives, after any mix of notes, renewals,
// ends and usages going stale, while the full looks happen only when something changed.
TEST(UsageLifetimes, KeptAnswerMatchesAFullLookAfterEveryChange) {
  using resip::UsageLifetimes;
  using Clock = UsageLifetimes::Clock;
  struct Noted {
    unsigned long seconds;
    Clock::time_point seen;
  };
  // What the put-off must be: every usage looked at, stale ones left out.
  const auto expected = [](std::map<int, Noted>& live, Clock::time_point now) {
    unsigned long shortest = 0;
    for (auto it = live.begin(); it != live.end();) {
      if (now - it->second.seen > std::chrono::seconds(2 * it->second.seconds + 60)) {
        it = live.erase(it);
        continue;
      }
      shortest = shortest == 0 ? it->second.seconds : std::min(shortest, it->second.seconds);
      ++it;
    }
    if (shortest == 0) {
      return 10000LL;
    }
    if (shortest < 120) {
      return 1000LL;
    }
    return std::clamp(static_cast<long long>(shortest) * 1000 / 16, 1000LL, 10000LL);
  };
  const unsigned long choices[] = {30, 60, 119, 120, 150, 300, 600, 3600};
  std::mt19937 random(24);
  UsageLifetimes lifetimes;
  std::map<int, Noted> live;
  int keys[12] = {};
  Clock::time_point now = Clock::now();
  for (int step = 0; step < 4000; ++step) {
    const int key = static_cast<int>(random() % 12);
    switch (random() % 8) {
    case 0:
      lifetimes.forget(&keys[key]);
      live.erase(key);
      break;
    case 1:
      // Time passes, now and then long enough for usages to go stale.
      now += std::chrono::seconds(random() % 2 == 0 ? random() % 5 : random() % 400);
      break;
    default: {
      const unsigned long seconds = choices[random() % std::size(choices)];
      lifetimes.note(&keys[key], seconds, now);
      live[key] = {seconds, now};
      break;
    }
    }
    ASSERT_EQ(lifetimes.allowedDeferral(now).count(), expected(live, now)) << "step " << step;
    ASSERT_EQ(lifetimes.size(), live.size()) << "step " << step;
  }

  // 200 registered accounts and a thousand waits with nothing changed: one full look.
  UsageLifetimes many;
  std::vector<int> accounts(200);
  for (int& account : accounts) {
    many.note(&account, 3600, now);
  }
  for (int pass = 0; pass < 1000; ++pass) {
    EXPECT_EQ(many.allowedDeferral(now + std::chrono::milliseconds(pass)).count(), 10000);
  }
  EXPECT_LE(many.entriesVisited(), 200u);
  // Renewals of accounts that do not hold the shortest lifetime need no full look either.
  for (int& account : accounts) {
    many.note(&account, 3600, now + std::chrono::seconds(1));
    many.allowedDeferral(now + std::chrono::seconds(1));
  }
  EXPECT_LE(many.entriesVisited(), 400u);
  // Nor do the accounts ending one after another (all of them unregistered at once).
  for (int& account : accounts) {
    many.forget(&account);
    many.allowedDeferral(now + std::chrono::seconds(2));
  }
  EXPECT_EQ(many.allowedDeferral(now + std::chrono::seconds(2)).count(), 10000);
  EXPECT_LE(many.entriesVisited(), 600u);
}

namespace {

using resip::InviteAdmission;
using Verdict = InviteAdmission::Verdict;

std::uint32_t Address(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

std::string Invite(const std::string& branch, const char* method = "INVITE") {
  return std::string(method) + " sip:alice@192.0.2.1 SIP/2.0\r\nTo: <sip:alice@192.0.2.1>\r\n" +
         "Via: SIP/2.0/UDP 198.51.100.7:5060;rport;branch=z9hG4bK" + branch +
         "\r\nCall-ID: " + branch + "\r\nCSeq: 1 " + method + "\r\nContent-Length: 0\r\n\r\n";
}

} // namespace

// The budgets the cases below are written for.
static_assert(InviteAdmission::kStrangerSource.burst == 16 &&
              InviteAdmission::kStrangerSource.perSecond == 4);
static_assert(InviteAdmission::kAllStrangers.burst == 32 &&
              InviteAdmission::kAllStrangers.perSecond == 8);
static_assert(InviteAdmission::kServerSource.burst == 64 &&
              InviteAdmission::kServerSource.perSecond == 16);
static_assert(InviteAdmission::kUnguardedLoad == 32);

// What each INVITE meets in turn while the stack holds many: a sender's own budget, the budget
// all strangers share, an account server's budget of its own, and retransmissions of INVITEs
// already taken; and below that load, nothing.
TEST(InviteAdmission, BudgetsPerSenderForStrangersAndForAccountServersUnderLoad) {
  struct Step {
    const char* from;
    const char* branch; // "" for a new branch each time
    int atMs;
    Verdict verdict;
    int times = 1;
    const char* method = "INVITE";
  };
  struct Case {
    const char* name;
    bool loaded; // the stack holds kUnguardedLoad INVITEs taken at 0 ms from another server
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"one_strangers_burst_and_regrowth",
       true,
       {{"203.0.113.5", "", 0, Verdict::Taken, 16},
        {"203.0.113.5", "", 0, Verdict::Refused, 3},
        {"203.0.113.5", "first0", 0, Verdict::Retransmission},
        {"203.0.113.5", "", 249, Verdict::Refused},
        {"203.0.113.5", "", 250, Verdict::Taken},
        {"203.0.113.5", "", 250, Verdict::Refused},
        {"203.0.113.6", "", 250, Verdict::Taken}}},
      {"strangers_share_one_budget",
       true,
       {{"203.0.113.1", "", 0, Verdict::Taken, 16},
        {"203.0.113.2", "", 0, Verdict::Taken, 16},
        {"203.0.113.9", "", 0, Verdict::Refused},
        {"203.0.113.9", "", 125, Verdict::Taken},
        {"203.0.113.9", "", 125, Verdict::Refused}}},
      {"account_server_has_its_own_budget",
       true,
       {{"203.0.113.1", "", 0, Verdict::Taken, 16},
        {"203.0.113.2", "", 0, Verdict::Taken, 16},
        {"192.0.2.50", "", 0, Verdict::Taken, 64},
        {"192.0.2.50", "", 0, Verdict::Refused},
        {"192.0.2.50", "", 63, Verdict::Taken},
        {"203.0.113.9", "", 63, Verdict::Refused}}},
      {"refused_invite_comes_in_when_retransmitted_later",
       true,
       {{"203.0.113.5", "", 0, Verdict::Taken, 16},
        {"203.0.113.5", "late", 0, Verdict::Refused},
        {"203.0.113.5", "late", 500, Verdict::Taken},
        {"203.0.113.5", "late", 1500, Verdict::Retransmission},
        {"203.0.113.5", "late", 32499, Verdict::Retransmission},
        {"203.0.113.5", "late", 32500, Verdict::Taken}}},
      {"only_invites_are_judged",
       true,
       {{"203.0.113.5", "", 0, Verdict::Taken, 16},
        {"203.0.113.5", "", 0, Verdict::NotInvite, 5, "OPTIONS"},
        {"203.0.113.5", "", 0, Verdict::NotInvite, 5, "ACK"},
        {"203.0.113.5", "", 0, Verdict::NotInvite, 5, "invite"}}},
      {"below_the_load_all_are_taken",
       false,
       {{"203.0.113.5", "", 0, Verdict::Taken, 32}, {"203.0.113.5", "", 0, Verdict::Refused, 8}}},
      {"the_load_ends_with_the_transactions_life",
       false,
       {{"203.0.113.5", "", 0, Verdict::Taken, 32},
        {"203.0.113.5", "", 31999, Verdict::Taken, 16},
        {"203.0.113.5", "", 31999, Verdict::Refused},
        {"203.0.113.5", "", 32000, Verdict::Taken, 8}}},
  };
  const auto t0 = InviteAdmission::Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InviteAdmission admission;
    admission.addServer(Address("192.0.2.50"));
    admission.addServer(Address("192.0.2.60"));
    for (int i = 0; c.loaded && i < 32; ++i) {
      ASSERT_EQ(
          admission.judge(Address("192.0.2.60"), 5060, Invite("load" + std::to_string(i)), t0),
          Verdict::Taken);
    }
    int serial = 0;
    for (const Step& step : c.steps) {
      for (int i = 0; i < step.times; ++i) {
        const std::string branch = *step.branch ? std::string(step.branch)
                                                : std::string("first") + std::to_string(serial++);
        EXPECT_EQ(admission.judge(Address(step.from), 5060, Invite(branch, step.method),
                                  t0 + std::chrono::milliseconds(step.atMs)),
                  step.verdict)
            << step.from << " " << branch << " at " << step.atMs << " ms";
      }
    }
  }
}

// Spoofed source addresses and a long flood leave the tables bounded.
TEST(InviteAdmission, SpoofedSendersAndLongFloodsKeepTheTablesBounded) {
  InviteAdmission admission;
  admission.addServer(Address("192.0.2.50"));
  auto now = InviteAdmission::Clock::now();
  for (std::uint32_t i = 0; i < 20000; ++i) {
    admission.judge(htonl(0x0a000000u + i), 5060, Invite("spoof" + std::to_string(i)), now);
  }
  EXPECT_LE(admission.sources(), InviteAdmission::kMaxSources);
  int taken = 0;
  for (int i = 0; i < 20000; ++i) {
    now += std::chrono::milliseconds(100);
    taken += admission.judge(Address("192.0.2.50"), 5060, Invite("long" + std::to_string(i)),
                             now) == Verdict::Taken;
  }
  EXPECT_EQ(taken, 20000) << "an account server's INVITEs at 10 a second";
  EXPECT_LE(admission.remembered(), 32u * 10u + 1u);
  EXPECT_LE(admission.load(), 32u * 10u + 1u);
}

TEST(InviteAdmission, ReadsTheTopViaBranch) {
  const std::pair<std::string, std::string> cases[] = {
      {"INVITE sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=z9hG4bK1\r\n\r\n", "z9hG4bK1"},
      {"INVITE sip:a@b SIP/2.0\r\nv: SIP/2.0/UDP h;rport;branch=z9x;received=1.2.3.4\r\n\r\n",
       "z9x"},
      {"INVITE sip:a@b SIP/2.0\r\nVIA : SIP/2.0/UDP h ; BRANCH=z9y\r\n\r\n", "z9y"},
      {"INVITE sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP p;branch=top, SIP/2.0/UDP q;branch=low\r\n"
       "Via: SIP/2.0/UDP r;branch=lower\r\n\r\n",
       "top"},
      {"INVITE sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP p, SIP/2.0/UDP q;branch=low\r\n\r\n", ""},
      {"INVITE sip:a@b SIP/2.0\r\nTo: <sip:a@b;branch=no>\r\nVia: SIP/2.0/UDP h;branch=yes\r\n\r\n",
       "yes"},
      {"INVITE sip:a@b SIP/2.0\r\nViaduct: x;branch=no\r\n\r\nVia: SIP/2.0/UDP h;branch=body\r\n",
       ""},
      {"INVITE sip:a@b SIP/2.0\r\nVia: SIP/2.0/UDP h;branch=", ""},
      {"INVITE sip:a@b SIP/2.0", ""},
  };
  for (const auto& [message, branch] : cases) {
    EXPECT_EQ(InviteAdmission::TopViaBranch(message), branch) << message;
  }
}

namespace {

std::string Replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  return at == std::string::npos ? text : text.replace(at, from.size(), to);
}

} // namespace

// Under load, with a stranger's budget full: which datagrams are INVITEs as the stack reads
// them, and which second INVITE is the stack's retransmission of a first one taken (let in
// free) rather than a new transaction (drawn from the budget). A new transaction that wears an
// old one's branch, a method hidden behind blank lines or a tab, or a header that the stack
// reads but a look would miss is never let in free.
TEST(InviteAdmission, JudgesInvitesAndRetransmissionsAsTheStackReadsThem) {
  const std::string base = "INVITE sip:alice@192.0.2.1 SIP/2.0\r\n"
                           "Via: SIP/2.0/UDP 203.0.113.5:5060;rport;branch=z9hG4bKsame\r\n"
                           "From: <sip:x@203.0.113.5>;tag=f1\r\n"
                           "To: <sip:alice@192.0.2.1>\r\n"
                           "Call-ID: call1\r\n"
                           "CSeq: 1 INVITE\r\n"
                           "Contact: <sip:x@203.0.113.5>\r\n"
                           "Content-Length: 0\r\n\r\n";
  std::string compact = Replaced(base, "Call-ID: call1", "i: call1");
  compact = Replaced(compact, "From:", "f:");
  std::string bareLf = base;
  for (std::size_t at = bareLf.find("\r\n"); at != std::string::npos;
       at = bareLf.find("\r\n", at)) {
    bareLf.erase(at, 1);
  }
  const std::string folded = Replaced(base, "Call-ID: call1\r\n", "Call-ID:\r\n call1\r\n");
  struct Case {
    const char* name;
    std::string first;
    std::string second;
    Verdict firstVerdict;
    Verdict secondVerdict;
    std::uint16_t secondPort = 5060; // the source port of the second
  };
  const Case cases[] = {
      // What is an INVITE.
      {"leading_blank_lines", "\r\n\r\n" + base, "\r\n" + Replaced(base, "call1", "call2"),
       Verdict::Taken, Verdict::Taken},
      {"leading_whitespace", " \t\n" + base, "\t" + Replaced(base, "call1", "call2"),
       Verdict::Taken, Verdict::Taken},
      {"tab_after_method", Replaced(base, "INVITE ", "INVITE\t"),
       Replaced(Replaced(base, "INVITE ", "INVITE\t \t"), "call1", "call2"), Verdict::Taken,
       Verdict::Taken},
      {"not_invites", Replaced(base, "INVITE ", "INVITEX "), Replaced(base, "INVITE ", "invite "),
       Verdict::NotInvite, Verdict::NotInvite},
      {"method_alone_on_its_line", "INVITE\r\n" + base.substr(base.find("Via")),
       "OPTIONS " + base.substr(7), Verdict::NotInvite, Verdict::NotInvite},
      // Retransmissions, and new transactions that look like one.
      {"identical", base, base, Verdict::Taken, Verdict::Retransmission},
      {"identical_behind_a_blank_line", base, "\r\n" + base, Verdict::Taken,
       Verdict::Retransmission},
      // The same bytes from another port of the same address are another sender's request.
      {"identical_from_another_port", base, base, Verdict::Taken, Verdict::Taken, 5061},
      {"other_headers_differ", base, Replaced(base, "Contact: <sip:x@", "Contact: <sip:y@"),
       Verdict::Taken, Verdict::Retransmission},
      {"same_branch_new_call_id", base, Replaced(base, "call1", "call2"), Verdict::Taken,
       Verdict::Taken},
      {"new_cseq", base, Replaced(base, "CSeq: 1 ", "CSeq: 2 "), Verdict::Taken, Verdict::Taken},
      {"new_from_tag", base, Replaced(base, "tag=f1", "tag=f2"), Verdict::Taken, Verdict::Taken},
      {"new_to_tag", base, Replaced(base, "192.0.2.1>", "192.0.2.1>;tag=t1"), Verdict::Taken,
       Verdict::Taken},
      {"new_request_uri", base, Replaced(base, "INVITE sip:alice@", "INVITE sip:bob@"),
       Verdict::Taken, Verdict::Taken},
      {"new_sent_by", base, Replaced(base, "5060;rport", "5070;rport"), Verdict::Taken,
       Verdict::Taken},
      {"compact_identical", compact, compact, Verdict::Taken, Verdict::Retransmission},
      {"compact_new_call_id", compact, Replaced(compact, "i: call1", "I : call2"), Verdict::Taken,
       Verdict::Taken},
      {"second_call_id_differs", Replaced(base, "CSeq:", "Call-ID: x\r\nCSeq:"),
       Replaced(base, "CSeq:", "call-id: y\r\nCSeq:"), Verdict::Taken, Verdict::Taken},
      {"folded_identical", folded, folded, Verdict::Taken, Verdict::Retransmission},
      {"folded_new_call_id", folded, Replaced(folded, " call1", " call2"), Verdict::Taken,
       Verdict::Taken},
      {"bare_lf_identical", bareLf, bareLf, Verdict::Taken, Verdict::Retransmission},
      {"bare_lf_new_call_id", bareLf, Replaced(bareLf, "call1", "call2"), Verdict::Taken,
       Verdict::Taken},
      {"bare_cr_new_call_id", Replaced(base, "Call-ID: call1\r\n", "Call-ID: call1\r"),
       Replaced(base, "Call-ID: call1\r\n", "Call-ID: call2\r"), Verdict::Taken, Verdict::Taken},
      // Without the head's end or a Call-ID nothing can be matched: always a new one.
      {"head_cut_short", base.substr(0, base.find("Contact")), base.substr(0, base.find("Contact")),
       Verdict::Taken, Verdict::Taken},
      {"head_cut_inside_a_crlf", base.substr(0, base.find("Contact") - 1),
       base.substr(0, base.find("Contact") - 1), Verdict::Taken, Verdict::Taken},
      {"no_call_id", Replaced(base, "Call-ID: call1\r\n", ""),
       Replaced(base, "Call-ID: call1\r\n", ""), Verdict::Taken, Verdict::Taken},
  };
  const auto now = InviteAdmission::Clock::now();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    InviteAdmission admission;
    admission.addServer(Address("192.0.2.60"));
    for (int i = 0; i < 32; ++i) {
      admission.judge(Address("192.0.2.60"), 5060, Invite("load" + std::to_string(i)), now);
    }
    const std::uint32_t stranger = Address("203.0.113.5");
    EXPECT_EQ(admission.judge(stranger, 5060, c.first, now), c.firstVerdict);
    EXPECT_EQ(admission.judge(stranger, c.secondPort, c.second, now), c.secondVerdict);
  }
}

// The SIP library's size query, which its transport makes before each read of a datagram.
extern "C" ssize_t su_getmsgsize(int s);

namespace {

// A non-blocking UDP socket on 127.0.0.1 with a port of its own.
class LoopbackUdp {
public:
  LoopbackUdp() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0)) {
    sockaddr_in address = To(0);
    socklen_t length = sizeof address;
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~LoopbackUdp() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  LoopbackUdp(const LoopbackUdp&) = delete;
  LoopbackUdp& operator=(const LoopbackUdp&) = delete;

  int fd() const { return fd_; }
  int port() const { return port_; }
  void sendTo(int port, const std::string& text) const {
    const sockaddr_in to = To(port);
    sendto(fd_, text.data(), text.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

private:
  static sockaddr_in To(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
  }

  int fd_;
  int port_ = 0;
};

} // namespace

// The screen in front of a UDP socket, driven as the stack's transport drives it: a look before
// each read, and a read only where the look found a readable head. A stranger sends 40 INVITEs
// and an OPTIONS, and then more INVITEs than one look takes.
TEST(DatagramScreen, TheStackReadsOnlyJudgedDatagramsAndALookStopsAtItsBound) {
  using resip::DatagramScreen;
  using Head = DatagramScreen::Head;
  struct Case {
    const char* name;
    bool sendError; // an ICMP error for an earlier answer of the stack waits on the socket
    bool enabled;
    int invitesRead;
    int unjudged; // looks that ended at their bound, the head left for the next look
  };
  constexpr int kEarly = 40;
  constexpr int kLate = DatagramScreen::kMaxPerLook + 20;
  const Case cases[] = {
      // Only the INVITEs below the load are read; 256 of the late ones go in one look.
      {"flood", false, true, static_cast<int>(InviteAdmission::kUnguardedLoad), 1},
      {"flood_behind_a_send_error", true, true, static_cast<int>(InviteAdmission::kUnguardedLoad),
       1},
      {"screen_off", false, false, kEarly + kLate, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoopbackUdp stack;
    const LoopbackUdp stranger;
    ASSERT_GT(stack.port(), 0);
    ASSERT_GT(stranger.port(), 0);
    // As the stack's own socket: ICMP errors reported, and room for the whole flood.
    const int on = 1;
    const int buffer = 4 << 20;
    setsockopt(stack.fd(), SOL_IP, IP_RECVERR, &on, sizeof on);
    if (setsockopt(stack.fd(), SOL_SOCKET, SO_RCVBUFFORCE, &buffer, sizeof buffer) != 0) {
      setsockopt(stack.fd(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
    }
    DatagramScreen screen;
    screen.setEnabled(c.enabled);
    screen.attach(stack.port());
    if (c.sendError) {
      const int closed = LoopbackUdp().port();
      stack.sendTo(closed, "an answer to a socket that closed");
    }
    const auto now = DatagramScreen::Clock::now();
    int invitesRead = 0;
    int optionsRead = 0;
    int unjudged = 0;
    const auto readAll = [&] {
      for (int turn = 0; turn < 1000; ++turn) {
        const Head head = screen.look(stack.fd(), now);
        if (head == Head::Empty) {
          return;
        }
        if (head == Head::Unjudged) {
          ++unjudged;
          continue;
        }
        char text[2048];
        const ssize_t n = recv(stack.fd(), text, sizeof text, 0);
        if (n < 0 && errno == EAGAIN) {
          return; // the screen is off: every head is readable, even none
        }
        if (n > 0) {
          ++(std::string_view(text, static_cast<std::size_t>(n)).starts_with("INVITE ")
                 ? invitesRead
                 : optionsRead);
        }
      }
      ADD_FAILURE() << "the queue never emptied";
    };
    for (int i = 0; i < kEarly; ++i) {
      stranger.sendTo(stack.port(), Invite("early" + std::to_string(i)));
    }
    stranger.sendTo(stack.port(), Invite("probe", "OPTIONS"));
    readAll();
    for (int i = 0; i < kLate; ++i) {
      stranger.sendTo(stack.port(), Invite("late" + std::to_string(i)));
    }
    readAll();
    EXPECT_EQ(invitesRead, c.invitesRead);
    EXPECT_EQ(optionsRead, 1);
    EXPECT_EQ(unjudged, c.unjudged);
  }
}

// The size query answers the whole length of the datagram at the head of the queue, which the
// transport then reads in one piece: from the screen's own look when it judged that datagram
// (however much larger than what a look copies), else from the kernel.
TEST(DatagramScreen, TheSizeQueryAnswersTheWholeDatagram) {
  struct Case {
    const char* name;
    bool screened;
    std::size_t bytes;
  };
  const Case cases[] = {
      {"small", true, 13},   {"one_look_exactly", true, 4096}, {"beyond_one_look", true, 4097},
      {"large", true, 9000}, {"not_screened", false, 9000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LoopbackUdp stack;
    const LoopbackUdp peer;
    ASSERT_GT(stack.port(), 0);
    resip::DatagramScreen screen;
    screen.attach(c.screened ? stack.port() : 0);
    const resip::DatagramScreen::Active active(&screen);
    std::string text = "MESSAGE sip:u@127.0.0.1 SIP/2.0\r\n";
    text.resize(c.bytes, 'x');
    peer.sendTo(stack.port(), text);
    ssize_t size = -1;
    for (int turn = 0; turn < 200 && size < 0; ++turn) {
      size = su_getmsgsize(stack.fd());
      if (size < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    EXPECT_EQ(size, static_cast<ssize_t>(c.bytes));
    std::vector<char> read(c.bytes + 100);
    EXPECT_EQ(recv(stack.fd(), read.data(), read.size(), 0), static_cast<ssize_t>(c.bytes));
  }
}

// In every program that links the core, the SIP library's calls of its size query reach the
// core's definition, which screens first, not the library's own; and the program's slot of the
// active screen is the one a libwrapper.so loaded beside it uses.
TEST(DatagramScreen, TheLibrarysSizeQueryIsTheCores) {
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "su_getmsgsize"), reinterpret_cast<void*>(&su_getmsgsize));
  // And so are the transport's connection hooks (see ConnectionScreen): each in the program,
  // beside the size query.
  Dl_info own{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&su_getmsgsize), &own), 0);
  for (const char* hook : {"tport_alloc_secondary", "tport_deliver", "su_close", "tls_free"}) {
    Dl_info info{};
    ASSERT_NE(dladdr(dlsym(RTLD_DEFAULT, hook), &info), 0) << hook;
    EXPECT_EQ(info.dli_fbase, own.dli_fbase) << hook << " is the library's, not the core's";
  }
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "vkx_active_datagram_screen"),
            reinterpret_cast<void*>(&vkx_active_datagram_screen));
}

// The SIP library's request to end its user agent.
extern "C" void nua_shutdown(nua_s* nua);

// The stack releases its user agent at its end after the user agent's shutdown, waiting a
// bounded while for it and asking for it where nobody did: the SIP library aborts a process
// that releases a user agent whose shutdown it has not taken on.
TEST(SipStackDeathTest, ReleasedBeforeItsShutdownEndedTheProcessStillEndsNormally) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    bool askShutdown; // asked for, but the loop never ran to carry it out
  };
  const Case cases[] = {{"never_shut_down", false}, {"shutdown_asked_not_yet_taken_on", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(
        {
          {
            resip::SipStack stack;
            stack.addTransports(0, 0);
            if (c.askShutdown) {
              nua_shutdown(stack.nua());
            }
          }
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
  }
}
