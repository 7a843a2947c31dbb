// The IAX2 engine on the wire against a scripted peer: calls both ways, call tokens,
// challenges, keep-alives, retransmission and VNAK, hold, and the protocol manager's
// destination 0 with incoming calls. Everything goes through the client layer and the manager
// on 127.0.0.1.
#include "../common/thread_proc.h"
#include "iax2_audio_media.h"
#include "iax2_client.h"
#include "iax2_manager.h"
#include "iax_media_stream_source.h"
#include "scripted_peer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

using namespace iaxtest;

namespace {

constexpr int kIax = 6;
constexpr int kControl = 4;

// Records what the engine hands to the owner of a client.
class Recorder final : public vkx::Iax2QueueHandler {
public:
  void HandleIax2Event(Iax2Datum& d) override {
    std::lock_guard lock(mutex_);
    if (d.type == kIax2Ctrl) {
      events_.push_back(d.event);
      if (vkx::Iax2Client* c = client.load(); d.event == RELCDSCCMD && c) {
        c->ReplaceDescriptor(d.cdsc);
      }
      if (d.event == HANGUP || d.event == REJECT) {
        vkx::Iax2Client::CopyCauseRecord(d, &cause);
      }
    } else {
      voice_.push_back(std::vector<std::uint8_t>(d.payload, d.payload + d.length));
    }
    changed_.notify_all();
  }
  bool WaitEvent(int event, int timeoutMs = 3000) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      for (int e : events_) {
        if (e == event) {
          return true;
        }
      }
      return false;
    });
  }
  bool WaitVoice(std::size_t count, int timeoutMs = 3000) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return voice_.size() >= count; });
  }
  std::vector<int> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<std::vector<std::uint8_t>> Voice() {
    std::lock_guard lock(mutex_);
    return voice_;
  }
  Iax2Cause cause{};
  std::atomic<vkx::Iax2Client*> client{nullptr};

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> events_;
  std::vector<std::vector<std::uint8_t>> voice_;
};

class Iax2PeerTest : public ::testing::Test {
protected:
  void SetUp() override {
    manager_ = std::make_unique<vkx::Iax2Manager>(nullptr, nullptr, nullptr);
    ASSERT_EQ(manager_->Init(0), 0);
    ASSERT_GT(manager_->GetPort(), 0);
    manager_->SetUserAgent("Mervak test");
    queue_ = manager_->CreateQueue(&recorder_, nullptr, true);
    client_ = std::make_unique<vkx::Iax2Client>(*manager_, vkx::Iax2Client::kModeOrig, queue_);
    recorder_.client = client_.get();
    peer_.Target(static_cast<std::uint16_t>(manager_->GetPort()));
  }
  void TearDown() override {
    recorder_.client = nullptr;
    client_.reset();
    incoming_.clear();
    if (queue_) {
      manager_->RemoveQueue(queue_, true);
    }
    manager_->Destroy();
  }

  int Dial(const std::string& secret = "pw", bool allowPlaintext = false) {
    return client_->CallOrig(htonl(INADDR_LOOPBACK), peer_.port(), "alice", secret, "Alice", "100",
                             "200", "", 4 | 8, 4, allowPlaintext);
  }

  // The peer's side of a call: its call number and sequence numbers.
  struct Side {
    int call = 77;
    int ours = 0;
    int oseq = 0;
    int iseq = 0;
    std::uint32_t ts = 100;
  };
  std::vector<std::uint8_t> From(Side& s, int type, int subclass,
                                 const std::vector<std::uint8_t>& body = {}, bool advance = true) {
    auto b = FullFrame(s.call, s.ours, false, s.ts += 10, s.oseq, s.iseq, type, subclass, body);
    if (advance) {
      ++s.oseq;
    }
    return b;
  }
  void Ack(Side& s, const Frame& f) {
    peer_.Send(FullFrame(s.call, s.ours, false, f.ts, s.oseq, s.iseq, kIax, 4));
  }
  // Takes the next frame of ours of that kind, acknowledging it. A retransmission (R set) is of
  // a frame already taken, sent again while the test was slow to answer; a peer takes it as the
  // duplicate it is.
  std::optional<Frame> ExpectAndAck(Side& s, int type, int subclass) {
    auto f = peer_.Expect([&](const Frame& f) { return f.Is(type, subclass) && !f.retransmit; });
    if (f) {
      if (s.ours == 0) {
        s.ours = f->src;
      }
      s.iseq = (f->oseq + 1) & 0xFF;
      Ack(s, *f);
    }
    return f;
  }
  std::optional<Frame> ExpectAckOf(std::uint32_t ts) {
    auto f = peer_.Expect([&](const Frame& f) { return f.Is(kIax, 4) && f.ts == ts; });
    if (!f) {
      for (const Frame& x : peer_.seen) {
        ADD_FAILURE() << "seen type " << x.type << " subclass " << x.subclass << " ts " << x.ts
                      << " oseq " << x.oseq << " iseq " << x.iseq << " r " << x.retransmit
                      << " full " << x.full;
      }
    }
    return f;
  }
  // NEW -> ACK -> ACCEPT -> ANSWER.
  void SetUpCall(Side& s) {
    ASSERT_EQ(Dial(), 0);
    auto fresh = ExpectAndAck(s, kIax, 1);
    ASSERT_TRUE(fresh);
    s.ours = fresh->src;
    auto accept = From(s, kIax, 7, Ie32(9, 4));
    peer_.Send(accept);
    ASSERT_TRUE(ExpectAckOf(s.ts));
    peer_.Send(From(s, kControl, 4));
    ASSERT_TRUE(ExpectAckOf(s.ts));
    ASSERT_TRUE(recorder_.WaitEvent(ANSWER));
  }

  void RegisterThroughChallenge(bool afterACopy);

  Recorder recorder_;
  std::unique_ptr<vkx::Iax2Manager> manager_;
  std::shared_ptr<vkx::Iax2Queue> queue_;
  std::unique_ptr<vkx::Iax2Client> client_;
  std::vector<std::unique_ptr<vkx::Iax2Client>> incoming_;
  Peer peer_;
};

TEST_F(Iax2PeerTest, OutgoingCallRingsIsAnsweredCarriesVoiceAndHangsUp) {
  Side s;
  ASSERT_EQ(Dial(), 0);
  auto fresh = ExpectAndAck(s, kIax, 1);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->dst, 0);
  EXPECT_EQ(fresh->oseq, 0);
  ASSERT_TRUE(fresh->Find(11));
  EXPECT_EQ(fresh->Find(11)->data, (std::vector<std::uint8_t>{0, 2}));
  EXPECT_EQ(fresh->Text(6), "alice");
  EXPECT_EQ(fresh->Text(1), "200");
  EXPECT_EQ(fresh->Text(2), "100");
  EXPECT_EQ(fresh->Text(36), "Mervak test");
  ASSERT_TRUE(fresh->Find(9));
  EXPECT_EQ(fresh->Find(9)->data, (std::vector<std::uint8_t>{0, 0, 0, 4}));
  ASSERT_TRUE(fresh->Find(54)); // call tokens on: an empty token asks for one
  EXPECT_TRUE(fresh->Find(54)->data.empty());
  EXPECT_FALSE(fresh->Find(5)); // no called context
  EXPECT_FALSE(fresh->Find(7)); // never the secret
  s.ours = fresh->src;

  peer_.Send(From(s, kIax, 7, Ie32(9, 4)));
  ASSERT_TRUE(ExpectAckOf(s.ts));
  ASSERT_TRUE(recorder_.WaitEvent(ACCEPT));
  peer_.Send(From(s, kControl, 3));
  ASSERT_TRUE(ExpectAckOf(s.ts));
  ASSERT_TRUE(recorder_.WaitEvent(RINGING));
  peer_.Send(From(s, kControl, 4));
  ASSERT_TRUE(ExpectAckOf(s.ts));
  ASSERT_TRUE(recorder_.WaitEvent(ANSWER));

  // Voice: the first frame is a full voice frame, the next ones mini frames.
  auto voice = client_->VoiceChannel();
  std::vector<std::uint8_t> payload(160, 0xFF);
  for (int i = 0; i < 3; ++i) {
    Iax2Datum* d = iax2_datum_create(160, kIax2DatumVoice, 1, 4, 20u * i, payload.data());
    ASSERT_TRUE(voice->QueueOutgoing(d));
    if (i == 0) {
      auto full = ExpectAndAck(s, 2, 4);
      ASSERT_TRUE(full);
      EXPECT_EQ(full->body.size(), 160u);
    } else {
      auto mini = peer_.Expect([](const Frame& f) { return !f.full; });
      ASSERT_TRUE(mini);
      EXPECT_EQ(mini->src, s.ours);
      EXPECT_EQ(mini->body.size(), 160u);
    }
  }
  // Voice from the peer: a full frame, then a mini frame.
  peer_.Send(From(s, 2, 4, std::vector<std::uint8_t>(160, 0x7F)));
  ASSERT_TRUE(ExpectAckOf(s.ts));
  std::vector<std::uint8_t> mini{0, static_cast<std::uint8_t>(s.call), 0x01, 0x00};
  mini.insert(mini.end(), 160, 0x55);
  peer_.Send(mini);
  ASSERT_TRUE(recorder_.WaitVoice(2));
  EXPECT_EQ(recorder_.Voice()[1].size(), 160u);
  EXPECT_EQ(recorder_.Voice()[1][0], 0x55);

  ASSERT_EQ(client_->DoCallHangup(16), 0);
  auto hangup = ExpectAndAck(s, kIax, 5);
  ASSERT_TRUE(hangup);
  ASSERT_TRUE(hangup->Find(42));
  EXPECT_EQ(hangup->Find(42)->data, (std::vector<std::uint8_t>{16}));
  ASSERT_TRUE(recorder_.WaitEvent(HANGUP));
  ASSERT_TRUE(recorder_.WaitEvent(QUITCMD));
}

TEST_F(Iax2PeerTest, CallTokenRestartsTheCallWithTheTokenAndFreshSequenceNumbers) {
  Side s;
  ASSERT_EQ(Dial(), 0);
  auto first = peer_.Expect([](const Frame& f) { return f.Is(kIax, 1); });
  ASSERT_TRUE(first);
  // The token comes from another call number of the peer, which the call must learn anew.
  peer_.Send(FullFrame(1, first->src, false, 5, 0, 1, kIax, 40, IeText(54, "tok-123")));
  // Not a copy of the first NEW that went again while the test was slow to answer it.
  auto second = peer_.Expect([](const Frame& f) { return f.Is(kIax, 1) && !f.retransmit; });
  ASSERT_TRUE(second);
  EXPECT_EQ(second->oseq, 0);
  EXPECT_EQ(second->iseq, 0);
  EXPECT_EQ(second->dst, 0);
  EXPECT_EQ(second->Text(54), "tok-123");
  s.ours = second->src;
  s.iseq = 1;
  Ack(s, *second);
  auto reject = From(s, kIax, 6, IeText(22, "Busy here") /* then the code */);
  auto code = Ie(42, {17});
  reject.insert(reject.end(), code.begin(), code.end());
  peer_.Send(reject);
  ASSERT_TRUE(ExpectAckOf(s.ts));
  ASSERT_TRUE(recorder_.WaitEvent(REJECT));
  EXPECT_TRUE(recorder_.cause.hasCauseCode);
  EXPECT_EQ(recorder_.cause.causeCode[2], 17);
  ASSERT_TRUE(recorder_.WaitEvent(QUITCMD));
}

TEST_F(Iax2PeerTest, AnUnacknowledgedFrameIsRetransmittedWithTheRBitAndVnakResendsIt) {
  Side s;
  ASSERT_EQ(Dial(), 0);
  auto first = peer_.Expect([](const Frame& f) { return f.Is(kIax, 1); });
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->retransmit);
  // Dropped: the same NEW comes again with R set, same timestamp and sequence number.
  auto again = peer_.Expect([](const Frame& f) { return f.Is(kIax, 1); }, 2000);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->retransmit);
  EXPECT_EQ(again->ts, first->ts);
  EXPECT_EQ(again->oseq, first->oseq);
  s.ours = first->src;
  s.iseq = 1;
  Ack(s, *first);
  peer_.Send(From(s, kIax, 7, Ie32(9, 4)));
  ASSERT_TRUE(ExpectAckOf(s.ts));
  peer_.Send(From(s, kControl, 4));
  ASSERT_TRUE(ExpectAckOf(s.ts));
  ASSERT_TRUE(recorder_.WaitEvent(ANSWER));

  // A DTMF the peer does not acknowledge; its VNAK asks for it again at once.
  ASSERT_EQ(client_->DoCallDtmf(11), 0);
  auto dtmf = peer_.Expect([](const Frame& f) { return f.Is(1, '#'); });
  ASSERT_TRUE(dtmf);
  peer_.Send(FullFrame(s.call, s.ours, false, s.ts += 10, s.oseq, dtmf->oseq, kIax, 18));
  auto resent = peer_.Expect([&](const Frame& f) { return f.Is(1, '#'); }, 150);
  ASSERT_TRUE(resent);
  EXPECT_TRUE(resent->retransmit);
  EXPECT_EQ(resent->oseq, dtmf->oseq);
  s.iseq = (dtmf->oseq + 1) & 0xFF;
  Ack(s, *dtmf);

  // A frame from the future: the engine asks with VNAK for what it expects.
  peer_.Send(FullFrame(s.call, s.ours, false, s.ts += 10, s.oseq + 3, s.iseq, kIax, 2));
  auto vnak = peer_.Expect([](const Frame& f) { return f.Is(kIax, 18); });
  ASSERT_TRUE(vnak);
  EXPECT_EQ(vnak->iseq, s.oseq);
}

TEST_F(Iax2PeerTest, PingAndLagRequestAreAnsweredEchoingTheTimestamp) {
  Side s;
  SetUpCall(s);
  struct Case {
    int request;
    int answer;
  };
  for (const Case& c : {Case{2, 3}, Case{11, 12}}) {
    SCOPED_TRACE(c.request);
    peer_.Send(From(s, kIax, c.request));
    const std::uint32_t ts = s.ts;
    ASSERT_TRUE(ExpectAckOf(ts));
    auto answer = ExpectAndAck(s, kIax, c.answer);
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->ts, ts);
  }
}

TEST_F(Iax2PeerTest, HoldAndUnholdKeepTheCallAndReachTheClient) {
  Side s;
  SetUpCall(s);
  peer_.Send(From(s, kControl, 16));
  ASSERT_TRUE(ExpectAckOf(s.ts));
  ASSERT_TRUE(recorder_.WaitEvent(HOLD));
  peer_.Send(From(s, kControl, 17));
  ASSERT_TRUE(ExpectAckOf(s.ts));
  ASSERT_TRUE(recorder_.WaitEvent(UNHOLD));
  for (const Frame& f : peer_.seen) {
    EXPECT_FALSE(f.Is(kIax, 10)) << "INVAL sent";
  }
  EXPECT_EQ(client_->DoCallHangup(16), 0);
  ASSERT_TRUE(ExpectAndAck(s, kIax, 5));
  ASSERT_TRUE(recorder_.WaitEvent(HANGUP));
}

std::string Md5Hex(const std::string& text) {
  unsigned char digest[16];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), digest, &n, EVP_md5(), nullptr);
  char hex[33];
  for (int i = 0; i < 16; ++i) {
    std::snprintf(hex + 2 * i, 3, "%02x", digest[i]);
  }
  return hex;
}

TEST_F(Iax2PeerTest, ChallengesAreAnsweredWithMd5AndTheSecretIsNeverSentUnlessAllowed) {
  struct Case {
    const char* name;
    int methods;
    bool allowPlaintext;
    int answerElement; // 16 MD5, 7 password, 0 empty
  };
  const Case cases[] = {
      {"md5 offered", 2 | 1, false, 16},
      {"plaintext only, not allowed", 1, false, 0},
      {"plaintext only, allowed", 1, true, 7},
      {"nothing usable", 4, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Side s;
    ASSERT_EQ(Dial("s3cret", c.allowPlaintext), 0);
    auto fresh = ExpectAndAck(s, kIax, 1);
    ASSERT_TRUE(fresh);
    s.ours = fresh->src;
    auto body = IeText(6, "alice");
    auto methods = Ie16(14, static_cast<std::uint16_t>(c.methods));
    auto challenge = IeText(15, "314159");
    body.insert(body.end(), methods.begin(), methods.end());
    body.insert(body.end(), challenge.begin(), challenge.end());
    peer_.Send(From(s, kIax, 8, body));
    auto rep = ExpectAndAck(s, kIax, 9);
    ASSERT_TRUE(rep);
    ASSERT_FALSE(rep->elements.empty());
    EXPECT_EQ(rep->elements[0].number, c.answerElement);
    if (c.answerElement == 16) {
      EXPECT_EQ(rep->Text(16), Md5Hex("314159s3cret"));
    } else if (c.answerElement == 7) {
      EXPECT_EQ(rep->Text(7), "s3cret");
    } else {
      EXPECT_TRUE(rep->elements[0].data.empty());
      EXPECT_FALSE(rep->Find(7));
    }
    client_->Reset();
    peer_.seen.clear();
  }
}

// The registration through a challenge. A peer slower than the engine's retransmission
// (`afterACopy`: it waits for the first REGREQ to come again) gets its challenge in after that
// copy, which is a duplicate: the REGREQ that answers still carries the MD5 answer.
void Iax2PeerTest::RegisterThroughChallenge(bool afterACopy) {
  ASSERT_EQ(client_->Register(htonl(INADDR_LOOPBACK), peer_.port(), "alice", "s3cret", 60), 0);
  Side s;
  auto req = peer_.Expect([](const Frame& f) { return f.Is(kIax, 13); });
  ASSERT_TRUE(req);
  EXPECT_FALSE(req->retransmit);
  EXPECT_EQ(req->Text(6), "alice");
  ASSERT_TRUE(req->Find(19));
  EXPECT_EQ(req->Find(19)->data, (std::vector<std::uint8_t>{0, 60}));
  ASSERT_TRUE(req->Find(54));
  EXPECT_FALSE(req->Find(16));
  s.ours = req->src;
  s.iseq = 1;
  if (afterACopy) {
    auto copy = peer_.Expect([](const Frame& f) { return f.Is(kIax, 13) && f.retransmit; });
    ASSERT_TRUE(copy) << "the unanswered REGREQ goes again";
    EXPECT_EQ(copy->oseq, req->oseq);
    EXPECT_EQ(copy->ts, req->ts);
    EXPECT_FALSE(copy->Find(16));
  }
  auto body = IeText(6, "alice");
  auto methods = Ie16(14, 2);
  auto challenge = IeText(15, "42");
  body.insert(body.end(), methods.begin(), methods.end());
  body.insert(body.end(), challenge.begin(), challenge.end());
  peer_.Send(From(s, kIax, 14, body));
  auto answer = peer_.Expect([](const Frame& f) { return f.Is(kIax, 13) && !f.retransmit; });
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->oseq, req->oseq + 1);
  EXPECT_EQ(answer->Text(16), Md5Hex("42s3cret"));
  // Every copy of the first REGREQ that went out is that same request, never a second one
  // without the answer.
  for (const Frame& f : peer_.seen) {
    if (f.Is(kIax, 13)) {
      EXPECT_TRUE(f.retransmit);
      EXPECT_EQ(f.oseq, req->oseq);
      EXPECT_EQ(f.ts, req->ts);
    }
  }
  s.iseq = (answer->oseq + 1) & 0xFF;
  auto ack = IeText(6, "alice");
  auto refresh = Ie16(19, 60);
  ack.insert(ack.end(), refresh.begin(), refresh.end());
  peer_.Send(From(s, kIax, 15, ack));
  ASSERT_TRUE(ExpectAckOf(s.ts));
  ASSERT_TRUE(recorder_.WaitEvent(REGACK));
}

TEST_F(Iax2PeerTest, RegistrationAnswersTheChallengeAndReportsTheAcknowledgement) {
  RegisterThroughChallenge(false);
}

TEST_F(Iax2PeerTest, AChallengeThatCrossesARetransmittedRegistrationIsAnswered) {
  RegisterThroughChallenge(true);
}

// A request sent again in answer to the peer (the REGREQ or NEW with the answer to a challenge
// or with a call token) awaits its own acknowledgement: the reply that asked for it
// acknowledges only what was sent before, so an answer that is lost goes again.
TEST_F(Iax2PeerTest, ARequestSentAgainInAnswerIsRetransmittedUntilAcknowledged) {
  struct Case {
    const char* name;
    bool registration;
    int reply; // subclass of the peer's reply: 14 REGAUTH, 40 CALLTOKEN
  };
  const Case cases[] = {
      {"registration, challenge", true, 14},
      {"registration, call token", true, 40},
      {"call, call token", false, 40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int request = c.registration ? 13 : 1;
    if (c.registration) {
      ASSERT_EQ(client_->Register(htonl(INADDR_LOOPBACK), peer_.port(), "alice", "s3cret", 60), 0);
    } else {
      ASSERT_EQ(Dial("s3cret"), 0);
    }
    Side s;
    auto first = peer_.Expect([&](const Frame& f) { return f.Is(kIax, request) && !f.retransmit; });
    ASSERT_TRUE(first);
    std::vector<std::uint8_t> body;
    if (c.reply == 40) {
      body = IeText(54, "tok-123");
    } else {
      body = IeText(6, "alice");
      for (auto e : {Ie16(14, 2), IeText(15, "42")}) {
        body.insert(body.end(), e.begin(), e.end());
      }
    }
    peer_.Send(FullFrame(s.call, first->src, false, s.ts += 10, 0, 1, kIax, c.reply, body));
    auto again = peer_.Expect([&](const Frame& f) { return f.Is(kIax, request) && !f.retransmit; });
    ASSERT_TRUE(again);
    // Never acknowledged: the same frame comes again with R set.
    auto resent = peer_.Expect([&](const Frame& f) { return f.Is(kIax, request); });
    ASSERT_TRUE(resent) << "the request sent in answer was never retransmitted";
    EXPECT_TRUE(resent->retransmit);
    EXPECT_EQ(resent->oseq, again->oseq);
    EXPECT_EQ(resent->ts, again->ts);
    EXPECT_EQ(resent->body, again->body);
    client_->Reset();
    peer_.seen.clear();
  }
}

// Incoming calls through destination 0: an installed handler answers on a terminating client.
TEST_F(Iax2PeerTest, IncomingNewIsAcceptedOnceAndRetransmissionsOnlyAcknowledged) {
  std::mutex mutex;
  int offered = 0;
  manager_->SetIncomingCallHandler([&](const Iax2NewCall& call, Iax2Datum& d) {
    std::lock_guard lock(mutex);
    ++offered;
    EXPECT_EQ(std::string(call.calledNumber), "555");
    auto term = std::make_unique<vkx::Iax2Client>(*manager_, d.cdsc, d.clock, queue_);
    d.ownsPeer = false;
    EXPECT_EQ(term->DoCallTerm(call.format), 0);
    incoming_.push_back(std::move(term));
    return true;
  });
  std::vector<std::uint8_t> body = Ie16(11, 2);
  for (auto e : {IeText(1, "555"), IeText(2, "300"), Ie32(8, 4), Ie32(9, 4), Ie(38, {0}),
                 Ie(39, {0}), Ie16(40, 0)}) {
    body.insert(body.end(), e.begin(), e.end());
  }
  const auto fresh = FullFrame(33, 0, false, 3, 0, 0, kIax, 1, body);
  peer_.Send(fresh);
  auto ack = peer_.Expect([](const Frame& f) { return f.Is(kIax, 4); });
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->dst, 33);
  EXPECT_NE(ack->src, 0);
  EXPECT_EQ(ack->ts, 3u);
  auto accept = peer_.Expect([](const Frame& f) { return f.Is(kIax, 7); });
  ASSERT_TRUE(accept);
  EXPECT_EQ(accept->src, ack->src);
  EXPECT_EQ(accept->Find(9)->data, (std::vector<std::uint8_t>{0, 0, 0, 4}));
  // The same NEW again (R set): only an ACK, through the call's number; no second call.
  auto copy = fresh;
  copy[2] |= 0x80;
  peer_.Send(copy);
  auto ack2 = peer_.Expect([](const Frame& f) { return f.Is(kIax, 4); });
  ASSERT_TRUE(ack2);
  EXPECT_EQ(ack2->src, ack->src);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::lock_guard lock(mutex);
  EXPECT_EQ(offered, 1);
}

TEST_F(Iax2PeerTest, PokeToCallNumberZeroGetsAckAndPong) {
  peer_.Send(FullFrame(9, 0, false, 50, 0, 0, kIax, 30));
  auto ack = peer_.Expect([](const Frame& f) { return f.Is(kIax, 4); });
  auto pong = peer_.Expect([](const Frame& f) { return f.Is(kIax, 3); });
  ASSERT_TRUE(ack);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->src, 1);
  EXPECT_EQ(pong->dst, 9);
  EXPECT_EQ(pong->ts, 50u);
}

// The IAX2 audio of a call on the wire: captured audio leaves as PCMU voice frames of the call,
// first a full frame, then mini frames.
TEST_F(Iax2PeerTest, CallAudioLeavesAsVoiceFramesOfTheCall) {
  Side s;
  SetUpCall(s);
  vkx::Iax2AudioMedia media(1, nullptr, {6, 0});
  ASSERT_TRUE(media.ProcessAnswer(4));
  ASSERT_EQ(media.Start(client_->VoiceChannel()), 0);
  std::vector<std::int16_t> tone(480, 1000);
  media.source()->WriteCaptured(tone.data(), 960);
  auto full = ExpectAndAck(s, 2, 4);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->body.size(), 160u);
  auto mini = peer_.Expect([](const Frame& f) { return !f.full; });
  ASSERT_TRUE(mini);
  EXPECT_EQ(mini->src, s.ours);
  EXPECT_EQ(mini->body.size(), 160u);
  EXPECT_EQ(media.Stop(), 0);
}

TEST_F(Iax2PeerTest, RegistrationExpiresAtThreeQuartersOfTheRefreshAndTheClientHearsOfIt) {
  ASSERT_EQ(client_->Register(htonl(INADDR_LOOPBACK), peer_.port(), "alice", "pw", 60), 0);
  // A second start while the first runs is refused.
  EXPECT_EQ(client_->Register(htonl(INADDR_LOOPBACK), peer_.port(), "alice", "pw", 60), -2);
  Side s;
  auto req = ExpectAndAck(s, kIax, 13);
  ASSERT_TRUE(req);
  auto ack = IeText(6, "alice");
  auto refresh = Ie16(19, 1); // one second: expiry after 750 ms
  ack.insert(ack.end(), refresh.begin(), refresh.end());
  peer_.Send(From(s, kIax, 15, ack));
  ASSERT_TRUE(recorder_.WaitEvent(REGACK));
  ASSERT_TRUE(recorder_.WaitEvent(REGTIMEOUT, 3000));
  ASSERT_TRUE(recorder_.WaitEvent(QUITCMD, 3000));
  const auto events = recorder_.Events();
  EXPECT_EQ(events.back(), QUITCMD);
}

TEST_F(Iax2PeerTest, ARejectedRegistrationReportsTheCauseAndEnds) {
  ASSERT_EQ(client_->Register(htonl(INADDR_LOOPBACK), peer_.port(), "alice", "pw", 60), 0);
  Side s;
  ASSERT_TRUE(ExpectAndAck(s, kIax, 13));
  auto body = IeText(22, "No such user");
  auto code = Ie(42, {21});
  body.insert(body.end(), code.begin(), code.end());
  peer_.Send(From(s, kIax, 16, body));
  ASSERT_TRUE(ExpectAckOf(s.ts));
  ASSERT_TRUE(recorder_.WaitEvent(REGREJ));
  ASSERT_TRUE(recorder_.WaitEvent(QUITCMD));
}

TEST_F(Iax2PeerTest, CommandsRefuseBadArgumentsAndIncomingCallsCanBeRejected) {
  EXPECT_EQ(client_->DoCallDtmf(16), -2);
  EXPECT_EQ(client_->DoCallDtmf(-1), -2);
  // A refused incoming call: REJECT with cause code 58 on the call's own number.
  manager_->SetIncomingCallHandler([&](const Iax2NewCall&, Iax2Datum& d) {
    auto term = std::make_unique<vkx::Iax2Client>(*manager_, d.cdsc, d.clock, queue_);
    d.ownsPeer = false;
    EXPECT_EQ(term->DoCallTermReject(), 0);
    incoming_.push_back(std::move(term));
    return true;
  });
  std::vector<std::uint8_t> body = Ie16(11, 2);
  for (auto e : {IeText(1, "555"), Ie32(8, 4), Ie32(9, 4), Ie(39, {0}), Ie16(40, 0)}) {
    body.insert(body.end(), e.begin(), e.end());
  }
  peer_.Send(FullFrame(44, 0, false, 3, 0, 0, kIax, 1, body));
  auto reject = peer_.Expect([](const Frame& f) { return f.Is(kIax, 6); });
  ASSERT_TRUE(reject);
  EXPECT_EQ(reject->dst, 44);
  ASSERT_TRUE(reject->Find(42));
  EXPECT_EQ(reject->Find(42)->data, (std::vector<std::uint8_t>{58}));
  EXPECT_EQ(reject->Text(36), "Mervak test");
  Side s;
  s.call = 44;
  s.ours = reject->src;
  s.oseq = 1;
  s.iseq = (reject->oseq + 1) & 0xFF;
  Ack(s, *reject);
  ASSERT_TRUE(recorder_.WaitEvent(REJECT));
  ASSERT_TRUE(recorder_.WaitEvent(QUITCMD));
}

// A NEW that nobody takes is refused on the wire: after destination 0's ACK comes a REJECT
// with a cause from the call number the NEW was given, sent again until the peer acknowledges
// it; then the descriptor is released, and a late copy of the NEW is only acknowledged.
TEST_F(Iax2PeerTest, ANewNobodyTakesIsRejectedWithACauseAndLeavesNoDescriptorBehind) {
  std::atomic<int> offered{0};
  manager_->SetIncomingCallHandler([&](const Iax2NewCall&, Iax2Datum&) {
    ++offered;
    return false;
  });
  std::vector<std::uint8_t> body = Ie16(11, 2);
  for (auto e : {IeText(1, "555"), Ie32(8, 4), Ie32(9, 4), Ie(39, {0}), Ie16(40, 0)}) {
    body.insert(body.end(), e.begin(), e.end());
  }
  const auto fresh = FullFrame(45, 0, false, 3, 0, 0, kIax, 1, body);
  peer_.Send(fresh);
  auto ack = peer_.Expect([](const Frame& f) { return f.Is(kIax, 4); });
  ASSERT_TRUE(ack);
  auto reject = peer_.Expect([](const Frame& f) { return f.Is(kIax, 6); });
  ASSERT_TRUE(reject);
  EXPECT_EQ(reject->dst, 45);
  EXPECT_EQ(reject->src, ack->src);
  EXPECT_FALSE(reject->retransmit);
  ASSERT_TRUE(reject->Find(42));
  EXPECT_EQ(reject->Find(42)->data, (std::vector<std::uint8_t>{41}));
  EXPECT_EQ(reject->Text(36), "Mervak test");
  // Unacknowledged, it comes again.
  auto again = peer_.Expect([](const Frame& f) { return f.Is(kIax, 6); }, 2000);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->retransmit);
  EXPECT_EQ(again->ts, reject->ts);
  Side s;
  s.call = 45;
  s.ours = reject->src;
  s.oseq = 1;
  s.iseq = (reject->oseq + 1) & 0xFF;
  Ack(s, *reject);
  for (int i = 0; i < 100 && iax2_net_attached(manager_->Network()) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(iax2_net_attached(manager_->Network()), 0u);
  auto copy = fresh;
  copy[2] |= 0x80;
  peer_.Send(copy);
  ASSERT_TRUE(peer_.Expect([](const Frame& f) { return f.Is(kIax, 4); }));
  EXPECT_FALSE(peer_.Expect([](const Frame& f) { return f.Is(kIax, 6); }, 300));
  EXPECT_EQ(offered, 1);
}

int ThreadsNamed(const char* name) {
  int n = 0;
  ForEachThreadNamed(name, [&](const std::string&) { ++n; });
  return n;
}

// A manager that was never sent an IAX2 frame keeps no thread for destination 0 nor for its
// dispatcher; the first NEW starts both, and it is still answered: acknowledged by destination
// 0 and refused by the manager's handler, which runs on the dispatcher's thread. A second NEW
// starts no further thread.
TEST_F(Iax2PeerTest, TheThreadsForIncomingCallsStartWithTheFirstNew) {
  manager_->SetIncomingCallHandler([](const Iax2NewCall&, Iax2Datum&) { return false; });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(ThreadsNamed("vkx-iax2"), 0) << "destination 0 before any frame";
  EXPECT_EQ(ThreadsNamed("vkx-iax2-disp"), 0) << "the dispatcher before any frame";

  std::vector<std::uint8_t> body = Ie16(11, 2);
  for (auto e : {IeText(1, "555"), Ie32(8, 4), Ie32(9, 4)}) {
    body.insert(body.end(), e.begin(), e.end());
  }
  for (const int call : {51, 52}) {
    peer_.Send(FullFrame(call, 0, false, 3, 0, 0, kIax, 1, body));
    ASSERT_TRUE(peer_.Expect([](const Frame& f) { return f.Is(kIax, 4); })) << "ACK of " << call;
    ASSERT_TRUE(peer_.Expect([](const Frame& f) { return f.Is(kIax, 6); })) << "REJECT of " << call;
    EXPECT_EQ(ThreadsNamed("vkx-iax2"), 1) << "after the NEW of call " << call;
    EXPECT_EQ(ThreadsNamed("vkx-iax2-disp"), 1) << "after the NEW of call " << call;
  }
}

// What answers an incoming NEW runs on no thread of its own until the caller is heard from: a
// REJECT to a caller that stays silent (a forged source address) goes out five more times in
// 3.2 s and is then given up, leaving no descriptor. An ACCEPT whose caller acknowledges it
// moves the call onto a thread of its own.
TEST_F(Iax2PeerTest, AnsweringANewTakesNoThreadUntilTheCallerIsHeardAndASilentOneIsGivenUp) {
  bool refuse = true;
  manager_->SetIncomingCallHandler([&](const Iax2NewCall& call, Iax2Datum& d) {
    if (refuse) {
      return false;
    }
    auto term = std::make_unique<vkx::Iax2Client>(*manager_, d.cdsc, d.clock, queue_);
    d.ownsPeer = false;
    EXPECT_EQ(term->DoCallTerm(call.format), 0);
    incoming_.push_back(std::move(term));
    return true;
  });
  std::vector<std::uint8_t> body = Ie16(11, 2);
  for (auto e : {IeText(1, "555"), Ie32(8, 4), Ie32(9, 4)}) {
    body.insert(body.end(), e.begin(), e.end());
  }
  Iax2Net* net = manager_->Network();

  peer_.Send(FullFrame(45, 0, false, 3, 0, 0, kIax, 1, body));
  ASSERT_TRUE(peer_.Expect([](const Frame& f) { return f.Is(kIax, 4); }));
  // Destination 0's, which took the NEW; counted at the first REJECT, when the threads it
  // started on the way (a new thread bears its creator's name until it names itself) have their
  // own names.
  int workers = -1;
  std::vector<Frame> rejects;
  int mostWorkers = 0;
  while (auto f = peer_.Expect([](const Frame& f) { return f.Is(kIax, 6); }, 5000)) {
    rejects.push_back(*f);
    const int now = ThreadsNamed("vkx-iax2");
    if (workers < 0) {
      workers = now;
    }
    mostWorkers = std::max(mostWorkers, now);
  }
  ASSERT_GE(workers, 1);
  ASSERT_EQ(rejects.size(), 6u);
  for (std::size_t i = 1; i < rejects.size(); ++i) {
    EXPECT_TRUE(rejects[i].retransmit);
    EXPECT_EQ(rejects[i].ts, rejects[0].ts);
  }
  EXPECT_EQ(mostWorkers, workers) << "no thread for a silent caller";
  EXPECT_EQ(iax2_net_attached(net), 0u);
  EXPECT_EQ(iax2_net_awaiting(net), 0u);

  refuse = false;
  Side s;
  s.call = 46;
  peer_.Send(FullFrame(s.call, 0, false, 3, 0, 0, kIax, 1, body));
  s.oseq = 1;
  ASSERT_TRUE(peer_.Expect([](const Frame& f) { return f.Is(kIax, 4); }));
  EXPECT_EQ(iax2_net_awaiting(net), 1u);
  EXPECT_EQ(ThreadsNamed("vkx-iax2"), workers);
  ASSERT_TRUE(ExpectAndAck(s, kIax, 7)) << "ACCEPT";
  for (int i = 0; i < 100 && ThreadsNamed("vkx-iax2") == workers; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(ThreadsNamed("vkx-iax2"), workers + 1) << "a heard caller's call has its thread";
  EXPECT_EQ(iax2_net_awaiting(net), 0u);
  EXPECT_EQ(iax2_net_attached(net), 1u);
}

// Sequence numbers are 8 bits and wrap: once the peer's OSeqno has passed 255, a retransmission
// of a frame taken before the wrap, or just after it, is still old (ACKed, not handed on), and a
// frame from ahead still asks for what is missing with VNAK.
TEST_F(Iax2PeerTest, OldFramesAreRecognisedAcrossTheSequenceNumberWrap) {
  Side s;
  SetUpCall(s);
  std::vector<std::vector<std::uint8_t>> sent;
  while (s.oseq < 260) {
    auto key = From(s, 1, '0' + s.oseq % 10);
    peer_.Send(key);
    ASSERT_TRUE(ExpectAckOf(s.ts)) << "frame " << s.oseq - 1;
    sent.push_back(key);
  }
  for (int back : {5, 3, 1}) { // OSeqno 255, 1 and 3; IS is now 4
    SCOPED_TRACE(back);
    auto again = sent[sent.size() - back];
    again[2] |= 0x80;
    peer_.Send(again);
    const std::uint32_t ts = (std::uint32_t(again[4]) << 24) | (std::uint32_t(again[5]) << 16) |
                             (std::uint32_t(again[6]) << 8) | again[7];
    ASSERT_TRUE(ExpectAckOf(ts));
  }
  EXPECT_FALSE(peer_.Expect([](const Frame& f) { return f.Is(kIax, 18); }, 200)) << "no VNAK";
  peer_.Send(FullFrame(s.call, s.ours, false, s.ts += 10, (s.oseq + 3) & 0xFF, s.iseq, kIax, 2));
  auto vnak = peer_.Expect([](const Frame& f) { return f.Is(kIax, 18); });
  ASSERT_TRUE(vnak);
  EXPECT_EQ(vnak->iseq, s.oseq & 0xFF);
}

// Native bridging: the server asks for a transfer, the call counts the other endpoint, reports
// ready, and on release moves onto the direct path, where its voice then goes.
TEST_F(Iax2PeerTest, ATransferRequestMovesTheCallOntoTheDirectPath) {
  Side s;
  SetUpCall(s);
  Peer other;
  other.Target(static_cast<std::uint16_t>(manager_->GetPort()));
  // APPARENT ADDR: the 16-byte address as both ends hold it (family, port, address).
  sockaddr_in where{};
  where.sin_family = AF_INET;
  where.sin_port = htons(other.port());
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<std::uint8_t> addr(16);
  std::memcpy(addr.data(), &where, 16);
  auto body = Ie16(21, 88);
  for (auto e : {Ie(18, addr), Ie(27, {1, 2, 3, 4})}) {
    body.insert(body.end(), e.begin(), e.end());
  }
  peer_.Send(From(s, kIax, 22, body));
  ASSERT_TRUE(ExpectAckOf(s.ts));
  auto count = other.Expect([](const Frame& f) { return f.Is(kIax, 23); });
  ASSERT_TRUE(count);
  EXPECT_EQ(count->dst, 88);
  EXPECT_EQ(count->src, s.ours);
  ASSERT_TRUE(count->Find(27));
  EXPECT_EQ(count->Find(27)->data, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  other.Send(FullFrame(88, s.ours, false, 5, 0, 1, kIax, 24, Ie(27, {1, 2, 3, 4})));
  auto ready = ExpectAndAck(s, kIax, 25);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->Find(27)->data, (std::vector<std::uint8_t>{1, 2, 3, 4}));
  peer_.Send(From(s, kIax, 26, Ie16(21, 88)));
  ASSERT_TRUE(ExpectAckOf(s.ts));
  ASSERT_TRUE(recorder_.WaitEvent(RELCDSCCMD));
  // Voice now goes to the other endpoint, first as a full frame with fresh sequence numbers.
  auto voice = client_->VoiceChannel();
  std::vector<std::uint8_t> payload(160, 0xFF);
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(voice->QueueOutgoing(
        iax2_datum_create(160, kIax2DatumVoice, 1, 4, 20u * i, payload.data())));
  }
  auto full = other.Expect([](const Frame& f) { return f.Is(2, 4); });
  ASSERT_TRUE(full);
  EXPECT_EQ(full->dst, 88);
  EXPECT_EQ(full->oseq, 0);
  other.Send(FullFrame(88, s.ours, false, full->ts, 0, 1, kIax, 4));
  auto mini = other.Expect([](const Frame& f) { return !f.full; });
  ASSERT_TRUE(mini);
  EXPECT_EQ(mini->src, s.ours);
}

TEST_F(Iax2PeerTest, ATransferRequestWithoutAnAddressIsRefused) {
  Side s;
  SetUpCall(s);
  auto body = Ie16(21, 88);
  auto id = Ie(27, {1, 2, 3, 4});
  body.insert(body.end(), id.begin(), id.end());
  peer_.Send(From(s, kIax, 22, body));
  auto refused = ExpectAndAck(s, kIax, 27);
  ASSERT_TRUE(refused);
  // The call goes on: a PING is still answered.
  peer_.Send(From(s, kIax, 2));
  ASSERT_TRUE(ExpectAckOf(s.ts));
  ASSERT_TRUE(ExpectAndAck(s, kIax, 3));
}

} // namespace
