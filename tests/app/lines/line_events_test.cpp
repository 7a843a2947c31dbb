// Core events through the lines: incoming and outgoing calls through their states, ends,
// rejections, history kinds, DTMF queues, transfer requests, URLs from peers, DND and busy lines.
#include "automation_events.h"
#include "config_file.h"
#include "lines_fixture.h"
#include "provision.h"

namespace vkx::app::test {
namespace {

using LineEventsTest = LinesFixture;

TEST_F(LineEventsTest, IncomingCallRingsIsAnsweredAndEndedFromTheLine) {
  TPhoneLine* line = Ring(500);
  ASSERT_EQ(line, lines->Line(0));
  EXPECT_EQ(line->CurrentCall->State, TCallState::Ringing);
  EXPECT_EQ(line->GetHint(), QStringLiteral("Anna<201> DNID : 300"));
  EXPECT_EQ(globals->AudioSystem()->RingOwner(), 0);
  EXPECT_EQ(TakeCoreCalls(), "CallDisableVideo 500\nCallRing 500\n");
  EXPECT_TRUE(LoggedContains(QStringLiteral("RINGING : START")));

  line->DialOrAnswer(nullptr, false);
  // Answering also selects the line, which resumes its call.
  EXPECT_EQ(TakeCoreCalls(), "CallAccept 500\nCallUnhold 500\n");
  handlers->CallAccept(500, false);
  EXPECT_EQ(line->CurrentCall->State, TCallState::Up);
  EXPECT_EQ(globals->AudioSystem()->RingOwner(), -1);

  line->Hangup();
  EXPECT_EQ(TakeCoreCalls(), "CallHangup 500\n");
  EXPECT_EQ(line->CurrentCall, nullptr);
  ASSERT_EQ(lines->History().size(), 1u);
  EXPECT_EQ(lines->History()[0].Kind, QStringLiteral("Incoming call"));
  EXPECT_EQ(lines->History()[0].Number, QStringLiteral("201"));
  // The core's own hang-up event afterwards finds no call and only logs.
  logged.clear();
  handlers->CallEnded(500, 16, false);
  EXPECT_EQ(lines->History().size(), 1u);
  EXPECT_TRUE(LoggedContains(QStringLiteral("No line found (CallHangupCbk)")));
}

// A transferee may hang up before it reports the transfer's outcome: the core ends the call at
// the hang-up and reports the outcome afterwards on the ended call's id. The outcome still
// reaches the user on the call's line; a line that has gone on to a new call keeps its status.
TEST_F(LineEventsTest, TransferOutcomeAfterTheCallEndedIsReportedOnItsLine) {
  const struct {
    const char* name;
    bool succeeded;
    const char* logged;
    const char* status;
  } cases[] = {{"success", true, "1 : transfer succeeded", "Transfer succeeded"},
               {"failure", false, "1 : transfer failed", "Transfer failed"}};
  int callId = 900;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TPhoneLine* line = Ring(++callId);
    ASSERT_EQ(line, lines->Line(0));
    handlers->CallAccept(callId, false);
    handlers->CallEnded(callId, 16, false);
    ASSERT_EQ(line->CurrentCall, nullptr);
    logged.clear();
    handlers->TransferResult(callId, c.succeeded, 17);
    EXPECT_TRUE(LoggedContains(QString::fromUtf8(c.logged))) << logged.join('\n').toStdString();
    EXPECT_TRUE(line->StatusText.startsWith(QString::fromUtf8(c.status)))
        << line->StatusText.toStdString();
  }
  // The line rings with a new call: a late outcome of the old one leaves its status alone.
  TPhoneLine* line = Ring(++callId);
  ASSERT_EQ(line, lines->Line(0));
  line->StatusText = QStringLiteral("ringing");
  handlers->TransferResult(callId - 1, true, 0);
  EXPECT_EQ(line->StatusText, QStringLiteral("ringing"));
  // An id no line has seen is only logged.
  logged.clear();
  handlers->TransferResult(5555, true, 0);
  EXPECT_TRUE(LoggedContains(QStringLiteral("No line found (CallTransferSucceededCbk)")));
}

TEST_F(LineEventsTest, OutgoingCallGoesThroughItsStates) {
  globals->NumberToDial = QStringLiteral("201");
  TPhoneLine* line = lines->Line(0);
  line->DialOrAnswer(nullptr, false);
  EXPECT_EQ(TakeCoreCalls(), "CallCreate 10 201\n");
  ASSERT_NE(line->CurrentCall, nullptr);
  const int id = line->CurrentCall->CallId;
  EXPECT_EQ(line->CurrentCall->State, TCallState::Dialing);
  EXPECT_EQ(line->CurrentCall->Account, account);
  EXPECT_TRUE(globals->NumberToDial.isEmpty());
  EXPECT_EQ(globals->LastDialedNumber, QStringLiteral("201"));
  handlers->CallCreate(id);
  EXPECT_EQ(globals->CallActivity() & 1, 1);
  handlers->CallRinging(id);
  EXPECT_EQ(line->CurrentCall->State, TCallState::WaitForAnswer);
  EXPECT_EQ(globals->AudioSystem()->RingbackOwner(), 0);
  handlers->CallAccept(id, true);
  EXPECT_EQ(line->CurrentCall->State, TCallState::Up);
  EXPECT_EQ(globals->AudioSystem()->RingbackOwner(), -1);
  handlers->CallEnded(id, 16, false);
  EXPECT_EQ(line->CurrentCall, nullptr);
  EXPECT_EQ(globals->CallActivity() & 1, 0);
  ASSERT_EQ(lines->History().size(), 1u);
  EXPECT_EQ(lines->History()[0].Kind, QStringLiteral("Outgoing call"));
  EXPECT_EQ(lines->History()[0].Account, QStringLiteral("office"));
}

TEST_F(LineEventsTest, DialWithoutAccountOrRefusedByTheCore) {
  globals->AccountSystem()->Accounts().clear();
  globals->NumberToDial = QStringLiteral("201");
  TPhoneLine* line = lines->Line(0);
  line->DialOrAnswer(nullptr, false);
  EXPECT_EQ(line->CurrentCall, nullptr);
  EXPECT_TRUE(LoggedContains(QStringLiteral("Line 1: No account to dial with.")));
  // An ad-hoc account from the dial string needs no configured account.
  SetFake("refuse_create", 1);
  globals->NumberToDial = QStringLiteral("sip:bob@pbx/300");
  line->DialOrAnswer(nullptr, false);
  SetFake("refuse_create", 0);
  EXPECT_EQ(line->CurrentCall, nullptr);
  EXPECT_FALSE(line->StatusText.isEmpty());
  // The ad-hoc core user goes with its call.
  EXPECT_EQ(TakeCoreCalls(), "AddUser 0 bob  pbx pbx \nCallCreate 11 300\nRemoveUser 11\n");
}

struct EndCase {
  const char* Name;
  std::vector<TCallState> Path;
  bool Incoming;
  bool Rejected;
  int Cause;
  const char* Kind;
  int MissedCalls;
};

TEST_F(LineEventsTest, HistoryKindByTheStateACallEndsFrom) {
  const EndCase cases[] = {
      {"missed", {TCallState::Ringing}, true, false, 16, "Missed call", 1},
      {"unanswered",
       {TCallState::Dialing, TCallState::WaitForAnswer},
       false,
       false,
       19,
       "Unanswered call",
       0},
      {"dialing", {TCallState::Dialing}, false, false, 3, "Outgoing call", 0},
      {"busy",
       {TCallState::Dialing, TCallState::WaitForAnswer},
       false,
       true,
       17,
       "Rejected call (user busy)",
       0},
  };
  for (const EndCase& c : cases) {
    SCOPED_TRACE(c.Name);
    TPhoneLine* line = lines->Line(1);
    TCall* call = line->CreateCall(700, true);
    call->CallerIdName = QStringLiteral("Bob");
    call->CallerIdNumber = QStringLiteral("202");
    for (TCallState s : c.Path) {
      line->UpdateState(700, s);
    }
    const std::size_t before = lines->History().size();
    globals->MissedCalls = 0;
    if (c.Rejected) {
      handlers->CallRejected(700, c.Cause);
      EXPECT_EQ(line->StatusText, QStringLiteral("user busy"));
    } else {
      handlers->CallEnded(700, c.Cause, false);
    }
    ASSERT_EQ(lines->History().size(), before + 1);
    EXPECT_EQ(lines->History().back().Kind, QString::fromUtf8(c.Kind));
    EXPECT_EQ(globals->MissedCalls, c.MissedCalls);
    EXPECT_EQ(line->ReleaseCause, c.Cause);
    EXPECT_EQ(line->CurrentCall, nullptr);
  }
}

TEST_F(LineEventsTest, RemoteHoldAndSelectionHoldCalls) {
  TPhoneLine* first = Ring(501);
  handlers->CallAccept(501, false);
  handlers->RemoteHold(501, true);
  EXPECT_TRUE(first->CurrentCall->RemoteHold);
  EXPECT_EQ(first->CurrentCall->StateTextKey(), std::string("call_info_state_remote_hold"));
  handlers->RemoteHold(501, false);
  TakeCoreCalls();
  lines->SelectLine(lines->Line(1));
  EXPECT_EQ(TakeCoreCalls(), "CallHold 501\n");
  EXPECT_TRUE(first->CurrentCall->OnHold);
  lines->SelectLine(first);
  EXPECT_EQ(TakeCoreCalls(), "CallUnhold 501\n");
  first->ToggleHold();
  EXPECT_EQ(TakeCoreCalls(), "CallHold 501\n");
}

TEST_F(LineEventsTest, DndAndBusyLinesRejectIncomingCalls) {
  globals->DoNotDisturb = true;
  account->DndStyle = 1;
  EXPECT_NE(Ring(600), nullptr);
  TakeCoreCalls();
  account->DndStyle = 0;
  EXPECT_EQ(Ring(601), nullptr);
  EXPECT_TRUE(LoggedContains(QStringLiteral("Call rejected due to DND status.")));
  handlers->IncomingCall(false, -1, 602, "X", "1", "", "", -1);
  EXPECT_EQ(TakeCoreCalls(), "CallReject 601\nCallReject 602\n");
  globals->DoNotDisturb = false;
  EXPECT_NE(Ring(603), nullptr);
  EXPECT_NE(Ring(604), nullptr);
  TakeCoreCalls();
  EXPECT_EQ(Ring(605), nullptr);
  EXPECT_EQ(TakeCoreCalls(), "CallReject 605\n");
}

TEST_F(LineEventsTest, RingWhenTalkingOffKeepsSilentButShowsRinging) {
  TPhoneLine* first = Ring(510);
  handlers->CallAccept(510, false);
  globals->AudioSystem()->RingWhenTalking = false;
  TPhoneLine* second = Ring(511);
  EXPECT_EQ(second->CurrentCall->State, TCallState::Ringing);
  EXPECT_EQ(globals->AudioSystem()->RingOwner(), -1);
  EXPECT_TRUE(LoggedContains(QStringLiteral("Will not ring because there is another call")));
  EXPECT_NE(first, second);
}

TEST_F(LineEventsTest, DtmfDigitsWaitForTheirTurn) {
  TPhoneLine* line = Ring(520);
  handlers->CallAccept(520, false);
  TakeCoreCalls();
  line->SendDTMF(1, true, true);
  line->SendDTMF(2, true, true);
  line->SendDTMF(11, true, true);
  EXPECT_EQ(TakeCoreCalls(), "CallSendDtmf 520 1\n");
  EXPECT_EQ(line->CurrentCall->DtmfQueue.size(), 3u);
  handlers->DtmfResult(520, VOIP_OK);
  EXPECT_EQ(TakeCoreCalls(), "CallSendDtmf 520 2\n");
  EXPECT_TRUE(LoggedContains(QStringLiteral("DTMF sent (1).")));
  handlers->DtmfResult(520, -2);
  EXPECT_TRUE(line->CurrentCall->DtmfQueue.empty());
  EXPECT_TRUE(LoggedContains(QStringLiteral("DTMF sending failed. Clearing the DTMF queue.")));
  // Without a call the symbols go into the number box.
  TPhoneLine* idle = lines->Line(2);
  idle->SendDTMF(10, true, true);
  idle->SendDTMF(5, true, true);
  EXPECT_EQ(idle->NumberText, QStringLiteral("*5"));
}

TEST_F(LineEventsTest, TransferRequestStyles) {
  struct Case {
    int Style;
    const char* CoreCalls;
    bool Deferred;
  };
  const Case cases[] = {
      {0, "CallTransferAccept 530\n", false},
      {1, "CallTransferReject 530 0\n", false},
      {2, "", true},
      {7, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Style);
    SetFake("next_call_id", 900);
    TPhoneLine* line = Ring(530);
    handlers->CallAccept(530, false);
    TakeCoreCalls();
    deferred.clear();
    globals->OnTransferRequestStyle = static_cast<std::uint8_t>(c.Style);
    handlers->CallTransfer(530, "Carl", "sip:203@pbx");
    EXPECT_EQ(TakeCoreCalls(), c.CoreCalls);
    EXPECT_EQ(!deferred.empty(), c.Deferred);
    if (c.Style == 0) {
      ASSERT_NE(line->CurrentCall, nullptr);
      EXPECT_EQ(line->CurrentCall->CallId, 900);
      EXPECT_EQ(line->CurrentCall->State, TCallState::Dialing);
      EXPECT_EQ(line->CurrentCall->GetCallerIdText(), QStringLiteral("Carl<sip:203@pbx>"));
      line->DestroyCallById(900);
    }
    if (c.Style == 1) {
      EXPECT_TRUE(line->StatusText.contains(QStringLiteral("Carl<sip:203@pbx>")));
    }
    line->DestroyCallById(530);
    TakeCoreCalls();
  }
  // A request for an unknown call is refused by the core.
  handlers->CallTransfer(999, "Carl", "sip:203@pbx");
  EXPECT_EQ(TakeCoreCalls(), "CallTransferReject 999 0\n");
}

TEST_F(LineEventsTest, UrlsFromPeersOpenOnlyAsWebAddressesAndNeverInsideThePoll) {
  globals->AutomaticUrlOpen = true;
  QStringList opened;
  handlers->OpenWebAddress = [&opened](const QString& url) { opened << url; };
  Ring(540);
  const char* refused[] = {"file:///etc/passwd", "/usr/bin/xterm", "javascript:alert(1)",
                           "smb://host/share", "http://"};
  for (const char* url : refused) {
    handlers->RecvUrl(540, url);
  }
  EXPECT_TRUE(deferred.empty());
  handlers->RecvUrl(540, "https://example.org/crm?id=201");
  ASSERT_EQ(deferred.size(), 1u);
  EXPECT_TRUE(opened.isEmpty());
  deferred.front()();
  EXPECT_EQ(opened, QStringList{QStringLiteral("https://example.org/crm?id=201")});
}

TEST_F(LineEventsTest, OpenUrlForCallEncodesTheMacros) {
  QString address, parameters;
  lines->ShellOpen = [&](const QString& a, const QString& p) {
    address = a;
    parameters = p;
  };
  globals->OpenUrl = QStringLiteral(" \"/opt/crm tool/crm\" $(CALLERNUMBER) $(callername) ");
  globals->OpenUrlOnStyle = 4;
  Ring(550, "Anna B", "+201");
  EXPECT_EQ(address, QStringLiteral("/opt/crm tool/crm"));
  EXPECT_EQ(parameters, QStringLiteral("%2B201 Anna%20B"));
}

TEST_F(LineEventsTest, OpenUrlNamesTheProvisioningOnlyOnceProvisioned) {
  QString parameters;
  lines->ShellOpen = [&](const QString&, const QString& p) { parameters = p; };
  globals->OpenUrl = QStringLiteral("crm $(PROVISION_USER) $(PROVISION_URL)");
  globals->OpenUrlOnStyle = 4;
  TNimbaloOptions options(*globals);
  options.Provision().User = "al ice";
  globals->Options = &options;
  Ring(551, "Anna B", "+201");
  EXPECT_EQ(parameters, QStringLiteral("unknown unknown"));
  options.Provisioned = true;
  options.ProvisionedUrl = QStringLiteral("https://p.example/x/");
  Ring(552, "Anna B", "+201");
  EXPECT_EQ(parameters, QStringLiteral("al%20ice https%3A%2F%2Fp%2Eexample%2Fx%2F"));
  globals->Options = nullptr;
}

TEST_F(LineEventsTest, SecondCallOnALineBecomesCurrentWhenTheFirstEnds) {
  TPhoneLine* line = lines->Line(0);
  TCall* first = line->CreateCall(1, true);
  TCall* second = line->CreateCall(2, false);
  EXPECT_EQ(line->CurrentCall, first);
  logged.clear();
  EXPECT_EQ(line->UpdateState(2, TCallState::Ringing), second);
  EXPECT_TRUE(line->GetHint().isEmpty());
  EXPECT_EQ(line->UpdateState(3, TCallState::Up), nullptr);
  line->DestroyCall(first);
  EXPECT_EQ(line->CurrentCall, second);
}

// Strangers' INVITEs that are never cancelled ring on every line: a call on the account still
// gets a line (the stranger's call that rang longest is refused busy and kept as missed), and
// so does the user's own dial; strangers never push anybody out, and account calls push only
// strangers out.
TEST_F(LineEventsTest, RingingStrangersGiveTheirLinesToAccountCallsAndTheUsersDial) {
  auto stranger = [this](int callId) {
    handlers->IncomingCall(false, -1, callId, "scanner", "100", "sip:100@127.0.0.9", "", -1);
  };
  auto rejected = [](const std::string& calls, int callId) {
    return calls.find("CallReject " + std::to_string(callId) + "\n") != std::string::npos;
  };
  for (int id : {700, 701, 702}) {
    stranger(id);
  }
  ASSERT_EQ(lines->FindFreeLine(), nullptr);
  TakeCoreCalls();
  stranger(703);
  EXPECT_EQ(TakeCoreCalls(), "CallReject 703\n");

  EXPECT_EQ(Ring(704), lines->Line(0));
  EXPECT_TRUE(rejected(TakeCoreCalls(), 700));
  ASSERT_EQ(lines->History().size(), 1u);
  EXPECT_EQ(lines->History()[0].Kind, QStringLiteral("Missed call"));

  TPhoneLine* dial = lines->FindLineToDial();
  ASSERT_EQ(dial, lines->Line(1));
  EXPECT_TRUE(rejected(TakeCoreCalls(), 701));
  globals->NumberToDial = QStringLiteral("201");
  dial->DialOrAnswer(account, false);
  ASSERT_NE(dial->CurrentCall, nullptr);
  EXPECT_FALSE(dial->CurrentCall->IsIncoming);

  EXPECT_EQ(Ring(705), lines->Line(2));
  EXPECT_TRUE(rejected(TakeCoreCalls(), 702));
  // Nothing but account calls and the user's own: a further call waits for a free line.
  EXPECT_EQ(Ring(706), nullptr);
  EXPECT_EQ(TakeCoreCalls(), "CallReject 706\n");
  // The user's dial still gets the line of the call that has rung longest.
  EXPECT_EQ(lines->FindLineToDial(), lines->Line(0));
  EXPECT_TRUE(rejected(TakeCoreCalls(), 704));
  EXPECT_EQ(lines->History().size(), 4u);
}

} // namespace
} // namespace vkx::app::test

namespace vkx::app::test {
namespace {

class StunDialTest : public LinesFixture {};

// Before dialling, a SIP account that uses STUN asks the core for its public port; the dial
// goes on when the answer names the line, or at once when the core refuses the request.
TEST_F(StunDialTest, PortIsResolvedBeforeDialling) {
  struct Case {
    int UseStun;
    int ResolveAnswer;
    const char* FirstCalls;
    bool Waits;
  };
  const Case cases[] = {
      {0, 0, "CallCreate 10 201\n", false},
      {1, 0, "ResolvePort 10 1\n", true},
      {2, 0, "ResolvePort 10 1\n", true},
      {1, -2, "ResolvePort 10 1\nCallCreate 10 201\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.UseStun * 10 + c.ResolveAnswer);
    account->UseStun = c.UseStun;
    SetFake("resolve_port", c.ResolveAnswer);
    logged.clear();
    TPhoneLine* line = lines->Line(1);
    std::vector<TCallState> changes;
    line->OnChange = [&changes](TPhoneLine& l) { changes.push_back(l.CurrentCall->State); };
    globals->NumberToDial = QStringLiteral("201");
    line->DialOrAnswer(nullptr, false);
    EXPECT_EQ(TakeCoreCalls(), c.FirstCalls);
    ASSERT_NE(line->CurrentCall, nullptr);
    if (c.Waits) {
      EXPECT_EQ(line->CurrentCall->State, TCallState::ResolvingPort);
      EXPECT_EQ(line->CurrentCall->PendingPortResolutions, 1);
      EXPECT_EQ(changes, std::vector<TCallState>{TCallState::ResolvingPort});
      // An answer for another line leaves this one waiting.
      handlers->PortResolved(2);
      EXPECT_EQ(TakeCoreCalls(), "");
      handlers->PortResolved(1);
      EXPECT_EQ(TakeCoreCalls(), "CallCreate 10 201\n");
      EXPECT_TRUE(LoggedContains(QStringLiteral("2 : port resolved")));
    } else if (c.UseStun != 0) {
      EXPECT_TRUE(LoggedContains(QStringLiteral("Line 2 : STUN")));
    }
    EXPECT_EQ(line->CurrentCall->State, TCallState::Dialing);
    EXPECT_TRUE(globals->NumberToDial.isEmpty());
    line->DestroyCallById(line->CurrentCall->CallId);
  }
}

// A call waiting for its public port has not reached the core: hanging it up ends it on the line
// at once, and the port's answer that comes afterwards dials nothing, nor answers a call that
// rings on the line by then.
TEST_F(StunDialTest, HangingUpWhileThePortIsResolvedEndsTheCall) {
  struct Case {
    const char* Name;
    bool RingsMeanwhile;
  };
  const Case cases[] = {{"line left free", false}, {"a call rings meanwhile", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    account->UseStun = 1;
    SetFake("resolve_port", 0);
    TPhoneLine* line = lines->Line(0);
    globals->NumberToDial = QStringLiteral("201");
    line->DialOrAnswer(nullptr, false);
    ASSERT_NE(line->CurrentCall, nullptr);
    ASSERT_EQ(line->CurrentCall->State, TCallState::ResolvingPort);
    TakeCoreCalls();
    line->Hangup();
    EXPECT_EQ(line->CurrentCall, nullptr);
    EXPECT_EQ(line->StatusText, QStringLiteral("Cancelled"));
    if (c.RingsMeanwhile) {
      ASSERT_EQ(Ring(31), line);
      TakeCoreCalls();
    }
    handlers->PortResolved(0);
    EXPECT_EQ(TakeCoreCalls(), "");
    if (c.RingsMeanwhile) {
      ASSERT_NE(line->CurrentCall, nullptr);
      EXPECT_EQ(line->CurrentCall->State, TCallState::Ringing);
      line->DestroyCallById(31);
    } else {
      EXPECT_EQ(line->CurrentCall, nullptr);
    }
  }
}

// The account's DTMF style decides who sends a digit: the core (RFC 2833 or SIP INFO), the
// audio system in band (the digit waits for its playback to end), or nobody (KPML only).
TEST_F(StunDialTest, DtmfStylesDecideWhoSendsTheDigit) {
  struct Case {
    int Style;
    bool Kpml;
    const char* Calls;
    std::size_t Queued;
  };
  const Case cases[] = {
      {0, false, "CallSendDtmf 700 5\n", 1},
      {1, false, "CallSendDtmf 700 5\n", 1},
      {2, false, "", 1},
      {2, true, "CallSendDtmf 700 5\n", 1},
      {3, false, "", 0},
      {3, true, "CallSendDtmf 700 5\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Style * 10 + c.Kpml);
    account->DtmfStyle = c.Style;
    account->UseKpml = c.Kpml;
    TPhoneLine* line = Ring(700);
    handlers->CallAccept(700, false);
    TakeCoreCalls();
    line->SendDTMF(5, true, true);
    EXPECT_EQ(TakeCoreCalls(), c.Calls);
    EXPECT_EQ(line->CurrentCall->DtmfQueue.size(), c.Queued);
    line->DestroyCallById(700);
  }
  // A digit the core refuses leaves the queue at once.
  account->DtmfStyle = 0;
  SetFake("refuse_dtmf", 1);
  TPhoneLine* line = Ring(701);
  handlers->CallAccept(701, false);
  line->SendDTMF(7, true, true);
  EXPECT_TRUE(line->CurrentCall->DtmfQueue.empty());
}

} // namespace
} // namespace vkx::app::test

namespace vkx::app::test {
namespace {

// A call dialled for an associated-phone request is handed on to the asked-for number once it
// is answered, exactly once; calls without the request are never transferred.
struct AssocCase {
  const char* name;
  bool pending;
  const char* target;
  bool transfers;
};

class AssocPhoneTransfer : public LinesFixture, public testing::WithParamInterface<AssocCase> {};

TEST_P(AssocPhoneTransfer, AnsweredCallIsHandedOnOnlyWhenAsked) {
  const AssocCase& c = GetParam();
  account->AssocTransferPending = c.pending;
  account->AssocTransferTarget = QString::fromUtf8(c.target);
  globals->NumberToDial = QStringLiteral("77");
  TPhoneLine* line = lines->Line(0);
  line->DialOrAnswer(account, false);
  ASSERT_NE(line->CurrentCall, nullptr);
  const int id = line->CurrentCall->CallId;
  TakeCoreCalls();
  handlers->CallRinging(id);
  // Ringing at the associated phone is not yet the moment to transfer.
  EXPECT_EQ(TakeCoreCalls().find("CallTransfer"), std::string::npos);
  handlers->CallAccept(id, true);
  const std::string calls = TakeCoreCalls();
  const std::string transfer = "CallTransfer " + std::to_string(id) + " " + c.target + "\n";
  EXPECT_EQ(calls.find(transfer) != std::string::npos, c.transfers) << calls;
  EXPECT_EQ(calls.find("CallTransfer") != std::string::npos, c.transfers) << calls;
  EXPECT_FALSE(account->AssocTransferPending);
  EXPECT_TRUE(account->AssocTransferTarget.isEmpty());
  handlers->CallEnded(id, 16, false);
  TakeCoreCalls();

  // The next call of the same account is an ordinary one.
  globals->NumberToDial = QStringLiteral("78");
  line->DialOrAnswer(account, false);
  ASSERT_NE(line->CurrentCall, nullptr);
  const int second = line->CurrentCall->CallId;
  handlers->CallAccept(second, true);
  EXPECT_EQ(TakeCoreCalls().find("CallTransfer"), std::string::npos);
  handlers->CallEnded(second, 16, false);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, AssocPhoneTransfer,
    testing::Values(AssocCase{"Requested", true, "0301234567", true},
                    AssocCase{"RequestedWithSipAddress", true, "sip:bob@127.0.0.1", true},
                    AssocCase{"NotRequested", false, "", false}),
    [](const testing::TestParamInfo<AssocCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace vkx::app::test

namespace vkx::app::test {
namespace {

// Header lists the core hands over reach automation clients as events of the line or account
// they belong to; lists for unknown calls or accounts raise nothing.
struct HeaderCase {
  const char* name;
  bool forCall;
  bool known;
  const char* expected; // event name and its flattened arguments, "" when none
};

class SipHeaderEvents : public LinesFixture, public testing::WithParamInterface<HeaderCase> {};

TEST_P(SipHeaderEvents, ReachAutomationClients) {
  const HeaderCase& c = GetParam();
  // The line's own events (ringing) are delivered before listening to the header lists.
  TPhoneLine* line = c.forCall ? Ring(700) : nullptr;
  ASSERT_EQ(line != nullptr, c.forCall);
  QCoreApplication::processEvents();
  TNimbaloAPIEventDispatcher& dispatcher = TNimbaloAPIEventDispatcher::Instance();
  QStringList seen;
  const int sink = dispatcher.AddSink([&seen](const QString& event, const QVariantList& args) {
    QStringList parts{event, args.value(0).toString()};
    for (const QVariant& field : args.value(1).toList()) {
      const QVariantList pair = field.toList();
      parts << pair.value(0).toString() + "=" + pair.value(1).toStringList().join('|');
    }
    seen << parts.join(' ');
  });
  const char* const via[] = {"SIP/2.0/UDP 127.0.0.1:5070", "SIP/2.0/UDP 127.0.0.1:5080", nullptr};
  const char* const agent[] = {"Peer 1.0", nullptr};
  const char* const none[] = {nullptr};
  // The entry without a value ends the list: "X-After" is never read.
  const char* const after[] = {"late", nullptr};
  const TSipHeaderEntry headers[] = {
      {"Via", via}, {"User-Agent", agent}, {"X-Empty", none}, {"X-After", after}};
  if (c.forCall) {
    handlers->SipCallHeaders(c.known ? 700 : 701, headers);
  } else {
    handlers->SipAccountHeaders(c.known ? account->UserId : account->UserId + 99, headers);
  }
  QCoreApplication::processEvents();
  dispatcher.RemoveSink(sink);
  EXPECT_EQ(seen, c.expected[0] ? QStringList{QString::fromUtf8(c.expected)} : QStringList());
}

INSTANTIATE_TEST_SUITE_P(
    Lists, SipHeaderEvents,
    testing::Values(HeaderCase{"CallOnALine", true, true,
                               "OnSIPCallHeaderEvent 0 Via=SIP/2.0/UDP 127.0.0.1:5070|SIP/2.0/UDP "
                               "127.0.0.1:5080 User-Agent=Peer 1.0"},
                    HeaderCase{"UnknownCall", true, false, ""},
                    HeaderCase{
                        "Account", false, true,
                        "OnSIPAccountHeaderEvent office Via=SIP/2.0/UDP 127.0.0.1:5070|SIP/2.0/UDP "
                        "127.0.0.1:5080 User-Agent=Peer 1.0"},
                    HeaderCase{"UnknownAccount", false, false, ""}),
    [](const testing::TestParamInfo<HeaderCase>& info) { return std::string(info.param.name); });

} // namespace
} // namespace vkx::app::test
