// Event objects: which slot each calls, with which arguments.
#include "core_events.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The slots take plain functions, which cannot carry a test's state, so the handlers record into
// globals. SetUp empties only this one; the others keep their contents until a handler overwrites
// them.
std::vector<std::string> g_calls;
std::string Text(const char* t) {
  return t ? std::string("'") + t + "'" : std::string("null");
}

void OnMessagesWaiting(int user, int a, int b, int c, int d, int e, const char* text) {
  // The five numbers are recorded as one sum, so 1 to 5 appear as 15.
  g_calls.push_back("mwi " + std::to_string(user) + " " + std::to_string(a + b + c + d + e) + " " +
                    Text(text));
}
void OnCodecNegotiated(int call, int codec) {
  g_calls.push_back("negotiated " + std::to_string(call) + " " + std::to_string(codec));
}
void OnCodecInfo(int call, int codec) {
  g_calls.push_back("info " + std::to_string(call) + " " + std::to_string(codec));
}
std::vector<unsigned> g_codecs;
// Starts at a value the tests never expect, so a handler that was not called is not mistaken for
// an answer of 0.
int g_hasG729 = -1;
void OnRemoteCodecs(int /*call*/, int hasG729, const unsigned* codecs) {
  g_hasG729 = hasG729;
  g_codecs.clear();
  // The list comes without a length, so only the 255 at its end stops the loop. It is stored too,
  // which lets the tests check that it was there.
  for (const unsigned* c = codecs;; ++c) {
    g_codecs.push_back(*c);
    if (*c == 255) {
      break;
    }
  }
}
std::vector<std::pair<std::string, std::vector<std::string>>> g_headers;
void OnHeaders(int /*id*/, const vkx::SipHeaderEntry* list) {
  g_headers.clear();
  // Two endings are relied on here: an entry with a null name closes the header list, and a null
  // pointer closes each entry's values.
  for (const vkx::SipHeaderEntry* e = list; e->name; ++e) {
    std::vector<std::string> values;
    for (const char** v = e->values; *v; ++v) {
      values.emplace_back(*v);
    }
    g_headers.emplace_back(e->name, values);
  }
}
std::vector<std::string> g_certTexts;
int g_pemLength = -1;
void OnCertificate(int bits, const char* a, const char* b, const char* c, const char* d,
                   const char* e, const char* f, const void* /*pem*/, int length) {
  g_certTexts = {std::to_string(bits), Text(a), Text(b), Text(c), Text(d), Text(e), Text(f)};
  g_pemLength = length;
}
int g_customValue = 0;
void CustomFn(int value) {
  g_customValue = value;
}

class CoreEventsTest : public ::testing::Test {
protected:
  void SetUp() override {
    g_calls.clear();
    ASSERT_EQ(CreateCoreEventCallbacks(10, &cb_), 0);
  }
  void TearDown() override { FreeCoreEventCallbacks(cb_); }
  // A slot holds an untyped pointer, so the compiler cannot compare the handler's parameters with
  // those the event passes. Whoever adds a handler must match the two by hand.
  void Set(int slot, auto fn) { cb_->setSlot(slot, reinterpret_cast<void*>(fn)); }

  CoreEventCallbacks* cb_ = nullptr;
};

TEST_F(CoreEventsTest, MessagesWaitingPassesNullForAnEmptyText) {
  Set(5, &OnMessagesWaiting);
  vkx::CMessagesWaiting(7, 1, 2, 3, 4, 5, "").Dispatch(cb_);
  vkx::CMessagesWaiting(7, 0, 0, 0, 0, 0, nullptr).Dispatch(cb_);
  vkx::CMessagesWaiting(7, 0, 0, 0, 0, 1, "x").Dispatch(cb_);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"mwi 7 15 null", "mwi 7 0 null", "mwi 7 1 'x'"}));
}

// The last constructor argument picks the slot: false calls slot 10, true calls slot 21, and the
// other handler stays silent.
TEST_F(CoreEventsTest, CodecInfoFormChoosesTheSlot) {
  Set(10, &OnCodecNegotiated);
  Set(21, &OnCodecInfo);
  vkx::CCallCodecInfo(3, 0, false).Dispatch(cb_);
  vkx::CCallCodecInfo(3, 6, true).Dispatch(cb_);
  EXPECT_EQ(g_calls, (std::vector<std::string>{"negotiated 3 0", "info 3 6"}));
}

TEST_F(CoreEventsTest, RemoteCodecListIsCutAt34AndEndedWith255) {
  Set(75, &OnRemoteCodecs);
  vkx::CCallRemoteCodecList(1, {0, 8, 16}).Dispatch(cb_);
  EXPECT_EQ(g_hasG729, 1);
  EXPECT_EQ(g_codecs, (std::vector<unsigned>{0, 8, 16, 255}));

  std::vector<int> many;
  // Forty ids with 16 at index 35. The cut keeps indexes 0 to 33, so 16 is dropped, and 34 ids
  // plus the closing 255 make the 35 entries expected below.
  for (int i = 0; i < 40; ++i) {
    many.push_back(i == 35 ? 16 : 1);
  }
  vkx::CCallRemoteCodecList(1, many).Dispatch(cb_);
  EXPECT_EQ(g_codecs.size(), 35u);
  EXPECT_EQ(g_codecs.back(), 255u);
  EXPECT_EQ(g_hasG729, 0); // the G.729 id lay beyond the first 34
}

TEST_F(CoreEventsTest, HeaderListKeepsOrderAndStaysValidForLargeTexts) {
  Set(72, &OnHeaders);
  const std::string big(5000, 'v');
  std::vector<vkx::SipHeaderValues> headers = {
      {"Via", {"SIP/2.0/UDP a", "SIP/2.0/UDP b"}},
      {"Subject", {}}, // no value: never listed
      {"X-Foo", {"1"}},
      {"X-Big", {big, big + "w"}},
  };
  vkx::SipHeadersEvent event(9, true, headers);
  headers.clear(); // the event owns its copies
  event.Dispatch(cb_);
  // Four headers went in and three come out, because Subject has no value. X-Foo therefore moves
  // up to index 1 and X-Big to index 2.
  ASSERT_EQ(g_headers.size(), 3u);
  EXPECT_EQ(g_headers[0].first, "Via");
  EXPECT_EQ(g_headers[0].second, (std::vector<std::string>{"SIP/2.0/UDP a", "SIP/2.0/UDP b"}));
  EXPECT_EQ(g_headers[1].first, "X-Foo");
  EXPECT_EQ(g_headers[2].second[1], big + "w");
}

// Here a null text reaches the handler as an empty string, the reverse of the messages-waiting
// event, where an empty text arrives as null. The length excludes the closing NUL of the array.
TEST_F(CoreEventsTest, CertificateErrorTurnsNullTextsIntoEmptyOnes) {
  Set(73, &OnCertificate);
  const char pem[] = "-----BEGIN CERTIFICATE-----";
  vkx::CSecureCertificateError(3, "CN=a", "CN=ca", "t0", "t1", nullptr, nullptr, pem,
                               sizeof pem - 1)
      .Dispatch(cb_);
  EXPECT_EQ(g_certTexts,
            (std::vector<std::string>{"3", "'CN=a'", "'CN=ca'", "'t0'", "'t1'", "''", "''"}));
  EXPECT_EQ(g_pemLength, static_cast<int>(sizeof pem - 1));
}

TEST_F(CoreEventsTest, CustomEventCallsItsFunctionOrNothing) {
  // No slot is set in this test, since the event carries its own function. A null function must
  // make Dispatch do nothing.
  vkx::CCustomEvent(nullptr, 5).Dispatch(cb_);
  vkx::CCustomEvent(&CustomFn, 42).Dispatch(cb_);
  EXPECT_EQ(g_customValue, 42);
}

} // namespace
