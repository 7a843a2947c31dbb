// The screen in front of the SIP stack that takes a transfer's NOTIFY which the stack would
// refuse after the peer's BYE: its judgement of the requests a transferee sends, and its answer.
#include "refer_notify_screen.h"
#include "sip_message.h"

#include <gtest/gtest.h>

#include <sofia-sip/msg.h>
#include <sofia-sip/msg_addr.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/su_alloc.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <string>

namespace {

// A request as the stack's transport hands it over: parsed by the stack's own parser, with the
// address it came from.
class ReadRequest {
public:
  explicit ReadRequest(const std::string& text)
      : msg_(msg_make(sip_default_mclass(), 0, text.data(), text.size())) {
    if (su_sockaddr_t* from = msg_ && sip_object(msg_) ? msg_addr(msg_) : nullptr) {
      from->su_sin.sin_family = AF_INET;
      from->su_sin.sin_port = htons(5099);
      inet_pton(AF_INET, "127.0.0.1", &from->su_sin.sin_addr);
    }
  }
  ~ReadRequest() { msg_destroy(msg_); }
  ReadRequest(const ReadRequest&) = delete;
  ReadRequest& operator=(const ReadRequest&) = delete;
  msg_t* msg() const { return msg_; }
  const sip_t* sip() const { return msg_ ? sip_object(msg_) : nullptr; }

private:
  msg_t* msg_;
};

// A request of the peer in a dialog where our tag is `toTag` and the peer's `fromTag`.
std::string PeerRequest(const char* method, unsigned cseq, const char* event, const char* callId,
                        const char* toTag, const char* fromTag = "peer-tag") {
  std::string text = std::string(method) + " sip:alice@127.0.0.1:5060 SIP/2.0\r\n" +
                     "Via: SIP/2.0/UDP transferee.example:5070;rport;branch=z9hG4bK" + method +
                     std::to_string(cseq) + "\r\nVia: SIP/2.0/UDP 192.0.2.9;branch=z9hG4bKup\r\n" +
                     "From: <sip:bob@127.0.0.1:5070>;tag=" + fromTag + "\r\n" +
                     "To: \"Alice\" <sip:alice@127.0.0.1>;tag=" + toTag + "\r\n" +
                     "Call-ID: " + callId + "\r\nCSeq: " + std::to_string(cseq) + " " + method +
                     "\r\nMax-Forwards: 70\r\n";
  std::string body;
  if (event) {
    text += std::string("Event: ") + event + "\r\nSubscription-State: terminated\r\n";
    body = "SIP/2.0 200 OK\r\n";
    text += "Content-Type: message/sipfrag\r\n";
  }
  return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

} // namespace

// The requests of a dialog whose transfer awaits its result, in the order a transferee sends
// them, and what the screen in front of the stack does with each: only a NOTIFY of the refer
// package that the stack would refuse after the BYE (numbered below the dialog's highest CSeq
// and above the subscription's last NOTIFY) is taken; its retransmissions are answered again,
// also for a while after the watch ends; everything else is the stack's.
TEST(ReferNotifyScreen, TakesOnlyTheTransfersNotifyThatTheStackWouldRefuseAfterTheBye) {
  using resip::ReferNotifyScreen;
  using Verdict = ReferNotifyScreen::Verdict;
  struct Step {
    const char* what;
    int second;         // when, from the start
    const char* method; // nullptr: the watch of the transfer's dialog ends here
    unsigned cseq;
    const char* event; // the Event header of a NOTIFY
    const char* callId;
    const char* toTag;   // our tag, as the peer writes it
    const char* fromTag; // the peer's
    Verdict expected;
  };
  constexpr int kLinger = static_cast<int>(ReferNotifyScreen::kLinger.count());
  const Step steps[] = {
      {"progress NOTIFY", 0, "NOTIFY", 3, "refer", "call-1", "our-tag", "peer-tag",
       Verdict::PassOn},
      {"a request of a dialog that has no BYE", 0, "INFO", 5, nullptr, "call-2", "other-tag",
       "peer-tag", Verdict::PassOn},
      {"NOTIFY below it: the stack's to refuse while the session lives", 0, "NOTIFY", 2, "refer",
       "call-2", "other-tag", "peer-tag", Verdict::PassOn},
      {"the BYE", 1, "BYE", 7, nullptr, "call-1", "our-tag", "peer-tag", Verdict::PassOn},
      {"the progress NOTIFY retransmitted after the BYE: the stack's, reported once", 1, "NOTIFY",
       3, "refer", "call-1", "our-tag", "peer-tag", Verdict::PassOn},
      {"NOTIFY of another package", 1, "NOTIFY", 4, "presence", "call-1", "our-tag", "peer-tag",
       Verdict::PassOn},
      {"NOTIFY from another peer tag", 1, "NOTIFY", 4, "refer", "call-1", "our-tag", "stranger",
       Verdict::PassOn},
      {"NOTIFY to another tag of ours", 1, "NOTIFY", 4, "refer", "call-1", "not-ours", "peer-tag",
       Verdict::PassOn},
      {"NOTIFY in another call", 1, "NOTIFY", 4, "refer", "call-9", "our-tag", "peer-tag",
       Verdict::PassOn},
      {"NOTIFY older than the subscription's last", 1, "NOTIFY", 2, "refer", "call-1", "our-tag",
       "peer-tag", Verdict::PassOn},
      {"INFO numbered before the BYE", 1, "INFO", 4, nullptr, "call-1", "our-tag", "peer-tag",
       Verdict::PassOn},
      {"the final NOTIFY (tags compared without case, event with an id)", 2, "NOTIFY", 5,
       "refer;id=12", "call-1", "OUR-TAG", "Peer-Tag", Verdict::Take},
      {"the final NOTIFY again", 3, "NOTIFY", 5, "refer", "call-1", "our-tag", "peer-tag",
       Verdict::AnswerAgain},
      {"a NOTIFY numbered before the taken one", 3, "NOTIFY", 4, "refer", "call-1", "our-tag",
       "peer-tag", Verdict::PassOn},
      {"a NOTIFY above the BYE is in order for the stack", 3, "NOTIFY", 8, "refer", "call-1",
       "our-tag", "peer-tag", Verdict::PassOn},
      {"the watch ends", 4, nullptr, 0, nullptr, "call-1", "our-tag", "peer-tag", Verdict::PassOn},
      {"the final NOTIFY again after the watch", 5, "NOTIFY", 5, "refer", "call-1", "our-tag",
       "peer-tag", Verdict::AnswerAgain},
      {"a new NOTIFY after the watch", 5, "NOTIFY", 6, "refer", "call-1", "our-tag", "peer-tag",
       Verdict::PassOn},
      {"the final NOTIFY again once its sender no longer resends", 4 + kLinger, "NOTIFY", 5,
       "refer", "call-1", "our-tag", "peer-tag", Verdict::PassOn},
  };
  ReferNotifyScreen screen;
  const auto start = ReferNotifyScreen::Clock::now();
  screen.watch({"call-1", "our-tag", "peer-tag"}, [](const resip::SipMessage&, bool) {});
  screen.watch({"call-2", "other-tag", "peer-tag"}, [](const resip::SipMessage&, bool) {});
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    const auto now = start + std::chrono::seconds(step.second);
    if (!step.method) {
      screen.forget({step.callId, step.toTag, step.fromTag}, now);
      EXPECT_FALSE(screen.watching({step.callId, step.toTag, step.fromTag}));
      continue;
    }
    const ReadRequest request(
        PeerRequest(step.method, step.cseq, step.event, step.callId, step.toTag, step.fromTag));
    ASSERT_NE(request.sip(), nullptr);
    EXPECT_EQ(screen.judge(request.sip(), now), step.expected);
  }
  EXPECT_TRUE(screen.watching({"call-2", "other-tag", "peer-tag"}));
}

// The screen's own 200 to a NOTIFY it takes, as the transferee reads it back: the request's
// Vias (the top one told where the request came from), From, To with our tag, Call-ID and CSeq,
// and no body.
TEST(ReferNotifyScreen, AnswersWithTheRequestsDialogAndTransactionHeaders) {
  const ReadRequest request(PeerRequest("NOTIFY", 5, "refer", "call-1", "our-tag"));
  ASSERT_NE(request.sip(), nullptr);
  msg_t* answer = resip::ReferNotifyScreen::MakeAnswer(request.msg());
  ASSERT_NE(answer, nullptr);
  auto* home = static_cast<su_home_t*>(su_home_new(sizeof(su_home_t)));
  std::size_t length = 0;
  const char* text = msg_as_string(home, answer, nullptr, 0, &length);
  ASSERT_NE(text, nullptr);
  const std::string wire(text, length);
  msg_destroy(answer);
  su_home_unref(home);
  // Read back by the parser a peer would use.
  const ReadRequest back(wire);
  const sip_t* sip = back.sip();
  ASSERT_NE(sip, nullptr) << wire;
  ASSERT_NE(sip->sip_status, nullptr) << wire;
  EXPECT_EQ(sip->sip_status->st_status, 200);
  ASSERT_NE(sip->sip_via, nullptr);
  EXPECT_STREQ(sip->sip_via->v_host, "transferee.example");
  EXPECT_STREQ(sip->sip_via->v_branch, "z9hG4bKNOTIFY5");
  EXPECT_STREQ(sip->sip_via->v_received, "127.0.0.1");
  EXPECT_STREQ(sip->sip_via->v_rport, "5099");
  ASSERT_NE(sip->sip_via->v_next, nullptr);
  EXPECT_STREQ(sip->sip_via->v_next->v_host, "192.0.2.9");
  EXPECT_STREQ(sip->sip_from->a_tag, "peer-tag");
  EXPECT_STREQ(sip->sip_to->a_tag, "our-tag");
  EXPECT_STREQ(sip->sip_call_id->i_id, "call-1");
  EXPECT_EQ(sip->sip_cseq->cs_seq, 5u);
  EXPECT_EQ(sip->sip_cseq->cs_method, sip_method_notify);
  ASSERT_NE(sip->sip_content_length, nullptr);
  EXPECT_EQ(sip->sip_content_length->l_length, 0u);
  EXPECT_EQ(sip->sip_event, nullptr);
}
