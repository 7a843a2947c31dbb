// IAX2 calls through the core's entries against scripted IAX2 peers on 127.0.0.1, in the test
// process's own network namespace: outgoing calls, incoming calls answered, rung, rejected or
// refused, and the native (bridged) transfer between two calls, completed and refused.
#include "far_end.h"
#include "iax2_core_support.h"
#include "scripted_peer.h"
#include "sip_account_entries.h"
#include "sip_call_entries.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {

using iaxcore::Core;
using namespace iaxtest;

const bool gPrivate = iaxcore::EnterPrivateNetwork();

class Iax2CallTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(gPrivate) << vkxtest::kNoPrivateNetwork;
    core_ = std::make_unique<Core>();
    ASSERT_EQ(core_->initResult, 0);
    ASSERT_EQ(entries::AddDefaultCodec(0), 0); // PCMU
  }
  void TearDown() override { core_.reset(); }

  int AddAccount(std::uint16_t serverPort, const std::string& name = "alice") {
    const std::string server = "127.0.0.1:" + std::to_string(serverPort);
    return entries::AddUser(1, name.c_str(), "s3cret", server.c_str(), "", "Alice", 0);
  }
  // Dials `number` and plays the far end up to the answer.
  int DialAndAnswer(int account, FarEnd& far, const char* number) {
    int call = -1;
    EXPECT_EQ(entries::CallCreate(account, number, &call), 0);
    auto fresh = far.ExpectAndAck(kIax, 1);
    EXPECT_TRUE(fresh);
    if (!fresh) {
      return call;
    }
    EXPECT_EQ(fresh->Text(1), number);
    EXPECT_EQ(fresh->Text(6), "alice");
    EXPECT_EQ(fresh->Text(4), "Alice");
    EXPECT_FALSE(fresh->Find(7)) << "never the secret in clear";
    far.Send(kIax, 7, Ie32(9, 4));
    EXPECT_TRUE(core_->WaitEvent(10, call));
    far.Send(kControl, 3);
    EXPECT_TRUE(core_->WaitEvent(11, call));
    far.Send(kControl, 4);
    EXPECT_TRUE(core_->WaitEvent(8, call));
    return call;
  }

  std::unique_ptr<Core> core_;
};

TEST_F(Iax2CallTest, OutgoingCallIsAnsweredCarriesVoiceAndEndsWithOurHangup) {
  FarEnd far;
  const int account = AddAccount(far.peer.port());
  ASSERT_GE(account, 0);
  const int call = DialAndAnswer(account, far, "200");
  ASSERT_FALSE(HasFailure());
  EXPECT_EQ(Core::Events(6, call).size(), 1u);
  const auto accepted = Core::Events(8, call);
  EXPECT_EQ(accepted[0].a, 0) << "PCMU";
  EXPECT_EQ(accepted[0].b, 1) << "the peer answered";
  // Our audio leaves as voice frames of the call.
  auto voice = far.ExpectVoice();
  ASSERT_TRUE(voice);
  EXPECT_EQ(voice->body.size(), 160u);
  ASSERT_EQ(entries::CallHangup(call), 0);
  auto hangup = far.ExpectAndAck(kIax, 5);
  ASSERT_TRUE(hangup);
  ASSERT_TRUE(hangup->Find(42));
  EXPECT_EQ(hangup->Find(42)->data, (std::vector<std::uint8_t>{16}));
  ASSERT_TRUE(core_->WaitEvent(15, call));
  EXPECT_EQ(Core::Events(15, call)[0].a, 16);
  core_->PollFor(300);
  EXPECT_EQ(Core::Events(15, call).size(), 1u);
  EXPECT_TRUE(Core::Events(22, call).empty());
}

// During a call: the peer's hold and resume, its DTMF keys (upper case letters only), our
// keys and our hold on the wire.
TEST_F(Iax2CallTest, HoldAndKeysCrossBothWays) {
  FarEnd far;
  const int account = AddAccount(far.peer.port());
  const int call = DialAndAnswer(account, far, "200");
  ASSERT_FALSE(HasFailure());
  far.Send(kIax, 28); // QUELCH
  ASSERT_TRUE(core_->WaitEvent(13, call));
  far.Send(kIax, 29); // UNQUELCH
  ASSERT_TRUE(core_->WaitEvent(14, call));
  struct Key {
    char sent;
    int code;
  };
  const Key keys[] = {{'7', 7}, {'*', 10}, {'#', 11}, {'D', 15}, {'a', 17}};
  // The scripted end does not retransmit: our frames are acknowledged first, so that no key
  // crosses one of them (the engine would drop it as glare).
  far.Next([](const iaxtest::Frame&) { return false; }, 500);
  for (const Key& k : keys) {
    far.Send(1, k.sent);
    far.Next([](const iaxtest::Frame& f) { return f.Is(kIax, 4); }, 1000); // its ACK
  }
  ASSERT_TRUE(core_->WaitEvent(19, call, std::size(keys)));
  const auto received = Core::Events(19, call);
  for (std::size_t i = 0; i < std::size(keys); ++i) {
    EXPECT_EQ(received[i].a, keys[i].code) << keys[i].sent;
  }
  ASSERT_EQ(entries::CallSendDtmf(call, 11), 0);
  auto key = far.ExpectAndAck(1, '#');
  EXPECT_TRUE(key) << "our # on the wire";
  ASSERT_TRUE(core_->WaitEvent(20, call));
  EXPECT_EQ(Core::Events(20, call)[0].a, 0);
  ASSERT_EQ(entries::CallHold(call), 0);
  EXPECT_TRUE(far.ExpectAndAck(kIax, 28)) << "QUELCH";
  ASSERT_EQ(entries::CallUnhold(call), 0);
  EXPECT_TRUE(far.ExpectAndAck(kIax, 29)) << "UNQUELCH";
  ASSERT_EQ(entries::CallHangup(call), 0);
  EXPECT_TRUE(far.ExpectAndAck(kIax, 5));
  EXPECT_TRUE(core_->WaitEvent(15, call));
}

// Blind transfers: ours (TRANSFER, acknowledged), and the peer's, refused once and then
// accepted: the transferred call is held, the new call dialled to the number given, and once
// that one is answered the held call is hung up.
TEST_F(Iax2CallTest, BlindTransfersBothWays) {
  FarEnd far;
  const int account = AddAccount(far.peer.port());
  const int call = DialAndAnswer(account, far, "200");
  ASSERT_FALSE(HasFailure());
  far.Next([](const iaxtest::Frame&) { return false; }, 300);
  ASSERT_EQ(entries::CallTransfer(call, "400"), 0);
  auto transfer = far.ExpectAndAck(kIax, 34);
  ASSERT_TRUE(transfer);
  EXPECT_EQ(transfer->Text(1), "400");
  ASSERT_TRUE(core_->WaitEvent(17, call));

  auto request = IeText(1, "500");
  auto context = IeText(5, "sales");
  request.insert(request.end(), context.begin(), context.end());
  far.Send(kIax, 34, request);
  ASSERT_TRUE(core_->WaitEvent(16, call));
  EXPECT_EQ(Core::Events(16, call)[0].text, "500@sales");
  ASSERT_EQ(entries::CallTransferReject(call, 0), 0);
  EXPECT_EQ(entries::CallTransferReject(call, 0), -2) << "nothing left to refuse";
  int next = -1;
  EXPECT_EQ(entries::CallTransferAccept(call, &next), -2) << "no request pending";

  far.Next([](const iaxtest::Frame&) { return false; }, 300);
  far.Send(kIax, 34, request);
  ASSERT_TRUE(core_->WaitEvent(16, call, 2));
  ASSERT_EQ(entries::CallTransferAccept(call, &next), 0);
  EXPECT_NE(next, call);
  EXPECT_TRUE(far.ExpectAndAck(kIax, 28)) << "the transferred call is held (QUELCH)";
  // The new call reaches the same server with the number of the request.
  const int oldCall = far.ours;
  auto fresh = far.Next([&](const iaxtest::Frame& f) { return f.Is(kIax, 1) && f.src != oldCall; });
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Text(1), "500");
  // Answer it by hand: ACK, ACCEPT, ANSWER from a call number of its own.
  far.peer.Send(FullFrame(90, fresh->src, false, fresh->ts, 0, 1, kIax, 4));
  far.peer.Send(FullFrame(90, fresh->src, false, 500, 0, 1, kIax, 7, Ie32(9, 4)));
  far.peer.Send(FullFrame(90, fresh->src, false, 510, 1, 1, kControl, 4));
  ASSERT_TRUE(core_->WaitEvent(8, next));
  auto hangup =
      far.Next([&](const iaxtest::Frame& f) { return f.Is(kIax, 5) && f.src == oldCall; });
  EXPECT_TRUE(hangup) << "the held call is hung up once the new one is answered";
  ASSERT_TRUE(core_->WaitEvent(15, call));
}

TEST_F(Iax2CallTest, EndsOfOutgoingCallsReachTheProgramWithTheirCauses) {
  struct Case {
    const char* name;
    int type;
    int subclass;
    int causeCode; // 0: no CAUSECODE element
    int slot;
    int expected;
  };
  const Case cases[] = {
      {"peer hangs up", kIax, 5, 16, 15, 16},
      {"peer rejects", kIax, 6, 21, 22, 21},
      {"reject without cause", kIax, 6, 0, 22, 16},
      {"busy", kControl, 5, 0, 15, 17},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FarEnd far;
    const int account = AddAccount(far.peer.port());
    int call = -1;
    ASSERT_EQ(entries::CallCreate(account, "300", &call), 0);
    ASSERT_TRUE(far.ExpectAndAck(kIax, 1));
    far.Send(kIax, 7, Ie32(9, 4));
    ASSERT_TRUE(core_->WaitEvent(10, call));
    std::vector<std::uint8_t> body;
    if (c.causeCode) {
      body = IeText(22, "cause");
      auto code = Ie(42, {static_cast<std::uint8_t>(c.causeCode)});
      body.insert(body.end(), code.begin(), code.end());
    }
    far.Send(c.type, c.subclass, body);
    ASSERT_TRUE(core_->WaitEvent(c.slot, call));
    EXPECT_EQ(Core::Events(c.slot, call)[0].a, c.expected);
    core_->PollFor(200);
    EXPECT_EQ(Core::Events(15, call).size() + Core::Events(22, call).size(), 1u);
    entries::RemoveUser(account);
  }
}

// Incoming NEWs: rung and answered, answered at once, rejected before ringing (answered with a
// REJECT carrying the cause), refused for want of a common codec, and a NEW for nobody.
TEST_F(Iax2CallTest, IncomingCallsAreOfferedAndAnsweredOnTheWire) {
  enum Action { kRingThenAccept, kAccept, kRejectBeforeRinging, kNone };
  struct Case {
    const char* name;
    const char* called;
    bool fromServer;
    std::uint32_t format;
    Action action;
    int offerSlot;           // 7 the account's call, 23 the default account's, 0 none
    std::vector<int> frames; // IAX subclasses we must send, in order
    int rejectCause;
  };
  const Case cases[] = {
      {"ring, then accept", "alice", true, 4, kRingThenAccept, 7, {7, -3, -4}, 0},
      {"accept at once", "ALICE", true, 4, kAccept, 7, {7, -4}, 0},
      {"reject before ringing", "alice", true, 4, kRejectBeforeRinging, 7, {6}, 17},
      {"no common codec", "alice", true, 8, kNone, 0, {6}, 58},
      {"the account's name from elsewhere", "alice", false, 4, kAccept, 7, {7, -4}, 0},
      {"nobody's call", "nobody", false, 4, kAccept, 23, {7, -4}, 0},
  };
  int serial = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(iaxcore::gMutex);
      iaxcore::gEvents.clear();
    }
    FarEnd server(++serial);
    FarEnd other(++serial);
    const int account = AddAccount(server.peer.port());
    ASSERT_GE(account, 0);
    FarEnd& far = c.fromServer ? server : other;
    far.SendNew(c.called, "5550100", c.format, c.format);
    int call = -1;
    if (c.offerSlot) {
      ASSERT_TRUE(core_->WaitEvent(c.offerSlot));
      const auto offer = Core::Events(c.offerSlot)[0];
      call = offer.id;
      EXPECT_EQ(offer.text, "Bob|5550100");
      if (c.offerSlot == 7) {
        EXPECT_EQ(offer.a, account);
        EXPECT_EQ(offer.b, -1) << "no auto-answer asked";
      }
    }
    switch (c.action) {
    case kRingThenAccept:
      ASSERT_EQ(entries::CallRing(call), 0);
      core_->PollFor(100);
      ASSERT_EQ(entries::CallAccept(call), 0);
      break;
    case kAccept:
      ASSERT_EQ(entries::CallAccept(call), 0);
      break;
    case kRejectBeforeRinging:
      ASSERT_EQ(entries::CallReject(call), 0);
      break;
    case kNone:
      break;
    }
    for (int subclass : c.frames) {
      auto f =
          subclass > 0 ? far.ExpectAndAck(kIax, subclass) : far.ExpectAndAck(kControl, -subclass);
      ASSERT_TRUE(f) << "frame " << subclass;
      if (subclass == 6) {
        ASSERT_TRUE(f->Find(42));
        EXPECT_EQ(f->Find(42)->data,
                  (std::vector<std::uint8_t>{static_cast<std::uint8_t>(c.rejectCause)}));
      }
    }
    if (c.action == kRingThenAccept || c.action == kAccept) {
      ASSERT_TRUE(core_->WaitEvent(8, call));
      EXPECT_EQ(Core::Events(8, call)[0].b, 0) << "we answered";
      ASSERT_TRUE(far.HangUp(16, [&](int ms) { return core_->WaitEvent(15, call, 1, ms); }));
      EXPECT_EQ(Core::Events(15, call)[0].a, 16);
    } else if (c.action == kRejectBeforeRinging) {
      ASSERT_TRUE(core_->WaitEvent(15, call));
      EXPECT_EQ(Core::Events(15, call)[0].a, 16);
      core_->PollFor(300);
      EXPECT_EQ(Core::Events(15, call).size(), 1u);
      EXPECT_TRUE(Core::Events(22, call).empty());
    } else {
      core_->PollFor(300);
      EXPECT_TRUE(Core::Events(7).empty());
      EXPECT_TRUE(Core::Events(23).empty());
    }
    entries::RemoveUser(account);
  }
}

// A NEW names its codec with FORMAT; CAPABILITY may be absent. A NEW this side cannot serve is
// answered with REJECT and a cause on the wire (never left with only the ACK of destination 0),
// and the program hears nothing of it.
TEST_F(Iax2CallTest, NewsThatCannotBeServedAreRejectedAndFormatAloneIsEnough) {
  struct Case {
    const char* name;
    std::vector<std::vector<std::uint8_t>> codecElements;
    int rejectCause; // 0: offered and answered
  };
  const Case cases[] = {
      {"format without capability", {Ie32(9, 4)}, 0},
      {"capability without format", {Ie32(8, 4)}, 58},
      {"neither", {}, 58},
      {"format of three bytes", {Ie(9, {0, 0, 4})}, 100},
  };
  int serial = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(iaxcore::gMutex);
      iaxcore::gEvents.clear();
    }
    FarEnd far(++serial);
    const int account = AddAccount(far.peer.port());
    ASSERT_GE(account, 0);
    std::vector<std::vector<std::uint8_t>> elements{IeText(1, "alice"), IeText(2, "5550100")};
    elements.insert(elements.end(), c.codecElements.begin(), c.codecElements.end());
    far.SendNewWith(elements);
    if (c.rejectCause == 0) {
      ASSERT_TRUE(core_->WaitEvent(7));
      const int call = Core::Events(7)[0].id;
      ASSERT_EQ(entries::CallAccept(call), 0);
      auto accept = far.ExpectAndAck(kIax, 7);
      ASSERT_TRUE(accept);
      ASSERT_TRUE(accept->Find(9));
      EXPECT_EQ(accept->Find(9)->data, (std::vector<std::uint8_t>{0, 0, 0, 4}));
      ASSERT_TRUE(far.ExpectAndAck(kControl, 4)) << "ANSWER";
      ASSERT_TRUE(core_->WaitEvent(8, call));
      ASSERT_TRUE(far.HangUp(16, [&](int ms) { return core_->WaitEvent(15, call, 1, ms); }));
    } else {
      auto reject = far.ExpectAndAck(kIax, 6);
      ASSERT_TRUE(reject);
      ASSERT_TRUE(reject->Find(42));
      EXPECT_EQ(reject->Find(42)->data,
                (std::vector<std::uint8_t>{static_cast<std::uint8_t>(c.rejectCause)}));
      core_->PollFor(300);
      EXPECT_TRUE(Core::Events(7).empty());
      EXPECT_TRUE(Core::Events(23).empty());
    }
    entries::RemoveUser(account);
  }
}

// An account the program removed takes no more calls, also while it still waits for its server
// to confirm the unregistration: a NEW naming it goes to the live account of that name.
TEST_F(Iax2CallTest, ARemovedAccountTakesNoIncomingCallWhileItLeaves) {
  FarEnd silentServer(61); // never answers: the removed account keeps leaving
  FarEnd server(62);
  FarEnd caller(63);
  const int leaving = AddAccount(silentServer.peer.port());
  ASSERT_GE(leaving, 0);
  ASSERT_EQ(entries::RegisterUser(leaving), 0);
  ASSERT_TRUE(silentServer.peer.Expect([](const iaxtest::Frame& f) { return f.Is(kIax, 13); }))
      << "REGREQ";
  ASSERT_EQ(entries::RemoveUser(leaving), 0);
  ASSERT_TRUE(silentServer.peer.Expect([](const iaxtest::Frame& f) { return f.Is(kIax, 17); }))
      << "REGREL";
  const int live = AddAccount(server.peer.port());
  ASSERT_GE(live, 0);
  caller.SendNew("alice", "5550100", 4, 4);
  ASSERT_TRUE(core_->WaitEvent(7));
  const auto offer = Core::Events(7)[0];
  EXPECT_EQ(offer.a, live) << "not the removed account " << leaving;
  ASSERT_EQ(entries::CallReject(offer.id), 0);
  EXPECT_TRUE(caller.ExpectAndAck(kIax, 6));
  EXPECT_EQ(Core::Events(7).size(), 1u);
  entries::RemoveUser(live);
}

// The bridged transfer between two answered calls: both far ends get TXREQ naming the other;
// the legs are released only once both far ends are ready (the second leg's readiness alone
// releases nothing); a far end's frame crossing our TXREL does not leave its leg open (the TXREL
// goes again and the leg ends on its acknowledgement); a refusal fails the transfer and leaves
// both calls up.
TEST_F(Iax2CallTest, NativeTransferIsReleasedOnlyWhenBothEndsAreReadyAndARefusalKeepsTheCalls) {
  enum Mode { kCompleted, kReleaseCrossed, kRefused };
  for (Mode mode : {kCompleted, kReleaseCrossed, kRefused}) {
    SCOPED_TRACE(mode == kCompleted        ? "completed"
                 : mode == kReleaseCrossed ? "a frame crosses the release"
                                           : "refused");
    {
      std::lock_guard lock(iaxcore::gMutex);
      iaxcore::gEvents.clear();
    }
    FarEnd a(81), b(82);
    const int accountA = AddAccount(a.peer.port());
    const int accountB = AddAccount(b.peer.port());
    const int first = DialAndAnswer(accountA, a, "201");
    const int second = DialAndAnswer(accountB, b, "202");
    ASSERT_FALSE(HasFailure());
    ASSERT_EQ(entries::CallAttendedTransfer(first, second), 0);
    auto requestA = a.ExpectAndAck(kIax, 22);
    auto requestB = b.ExpectAndAck(kIax, 22);
    ASSERT_TRUE(requestA && requestB);
    ASSERT_TRUE(requestA->Find(21) && requestB->Find(21));
    EXPECT_EQ(requestA->Find(21)->data, (std::vector<std::uint8_t>{0, 82})) << "B's call number";
    EXPECT_EQ(requestB->Find(21)->data, (std::vector<std::uint8_t>{0, 81})) << "A's call number";
    ASSERT_TRUE(requestA->Find(27) && requestB->Find(27));
    EXPECT_EQ(requestA->Find(27)->data, requestB->Find(27)->data) << "one transfer id";
    ASSERT_TRUE(requestA->Find(18));
    const auto& address = requestA->Find(18)->data;
    ASSERT_GE(address.size(), 8u);
    EXPECT_EQ((address[2] << 8) | address[3], b.peer.port()) << "A is sent to B";
    const auto transferId = requestA->Find(27)->data;
    // Each leg's first voice frame is a full frame that awaits our far end's ACK, and it may leave
    // just after the TXREQ. The scripted ends do not retransmit, and the engine drops a frame
    // that crosses one of its unacknowledged frames as glare: the far ends speak only once they
    // acknowledged that voice frame.
    ASSERT_TRUE(a.ExpectVoice());
    ASSERT_TRUE(b.ExpectVoice());
    if (mode != kRefused) {
      b.Send(kIax, 25, Ie(27, transferId));
      ASSERT_TRUE(b.AwaitAck()) << "the second leg took its far end's TXREADY";
      auto early = a.Next([](const iaxtest::Frame& f) { return f.Is(kIax, 26); }, 700);
      EXPECT_FALSE(early) << "released before A was ready";
      EXPECT_FALSE(b.Next([](const iaxtest::Frame& f) { return f.Is(kIax, 26); }, 100))
          << "released before A was ready";
      a.Send(kIax, 25, Ie(27, transferId));
      ASSERT_TRUE(a.ExpectAndAck(kIax, 26));
      if (mode == kCompleted) {
        ASSERT_TRUE(b.ExpectAndAck(kIax, 26));
      } else {
        // B's end reads the TXREL without acknowledging it and sends its TXREADY again (it
        // missed our ACK): the frames cross, and the engine withdraws the TXREL as glare.
        auto release = b.peer.Expect([](const iaxtest::Frame& f) { return f.Is(kIax, 26); });
        ASSERT_TRUE(release);
        b.Retransmit();
        auto again =
            b.Next([](const iaxtest::Frame& f) { return f.Is(kIax, 26) && !f.retransmit; });
        ASSERT_TRUE(again) << "the withdrawn TXREL is sent again";
        EXPECT_EQ(again->body, release->body) << "the same release, naming the same call";
      }
      ASSERT_TRUE(core_->WaitEvent(17, first));
      ASSERT_TRUE(core_->WaitEvent(15, first));
      ASSERT_TRUE(core_->WaitEvent(15, second)) << "the second leg ends once released";
      EXPECT_EQ(Core::Events(15, first)[0].a, 16);
      EXPECT_TRUE(Core::Events(18).empty());
    } else {
      a.Send(kIax, 27);
      ASSERT_TRUE(core_->WaitEvent(18, first));
      EXPECT_EQ(Core::Events(18, first)[0].a, 21) << "IAX transfer rejected";
      ASSERT_TRUE(b.ExpectAndAck(kIax, 27)) << "the second leg withdraws its transfer";
      // Both calls stay up with their media.
      a.peer.seen.clear();
      b.peer.seen.clear();
      EXPECT_TRUE(a.ExpectVoice());
      EXPECT_TRUE(b.ExpectVoice());
      ASSERT_EQ(entries::CallHold(first), 0);
      EXPECT_TRUE(a.ExpectAndAck(kIax, 28)) << "QUELCH on a live call";
      EXPECT_TRUE(Core::Events(15).empty());
      ASSERT_EQ(entries::CallHangup(first), 0);
      ASSERT_EQ(entries::CallHangup(second), 0);
      EXPECT_TRUE(a.ExpectAndAck(kIax, 5));
      EXPECT_TRUE(b.ExpectAndAck(kIax, 5));
      ASSERT_TRUE(core_->WaitEvent(15, first));
      ASSERT_TRUE(core_->WaitEvent(15, second));
    }
    entries::RemoveUser(accountA);
    entries::RemoveUser(accountB);
  }
}

} // namespace
