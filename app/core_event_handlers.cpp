/*
 * Receives the events of the VoIP core through plain C functions and turns them into changes to
 * phone lines, calls, accounts, the user's log, the history and automation events. Install makes
 * one handler object active and puts the C functions into the core's callback slots; each function
 * forwards its arguments to that object. A call handler usually looks up the call by its core id,
 * updates the line, informs the optional window callbacks and logs. CallEnded closes a call for
 * hangups, failures and the end of a fax alike, and destroys the call object as its last step.
 * Dialogs, programs and web addresses go through Defer, so they open from the event loop and not
 * inside the core's callback.
 */
#include "core_event_handlers.h"

#include <QProcess>
#include <QStringList>

#include "automation_events.h"

#include "account_system.h"
#include "app_globals.h"
#include "audio_system.h"
#include "core_binding.h"
#include "external_device_plugin_system.h"
#include "fax_inbox.h"
#include "language_system.h"
#include "log_service.h"
#include "phone_lines.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QTimer>
#include <QUrl>
#include <cmath>

namespace vkx::app {

namespace {

// The object that receives the core's events. Install sets it and the destructor clears it. It
// does not own the handler.
TCoreEventHandlers* g_active = nullptr;

// A null pointer from the core becomes an empty string, so the handlers can test isEmpty() without
// checking for null first.
QString Str(const char* text) {
  return text ? QString::fromUtf8(text) : QString();
}

// The C entry points the core calls; each forwards to the installed handler object.
template <auto Method, typename... Args> void Forward(Args... args) {
  // With no handler installed the event is dropped silently, so an event that arrives after the
  // handler's destruction does no harm here.
  if (TCoreEventHandlers* h = TCoreEventHandlers::Active()) {
    (h->*Method)(args...);
  }
}

extern "C" {
// Parameter lists from here on must match what the core passes for the slot in Install. Unnamed
// parameters are values no handler uses; they have to stay, because removing one would shift the
// arguments after it.
void VkxUserRegistrationSuccessCbk(int user, const char* address, int n, int o) {
  Forward<&TCoreEventHandlers::RegistrationSuccess>(user, address, n, o);
}
void VkxUserUnregistrationSuccessCbk(int user) {
  Forward<&TCoreEventHandlers::UnregistrationSuccess>(user);
}
// The core's integer flag becomes a bool here: any value other than zero means the failure belongs
// to a registration, zero to an unregistration.
void VkxUserRegistrationFailureCbk(int user, int registering, int cause) {
  Forward<&TCoreEventHandlers::RegistrationFailure>(user, registering != 0, cause);
}
void VkxMessagesWaitingCbk(int user, int waiting, int n, int o, int, int, const char* account) {
  Forward<&TCoreEventHandlers::MessagesWaiting>(user, waiting, n, o, account);
}
void VkxCallCreateCbk(int, int callId, const char*) {
  Forward<&TCoreEventHandlers::CallCreate>(callId);
}
void VkxIncomingUserCallCbk(int user, int callId, const char* name, const char* number,
                            const char* remote, const char* dnid, int delay) {
  Forward<&TCoreEventHandlers::IncomingCall>(true, user, callId, name, number, remote, dnid, delay);
}
// Just the value 1 marks an outgoing call; any other value is handled as an incoming one.
void VkxCallAcceptCbk(int callId, int, int outgoing) {
  Forward<&TCoreEventHandlers::CallAccept>(callId, outgoing == 1);
}
void VkxEarlyMediaCbk(int callId, int) {
  Forward<&TCoreEventHandlers::EarlyMedia>(callId);
}
void VkxCallCodecNegotiatedCbk(int callId, int codec) {
  Forward<&TCoreEventHandlers::CodecNegotiated>(callId, codec);
}
void VkxCallCodecInfoCbk(int callId, int codec) {
  Forward<&TCoreEventHandlers::StreamUnplayable>(callId, codec);
}
void VkxSecureCertificateErrorCbk(int errorBits, const char* subject, const char*, const char*,
                                  const char*, const char* expected, const char* actual,
                                  const void*, int) {
  Forward<&TCoreEventHandlers::CertificateRefused>(errorBits, subject, expected, actual);
}
void VkxCallRingingCbk(int callId) {
  Forward<&TCoreEventHandlers::CallRinging>(callId);
}
void VkxCallRejectedCbk(int callId, int cause) {
  Forward<&TCoreEventHandlers::CallRejected>(callId, cause);
}
void VkxCallHoldCbk(int callId) {
  Forward<&TCoreEventHandlers::RemoteHold>(callId, true);
}
void VkxCallUnholdCbk(int callId) {
  Forward<&TCoreEventHandlers::RemoteHold>(callId, false);
}
// Hangup and failure share CallEnded. The last argument alone tells them apart, and it affects the
// log text but not the history.
void VkxCallHangupCbk(int callId, int cause) {
  Forward<&TCoreEventHandlers::CallEnded>(callId, cause, false);
}
void VkxCallTransferCbk(int callId, const char* name, const char* uri, const char*) {
  Forward<&TCoreEventHandlers::CallTransfer>(callId, name, uri);
}
void VkxCallTransferSucceededCbk(int callId) {
  Forward<&TCoreEventHandlers::TransferResult>(callId, true, 0);
}
void VkxCallTransferFailureCbk(int callId, int cause) {
  Forward<&TCoreEventHandlers::TransferResult>(callId, false, cause);
}
void VkxDtmfReceivedCbk(int, int key) {
  Forward<&TCoreEventHandlers::DtmfReceived>(key);
}
void VkxCallDTMFResultCbk(int callId, int result) {
  Forward<&TCoreEventHandlers::DtmfResult>(callId, result);
}
void VkxCallFailureCbk(int callId, int cause) {
  Forward<&TCoreEventHandlers::CallEnded>(callId, cause, true);
}
// An incoming call without a user: it passes false, user -1 and delay -1, so IncomingCall looks up
// no account and sets no server auto-answer.
void VkxIncomingCallCbk(int callId, const char* name, const char* number, const char* remote,
                        const char* dnid) {
  Forward<&TCoreEventHandlers::IncomingCall>(false, -1, callId, name, number, remote, dnid, -1);
}
void VkxCallRecvURLCbk(int callId, const char* url) {
  Forward<&TCoreEventHandlers::RecvUrl>(callId, url);
}
void VkxCallRecvTextCbk(int callId, const char* text) {
  Forward<&TCoreEventHandlers::RecvText>(callId, text);
}
void VkxCallRedirectCbk(int callId, const char*, const char*, const char*) {
  Forward<&TCoreEventHandlers::CallRedirect>(callId);
}
void VkxCallReplaceCbk(int result, int oldId, int newId, const char* name, const char* number,
                       const char* remote) {
  Forward<&TCoreEventHandlers::CallReplace>(result, oldId, newId, name, number, remote);
}
void VkxCallLeftConferenceCbk(int conferenceId, int callId) {
  Forward<&TCoreEventHandlers::CallLeftConference>(conferenceId, callId);
}
void VkxSipCallHeaderFields(int callId, const TSipHeaderEntry* headers) {
  Forward<&TCoreEventHandlers::SipCallHeaders>(callId, headers);
}
void VkxSipAccountHeaderCbk(int userId, const TSipHeaderEntry* headers) {
  Forward<&TCoreEventHandlers::SipAccountHeaders>(userId, headers);
}
void VkxPlaybackFinishedCbk(int soundId) {
  Forward<&TCoreEventHandlers::PlaybackFinished>(soundId);
}
void VkxNetworkTypeDiscoveredCbk(int stunId, int type) {
  Forward<&TCoreEventHandlers::NetworkTypeDiscovered>(stunId, type);
}
// The core passes the user, the call, the value given with the request (the line) and the
// result; the line is the third.
void VkxPortResolvedCbk(int, int, int lineValue, int) {
  Forward<&TCoreEventHandlers::PortResolved>(lineValue);
}
void VkxCoreLogLineCbk(const char* text) {
  Forward<&TCoreEventHandlers::CoreLogLine>(text);
}
void VkxFaxIncomingOfferCbk(int callId) {
  Forward<&TCoreEventHandlers::FaxIncomingOffer>(callId);
}
void VkxFaxStartedCbk(int callId) {
  Forward<&TCoreEventHandlers::FaxStarted>(callId);
}
void VkxFaxRemoteIdCbk(int callId, const char* id) {
  Forward<&TCoreEventHandlers::FaxRemoteId>(callId, id);
}
void VkxFaxPageCbk(int callId) {
  Forward<&TCoreEventHandlers::FaxPage>(callId);
}
void VkxFaxErrorCbk(int callId, int) {
  Forward<&TCoreEventHandlers::FaxError>(callId);
}
void VkxFaxDoneCbk(int callId) {
  Forward<&TCoreEventHandlers::FaxDone>(callId);
}
void VkxFaxImgLoadedCbk(int imageId, int result, int, int, int) {
  Forward<&TCoreEventHandlers::FaxImageLoaded>(imageId, result);
}
void VkxAudioLevelsCbk(int, double input, double output) {
  Forward<&TCoreEventHandlers::AudioLevels>(input, output);
}
void VkxInputVolumeChangedCbk(int, double volume) {
  Forward<&TCoreEventHandlers::VolumeChanged>(true, volume);
}
void VkxOutputVolumeChangedCbk(int, double volume) {
  Forward<&TCoreEventHandlers::VolumeChanged>(false, volume);
}
} // extern "C"

// The cast drops the function's type, so the compiler cannot notice a handler placed in a slot
// with a different signature. Check the number and the parameter list together when changing
// Install.
template <typename Fn> void* Handler(Fn fn) {
  return reinterpret_cast<void*>(fn);
}

} // namespace

TCoreEventHandlers* TCoreEventHandlers::Active() {
  return g_active;
}

// Sets the default ways to defer work and open addresses, and hooks the phone lines so that
// hangups and call creations they report themselves take the same path as the core's events. Both
// references are kept, so the globals and the lines must outlive this object.
TCoreEventHandlers::TCoreEventHandlers(TGlobalPhoneVariables& globals, TPhoneLines& lines)
    : globals_(globals), lines_(lines) {
  // A zero timer with the application object as context runs the work on a later turn of the event
  // loop in that object's thread. Work passed here must carry its own copies of what it needs,
  // because the call or line may be gone by then.
  Defer = [](std::function<void()> work) {
    QTimer::singleShot(0, QCoreApplication::instance(), std::move(work));
  };
  OpenWebAddress = [](const QString& url) { QDesktopServices::openUrl(QUrl(url)); };
  lines_.RunHangupHandler = [this](int callId, int cause) { CallEnded(callId, cause, false); };
  lines_.RunCallCreateHandler = [this](int callId) { CallCreate(callId); };
}

// Clears the global pointer only if it still names this object, so destroying an older handler
// does not switch off one installed later.
TCoreEventHandlers::~TCoreEventHandlers() {
  if (g_active == this) {
    g_active = nullptr;
  }
  // Both hooks capture this and would call into a destroyed object if they stayed set.
  lines_.RunHangupHandler = nullptr;
  lines_.RunCallCreateHandler = nullptr;
}

// The object becomes active even without a callback table, so the C functions then forward to it
// but no slot is filled. The slot numbers are fixed by the core and have gaps, for example no 4
// and no 29 here; they must not be renumbered to close them.
void TCoreEventHandlers::Install(CoreEventCallbacks* cb) {
  g_active = this;
  if (!cb) {
    return;
  }
  cb->SetSlot(1, Handler(&VkxUserRegistrationSuccessCbk));
  cb->SetSlot(2, Handler(&VkxUserUnregistrationSuccessCbk));
  cb->SetSlot(3, Handler(&VkxUserRegistrationFailureCbk));
  cb->SetSlot(5, Handler(&VkxMessagesWaitingCbk));
  cb->SetSlot(6, Handler(&VkxCallCreateCbk));
  cb->SetSlot(7, Handler(&VkxIncomingUserCallCbk));
  cb->SetSlot(8, Handler(&VkxCallAcceptCbk));
  cb->SetSlot(9, Handler(&VkxEarlyMediaCbk));
  cb->SetSlot(10, Handler(&VkxCallCodecNegotiatedCbk));
  cb->SetSlot(11, Handler(&VkxCallRingingCbk));
  cb->SetSlot(12, Handler(&VkxCallRejectedCbk));
  cb->SetSlot(13, Handler(&VkxCallHoldCbk));
  cb->SetSlot(14, Handler(&VkxCallUnholdCbk));
  cb->SetSlot(15, Handler(&VkxCallHangupCbk));
  cb->SetSlot(16, Handler(&VkxCallTransferCbk));
  cb->SetSlot(17, Handler(&VkxCallTransferSucceededCbk));
  cb->SetSlot(18, Handler(&VkxCallTransferFailureCbk));
  cb->SetSlot(19, Handler(&VkxDtmfReceivedCbk));
  cb->SetSlot(20, Handler(&VkxCallDTMFResultCbk));
  cb->SetSlot(21, Handler(&VkxCallCodecInfoCbk));
  cb->SetSlot(22, Handler(&VkxCallFailureCbk));
  cb->SetSlot(23, Handler(&VkxIncomingCallCbk));
  cb->SetSlot(24, Handler(&VkxCallRecvURLCbk));
  cb->SetSlot(25, Handler(&VkxCallRecvTextCbk));
  cb->SetSlot(26, Handler(&VkxCallRedirectCbk));
  cb->SetSlot(27, Handler(&VkxCallReplaceCbk));
  cb->SetSlot(28, Handler(&VkxCallLeftConferenceCbk));
  cb->SetSlot(30, Handler(&VkxPlaybackFinishedCbk));
  cb->SetSlot(31, Handler(&VkxNetworkTypeDiscoveredCbk));
  cb->SetSlot(32, Handler(&VkxPortResolvedCbk));
  cb->SetSlot(33, Handler(&VkxCoreLogLineCbk));
  cb->SetSlot(34, Handler(&VkxFaxIncomingOfferCbk));
  cb->SetSlot(36, Handler(&VkxFaxStartedCbk));
  cb->SetSlot(37, Handler(&VkxFaxRemoteIdCbk));
  cb->SetSlot(38, Handler(&VkxFaxPageCbk));
  cb->SetSlot(39, Handler(&VkxFaxErrorCbk));
  cb->SetSlot(40, Handler(&VkxFaxDoneCbk));
  cb->SetSlot(42, Handler(&VkxFaxImgLoadedCbk));
  cb->SetSlot(63, Handler(&VkxAudioLevelsCbk));
  cb->SetSlot(64, Handler(&VkxInputVolumeChangedCbk));
  cb->SetSlot(65, Handler(&VkxOutputVolumeChangedCbk));
  cb->SetSlot(72, Handler(&VkxSipCallHeaderFields));
  cb->SetSlot(73, Handler(&VkxSecureCertificateErrorCbk));
  cb->SetSlot(74, Handler(&VkxSipAccountHeaderCbk));
}

// Fetches the text for the key from the language system at the moment of the call, then fills in
// parameter 1 and after it parameter 2.
QString TCoreEventHandlers::Text(const char* key, const QString& p1, const QString& p2) const {
  QString text = globals_.LanguageSystem()->GetText(key);
  ReplaceTextParam(1, p1, text);
  ReplaceTextParam(2, p2, text);
  return text;
}

// Only the low eight bits of the cause choose the text: 200 stays 200, while 300 would be looked
// up as 44.
QString TCoreEventHandlers::CauseText(int cause) const {
  return globals_.LanguageSystem()->GetText(
      QString::fromStdString(HangupCauseToKey(static_cast<std::uint8_t>(cause))));
}

// Level 0 carries the messages meant for the user, most of them translated; Log3 carries the
// diagnostic lines in fixed English.
void TCoreEventHandlers::Log0(const QString& text) const {
  Log(globals_.Log(), text, 0);
}

void TCoreEventHandlers::Log3(const QString& text) const {
  Log(globals_.Log(), text, 3);
}

// Looks up a call and its line in one step and logs the given text if there is none. Callers that
// get a call use the line without testing it again. The line argument may be null when the caller
// needs just the call.
TCall* TCoreEventHandlers::FindCall(int callId, TPhoneLine** line, const char* missing) const {
  TCall* call = lines_.FindCall(callId, line);
  if (!call) {
    Log3(QLatin1String(missing));
  }
  return call;
}

// Stops both the ring and the ringback, so callers need not know whether the call was incoming or
// outgoing.
void TCoreEventHandlers::StopTones(TPhoneLine& line) {
  globals_.AudioSystem()->StopRing(line.LineNumber);
  globals_.AudioSystem()->StopRingback(line.LineNumber);
}

static QString LineN(const TPhoneLine& line) {
  return QString::number(line.LineNumber + 1);
}

// Runs for the core's event and for the phone lines' own hook. It expects the call to be on a line
// already and takes the caller text from that line's current call.
void TCoreEventHandlers::CallCreate(int callId) {
  TPhoneLine* line = lines_.FindLineByCall(callId);
  if (!line) {
    Log3(QStringLiteral("No line found (CallCreateCbk)"));
    return;
  }
  Log0(Text("main_outgoing_call", LineN(*line), line->CurrentCall->GetCallerIdText()));
  // Bit 0 of the activity value marks a call in progress. It is set here and in IncomingCall and
  // cleared in CallEnded; the other bits are left as they are.
  globals_.SetCallActivity(globals_.CallActivity() | 1);
  // OpenUrlOnStyle picks the moment the address opens: 2 when a call starts in either direction, 6
  // for outgoing starts, 4 for incoming starts, 1 on any answer, 3 on answered incoming calls and
  // 5 on answered outgoing ones.
  if (globals_.OpenUrlOnStyle == 2 || globals_.OpenUrlOnStyle == 6) {
    line->OpenUrlForCall();
  }
}

// Decides whether a new call gets a line, fills in its caller data, chooses whether to ring and
// ends in state Ringing. A refused call is rejected in the core and leaves no call object and no
// history entry.
void TCoreEventHandlers::IncomingCall(bool onAccount, int userId, int callId, const char* name,
                                      const char* number, const char* remoteAddress,
                                      const char* dnid, int autoAnswerDelay) {
  const VoipEntries& core = Voip();
  TAccount* account = onAccount ? globals_.AccountSystem()->FindByUserId(userId) : nullptr;
  // Do-not-disturb rejects calls without a known account and calls on accounts with DndStyle 0.
  // With another style the call goes through, since the account deals with do-not-disturb
  // elsewhere; style 1, for instance, calls an extension in RegistrationSuccess.
  if (globals_.DoNotDisturb && (!account || account->DndStyle == 0)) {
    Log0(QStringLiteral("Call rejected due to DND status."));
    // Entries of the core table can be null, so they are tested before use here and in the other
    // handlers.
    if (core.CallReject) {
      core.CallReject(callId);
    }
    return;
  }
  TPhoneLine* line = lines_.FindFreeLine();
  // When no line is free, a call that came through a user may still get one from TakeRingingLine.
  // A call without a user is rejected straight away.
  if (!line && onAccount) {
    line = lines_.TakeRingingLine(false);
  }
  if (!line) {
    Log0(Text("error_no_free_line"));
    if (core.CallReject) {
      core.CallReject(callId);
    }
    return;
  }
  if (core.CallDisableVideo) {
    core.CallDisableVideo(callId);
  }
  TCall* call = line->CreateCall(callId, true);
  // A delay of 0 also counts as a server request to answer; a negative value means none was made.
  // The flag sits on the line and the delay on the call.
  if (onAccount && autoAnswerDelay >= 0) {
    line->ServerAutoAnswerPending = true;
    call->ServerAutoAnswerDelay = autoAnswerDelay;
  }
  call->CallerIdName = Str(name);
  call->CallerIdNumber = Str(number);
  call->RemoteAddress = Str(remoteAddress);
  call->Dnid = Str(dnid);
  if (core.CallRing) {
    core.CallRing(callId);
  }
  call->Account = account;
  Log3(QStringLiteral("RINGING : START"));
  TAudioSystem* audio = globals_.AudioSystem();
  // The ring is skipped, in this order, for forwarding with ForwardType 0, for a call that will
  // answer itself, for a call that is not its line's current one, and while the selected line is
  // busy unless RingWhenTalking is set. Just the local ring is affected; the core was told to
  // signal ringing above.
  if ((globals_.CallForwarding && globals_.ForwardType == 0) ||
      call->WillAutoAnswer(line->ServerAutoAnswerPending)) {
    Log3(QStringLiteral("RINGING : Will not ring because of auto-answer "));
  } else if (line->CurrentCall == call) {
    if (audio->RingWhenTalking || !lines_.SelectedLineBusy()) {
      audio->StartRing(line->LineNumber);
    } else {
      Log3(QStringLiteral("RINGING : Will not ring because there is another call"));
    }
  } else {
    Log3(
        QStringLiteral("RINGING : Will not ring because it is not the current call for that line"));
  }
  Log3(QStringLiteral("RINGING : END"));
  globals_.SetCallActivity(globals_.CallActivity() | 1);
  if (globals_.OpenUrlOnStyle == 2 || globals_.OpenUrlOnStyle == 4) {
    line->OpenUrlForCall();
  }
  // CallEnded reads this state later: a call that ends while still Ringing is recorded as missed.
  line->UpdateState(callId, TCallState::Ringing);
  if (lines_.ShowHint) {
    lines_.ShowHint(QStringLiteral("incoming calls"));
  }
  Log0(Text("main_ringing", LineN(*line), call->GetCallerIdText()));
}

// Moves an answered call to Up, in either direction. CallEnded then records it with its talk time
// instead of as missed or unanswered.
void TCoreEventHandlers::CallAccept(int callId, bool outgoing) {
  TPhoneLine* line = nullptr;
  TCall* call = FindCall(callId, &line, "No line found (CallAcceptCbk)");
  if (!call) {
    return;
  }
  if (call->Forwarded) {
    Log0(Text("main_forwarded", LineN(*line), globals_.ForwardExtension));
  } else {
    Log0(Text("main_answered", LineN(*line)));
  }
  // Tones belong to the line, not to the call, so an answered call that is not the current one
  // must not silence the line. An outgoing call has a ringback to stop, an incoming one a ring.
  if (line->CurrentCall == call) {
    if (outgoing) {
      globals_.AudioSystem()->StopRingback(line->LineNumber);
    } else {
      globals_.AudioSystem()->StopRing(line->LineNumber);
    }
  }
  // An external device follows the selected line's current call; a call answered on another line
  // does not reach it. There may be no device host at all.
  if (TExternalDevicePluginSystem* host = globals_.AudioSystem()->ExternalDevices();
      host && line->Selected && line->CurrentCall == call) {
    host->CallPickup(0);
  }
  line->UpdateState(callId, TCallState::Up);
  if (OnLineCallTalking) {
    OnLineCallTalking(*line);
  }
  const int style = globals_.OpenUrlOnStyle;
  if (style == 1 || (style == 3 && !outgoing) || (style == 5 && outgoing)) {
    line->OpenUrlForCall();
  }
}

// Audio arrives before the call is answered. Local tones stop so they do not play over it, and the
// line is reported as talking although the state is EarlyMedia and not Up.
void TCoreEventHandlers::EarlyMedia(int callId) {
  TPhoneLine* line = nullptr;
  TCall* call = FindCall(callId, &line, "No line found (EarlyMediaCbk)");
  if (!call) {
    return;
  }
  line->UpdateState(callId, TCallState::EarlyMedia);
  if (OnLineCallTalking) {
    OnLineCallTalking(*line);
  }
  if (line->CurrentCall == call) {
    StopTones(*line);
  }
  Log0(Text("main_active", LineN(*line)));
}

void TCoreEventHandlers::CodecNegotiated(int callId, int codec) {
  TPhoneLine* line = nullptr;
  TCall* call = FindCall(callId, &line, "No line found (CallCodecNegotiatedCbk)");
  if (!call) {
    return;
  }
  // Keeps the codec's number on the call; the name is looked up just for the log.
  call->Format = codec;
  Log0(Text("main_codec_negotiated", LineN(*line), QString::fromStdString(CodecIdToName(codec))));
}

// The core tells through the codec-information event that the received audio of a call
// (the codec given) cannot be played: the line says so instead of showing a silent call as
// talking.
void TCoreEventHandlers::StreamUnplayable(int callId, int codec) {
  TPhoneLine* line = nullptr;
  if (!FindCall(callId, &line, "No line found (CallCodecInfoCbk)")) {
    return;
  }
  Log0(Text("main_stream_unplayable", LineN(*line), QString::fromStdString(CodecIdToName(codec))));
  // The call is neither ended nor moved to another state; the status text is all that changes on
  // the line.
  line->StatusText = Text("call_info_stream_unplayable");
}

// The core reports the certificate of every TLS connection it opens; one with error bits was
// refused, and the registration or call that needed it fails with a bare cause. The user's
// log says why, in the words of the bits (the name check's findings included).
void TCoreEventHandlers::CertificateRefused(int errorBits, const char* subject,
                                            const char* expected, const char* actual) {
  if (errorBits == 0) {
    return;
  }
  // The bits can be combined. For 0x21 the loop adds the untrusted text and the name mismatch
  // text, joined by "; ". A bit that is not in this table adds no text.
  static const std::pair<int, const char*> kReasons[] = {
      {0x01, "tls_reason_untrusted"}, {0x02, "tls_reason_signature"},
      {0x04, "tls_reason_validity"},  {0x08, "tls_reason_revoked"},
      {0x10, "tls_reason_other"},     {0x20, "tls_reason_name_mismatch"}};
  QStringList reasons;
  for (const auto& [bit, key] : kReasons) {
    if (errorBits & bit) {
      // The name mismatch is the one reason that takes parameters: the expected and the actual
      // name.
      reasons << (bit == 0x20 ? Text(key, Str(expected), Str(actual)) : Text(key));
    }
  }
  // Without an expected name the certificate's subject stands for the server in the message.
  const QString server = Str(expected).isEmpty() ? Str(subject) : Str(expected);
  Log0(Text("main_tls_certificate_refused", server, reasons.join(QStringLiteral("; "))));
}

// The far end of an outgoing call is ringing. The state set here makes CallEnded record the call
// as unanswered if nobody picks up.
void TCoreEventHandlers::CallRinging(int callId) {
  TPhoneLine* line = nullptr;
  if (!FindCall(callId, &line, "No line found (CallRingingCbk)")) {
    return;
  }
  line->UpdateState(callId, TCallState::WaitForAnswer);
  if (lines_.ShowHint) {
    lines_.ShowHint(QStringLiteral("outgoing calls"));
  }
  Log0(Text("main_ringing_out", LineN(*line)));
}

// Handles a refusal by the other side. It writes its own history entry with the cause in brackets
// and a duration of 0, then closes the call much as CallEnded does.
void TCoreEventHandlers::CallRejected(int callId, int cause) {
  TPhoneLine* line = nullptr;
  TCall* call = FindCall(callId, &line, "No line found (CallHangupCbk)");
  if (!call) {
    return;
  }
  line->StatusText = CauseText(cause);
  line->ReleaseCause = cause;
  lines_.AddHistoryEntry({Text("main_history_rejected_call") + " (" + CauseText(cause) + ")",
                          call->CallerIdName, call->StartTime, call->CallerIdName,
                          line->LineNumber + 1, 0, call->AccountName()});
  // Taken before UpdateState and the callback run, so the tones are decided by what was current
  // when the rejection came in.
  const bool current = line->CurrentCall == call;
  line->UpdateState(callId, TCallState::Down);
  if (OnLineCallEnded) {
    OnLineCallEnded(*line);
  }
  Log0(Text("main_rejected_hangupcause", LineN(*line), CauseText(cause)));
  if (current) {
    StopTones(*line);
  }
  // Must stay last: the call pointer is not valid after this, and the steps above read from it.
  line->DestroyCallById(callId);
}

// Records that the other side holds the call. The call's state and its local hold are not touched.
void TCoreEventHandlers::RemoteHold(int callId, bool hold) {
  TPhoneLine* line = nullptr;
  TCall* call = FindCall(callId, &line,
                         hold ? "No line found.(CallHoldCbk)" : "No line found.(CallUnholdCbk)");
  if (!call) {
    return;
  }
  Log3("Line " + LineN(*line) + (hold ? " : remote hold" : " : remote unhold"));
  call->RemoteHold = hold;
}

// Ends a call for a hangup, a failure, the phone lines' own hook and the fax handlers. The call is
// destroyed at the end, so a second report for the same id finds nothing and just logs. The fax
// handlers depend on this when they hang up in the core and then call here directly.
void TCoreEventHandlers::CallEnded(int callId, int cause, bool failure) {
  TPhoneLine* line = nullptr;
  TCall* call = FindCall(callId, &line, "No line found (CallHangupCbk)");
  if (!call) {
    return;
  }
  line->StatusText = CauseText(cause);
  line->ReleaseCause = cause;
  // Clears bit 0 and keeps the rest: an activity value of 3 becomes 2.
  globals_.SetCallActivity(globals_.CallActivity() & ~1);
  // The state must be saved before UpdateState sets it to Down, because the switch below picks the
  // history entry by what the call was doing when it ended.
  const TCallState old = call->State;
  const QString accountName = call->AccountName();
  line->UpdateState(callId, TCallState::Down);
  // Stays null for states without a case, such as ResolvingPort; such a call leaves no history
  // entry and does not count as missed.
  const char* kind = nullptr;
  QString number = call->CallerIdName;
  qint64 duration = 0;
  switch (old) {
  case TCallState::Ringing:
    kind = "main_history_missed_call";
    number = call->CallerIdNumber;
    break;
  // An early media call counts like an answered one, so an outgoing call that ends there is listed
  // as outgoing, not as unanswered. A forwarded call gets duration 0, as the talk did not take
  // place here.
  case TCallState::EarlyMedia:
  case TCallState::Up:
    if (call->IsIncoming) {
      number = call->CallerIdNumber;
      kind = call->Forwarded ? "main_history_forwarded_call" : "main_history_incoming_call";
      duration = call->Forwarded ? 0 : call->TalkDurationMs;
    } else {
      kind = "main_history_outgoing_call";
      duration = call->TalkDurationMs;
    }
    break;
  case TCallState::WaitForAnswer:
    kind = "main_history_unanswered_call";
    break;
  case TCallState::Dialing:
    kind = "main_history_outgoing_call";
    break;
  // Faxes have their own state, so a call that turned into a fax is listed as a fax, with its
  // direction taken from the call.
  case TCallState::Fax:
    kind = call->IsIncoming ? "main_history_incoming_fax" : "main_history_outgoing_fax";
    duration = call->TalkDurationMs;
    break;
  default:
    break;
  }
  if (kind) {
    lines_.AddHistoryEntry({Text(kind), number, call->StartTime, call->CallerIdName,
                            line->LineNumber + 1, duration, accountName});
    if (old == TCallState::Ringing) {
      ++globals_.MissedCalls;
    }
  }
  if (OnLineCallEnded) {
    OnLineCallEnded(*line);
  }
  // Tones stop just for the line's current call, so another call on the same line keeps its ring.
  // Both outcomes stop them; a failure logs its cause first.
  const bool current = line->CurrentCall == call;
  if (current && !failure) {
    StopTones(*line);
  }
  if (failure) {
    Log0(Text("main_failure_hangupcause", LineN(*line), CauseText(cause)));
    if (current) {
      StopTones(*line);
    }
  } else {
    Log0(Text("main_ended", LineN(*line)));
  }
  // The call object is gone after this but the line remains, which lets the fax handlers replace
  // the status text once this method returns.
  line->DestroyCallById(callId);
}

// The other side asks to transfer the call. A request for an unknown call is rejected in the core;
// otherwise OnTransferRequestStyle passes it on at once with true (0) or false (1), or asks the
// user (2).
void TCoreEventHandlers::CallTransfer(int callId, const char* name, const char* uri) {
  Log3(QStringLiteral("CallTransferCbk"));
  TPhoneLine* line = lines_.FindLineByCall(callId);
  if (!line) {
    if (Voip().CallTransferReject) {
      Voip().CallTransferReject(callId, 0);
    }
    Log3(QStringLiteral("No line found. Transfer Rejected. (CallTransferCbk)"));
    return;
  }
  switch (globals_.OnTransferRequestStyle) {
  case 0:
    line->Transfer(true, Str(name), Str(uri));
    break;
  case 1:
    line->Transfer(false, Str(name), Str(uri));
    break;
  case 2: {
    // The prompt is a dialog: it opens from the event loop, not inside the core's poll.
    const int lineNumber = line->LineNumber;
    const QString n = Str(name), u = Str(uri);
    TPhoneLines* lines = &lines_;
    // The work keeps the line's number and looks the line up again when it runs, because the line
    // may not exist by then. The strings are copies, so they do not depend on the core's buffers.
    Defer([lines, lineNumber, n, u] {
      if (TPhoneLine* l = lines->Line(lineNumber)) {
        l->AskTransferRequest(n, u);
      }
    });
    break;
  }
  default:
    break;
  }
}

// Reports the outcome of a transfer this side requested. The log and the automation event go out
// even when the line's status text is left alone.
void TCoreEventHandlers::TransferResult(int callId, bool succeeded, int cause) {
  TPhoneLine* line = lines_.FindLineByCall(callId);
  // The transferee may hang up before it reports the transfer's outcome: the call has ended
  // on its line, and the outcome is still the user's news.
  const bool ended = !line && callId != VOIP_INVALID_ID;
  if (ended) {
    line = lines_.FindLineByEndedCall(callId);
  }
  if (!line) {
    Log3(succeeded ? QStringLiteral("No line found (CallTransferSucceededCbk)")
                   : QStringLiteral("No line found (CallTransferFailureCbk)"));
    return;
  }
  // A line that has gone on to another call keeps that call's status.
  const bool showStatus = !ended || !line->CurrentCall;
  if (succeeded) {
    Log0(Text("main_transfer_success", LineN(*line)));
    if (showStatus) {
      line->StatusText = Text("call_info_transfer_successful");
    }
    TNimbaloAPIEventDispatcher::Instance().FireTransferSuccessEvent(line->LineNumber);
  } else {
    Log0(Text("main_transfer_failed", LineN(*line)));
    if (showStatus) {
      line->StatusText = Text("call_info_transfer_failed", CauseText(cause));
    }
    TNimbaloAPIEventDispatcher::Instance().FireTransferFailedEvent(line->LineNumber, cause);
  }
}

void TCoreEventHandlers::DtmfReceived(int key) {
  Log0("DTMF received :" + QString::number(key));
}

// Drives the queue of digits sent through the core. The front digit is the one being sent: success
// removes it and sends the next, whose result comes back here. With 1, 2, 3 queued, the first
// success removes 1 and sends 2. A failure drops all that is left.
void TCoreEventHandlers::DtmfResult(int callId, int result) {
  TCall* call = FindCall(callId, nullptr, "No line found (CallDTMFResultCbk)");
  if (!call) {
    return;
  }
  const QString failed = QStringLiteral("DTMF sending failed. Clearing the DTMF queue.");
  if (result != VOIP_OK) {
    Log3(failed);
    call->DtmfQueue.clear();
    return;
  }
  if (!call->DtmfQueue.empty()) {
    // The digit is used as an index into DtmfSymbols, so the queue must hold nothing but valid
    // indexes.
    const int digit = call->DtmfQueue.front();
    call->DtmfQueue.pop_front();
    Log3("DTMF sent (" + QLatin1String(DtmfSymbols[static_cast<std::size_t>(digit)]) + ").");
  }
  if (!call->DtmfQueue.empty()) {
    const VoipEntries& core = Voip();
    // A missing core entry counts as a failed send. The queue is cleared because no further result
    // would come to move it on.
    if (!core.CallSendDtmf || core.CallSendDtmf(callId, call->DtmfQueue.front()) != VOIP_OK) {
      Log3(failed);
      call->DtmfQueue.clear();
    }
  }
}

void TCoreEventHandlers::CallLeftConference(int, int callId) {
  TPhoneLine* line = nullptr;
  if (!FindCall(callId, &line, "No line found (CallLeftConferenceCbk)")) {
    // The call ended before the core took it out: the conference may be empty now.
    if (OnConferenceMemberLeft) {
      // A null line tells the listener that a member left whose line can no longer be named.
      OnConferenceMemberLeft(nullptr);
    }
    return;
  }
  // The conference window keeps the members; without it the core conference stays as it is.
  if (OnConferenceMemberLeft) {
    OnConferenceMemberLeft(line);
  } else if (line == lines_.SelectedLine() && globals_.ConferenceId != VOIP_INVALID_ID &&
             Voip().ConferenceHold) {
    Voip().ConferenceHold(globals_.ConferenceId);
  }
}

// Copies the core's list into Qt strings, so listeners can keep the result after the core's memory
// is gone. Names may repeat and keep their order, since the result is a list of pairs and not a
// map.
std::vector<std::pair<QString, QStringList>>
TCoreEventHandlers::ReadHeaders(const TSipHeaderEntry* headers) {
  std::vector<std::pair<QString, QStringList>> out;
  // The list ends at an entry without a name or without a first value; a bounded walk keeps a
  // list without its end from running on.
  constexpr int kMaxHeaders = 1024, kMaxValues = 1024;
  // A null list gives an empty result. The values of an entry form a list of their own that ends
  // at a null pointer, with its own bound.
  for (int i = 0; headers && i < kMaxHeaders; ++i) {
    const TSipHeaderEntry& entry = headers[i];
    if (!entry.Name || !entry.Values || !entry.Values[0]) {
      break;
    }
    QStringList values;
    for (int v = 0; v < kMaxValues && entry.Values[v]; ++v) {
      values << Str(entry.Values[v]);
    }
    out.emplace_back(Str(entry.Name), values);
  }
  return out;
}

// Unlike the other call handlers this one goes on when the call is unknown: the headers are still
// logged, and just the events need a line. That is why the line starts as null and is tested
// below.
void TCoreEventHandlers::SipCallHeaders(int callId, const TSipHeaderEntry* headers) {
  TPhoneLine* line = nullptr;
  FindCall(callId, &line, "No line found (SipCallHeaderFields)");
  Log3(QStringLiteral("SipCallHeaderFields"));
  const auto list = ReadHeaders(headers);
  for (const auto& [name, values] : list) {
    Log3(QStringLiteral("Header : ") + name);
    for (const QString& value : values) {
      Log3(QStringLiteral("  Value : ") + value);
    }
  }
  if (line) {
    TNimbaloAPIEventDispatcher::Instance().FireSIPCallHeaderEvent(line->LineNumber, list);
    if (OnCallHeaders) {
      OnCallHeaders(line->LineNumber, list);
    }
  }
}

// Headers for an unknown user are ignored. Known ones are reported by account name, as they belong
// to no line.
void TCoreEventHandlers::SipAccountHeaders(int userId, const TSipHeaderEntry* headers) {
  TAccount* account = globals_.AccountSystem()->FindByUserId(userId);
  if (account) {
    const auto list = ReadHeaders(headers);
    TNimbaloAPIEventDispatcher::Instance().FireSIPAccountHeaderEvent(account->Name, list);
    if (OnAccountHeaders) {
      OnAccountHeaders(account->Name, list);
    }
  }
}

// Ends an automation playback and moves on the queue of digits played as tones. The event names a
// sound and not a call, so the queue is taken from the selected line's current call.
void TCoreEventHandlers::PlaybackFinished(int soundId) {
  Log3(QStringLiteral("PlaybackFinishedCbk"));
  // An automation client's playback may end while no call is up: its client hears of it all
  // the same.
  if (const TSound* playback = globals_.AudioSystem()->AutomationPlayback();
      playback && soundId >= 0 && playback->CoreId() == soundId) {
    TNimbaloAPIEventDispatcher::Instance().FirePlaybackFinished();
  }
  TPhoneLine* line = lines_.SelectedLine();
  if (!line) {
    Log3(QStringLiteral("No line found (PlaybackFinishedCbk)"));
    return;
  }
  TCall* call = line->CurrentCall;
  if (!call) {
    Log3(QStringLiteral("No call found (PlaybackFinishedCbk)"));
    return;
  }
  // The front digit is the tone that has just finished. It is removed first, and the next one is
  // started below; the end of that tone leads back here until the queue is empty.
  if (!call->DtmfQueue.empty()) {
    const int digit = call->DtmfQueue.front();
    call->DtmfQueue.pop_front();
    Log3("DTMF sent (" + QLatin1String(DtmfSymbols[static_cast<std::size_t>(digit)]) + ").");
  }
  if (!call->DtmfQueue.empty()) {
    const int digit = call->DtmfQueue.front();
    globals_.AudioSystem()->SendDtmfTone(digit);
    // An account with UseKpml also gets the digit through the core, in addition to the tone.
    if (call->Account && call->Account->UseKpml && Voip().CallSendDtmf) {
      Voip().CallSendDtmf(call->CallId, digit);
    }
  }
}

// The address is logged and passed to automation clients before it is checked; the check below
// decides just whether this program opens it.
void TCoreEventHandlers::RecvUrl(int callId, const char* url) {
  TPhoneLine* line = nullptr;
  if (!FindCall(callId, &line, "No line found (CallRecvURLCbk)")) {
    return;
  }
  const QString text = Str(url);
  Log0(Text("main_url_received", LineN(*line), text));
  TNimbaloAPIEventDispatcher::Instance().FireURLReceiveEvent(line->LineNumber, text);
  // A peer chooses this address: only web addresses are ever opened, never local files,
  // programs or other schemes.
  const QUrl parsed(text, QUrl::StrictMode);
  const QString scheme = parsed.scheme().toLower();
  if (!parsed.isValid() || (scheme != "http" && scheme != "https") || parsed.host().isEmpty()) {
    Log3("URL not opened (only http and https are opened): " + text);
    return;
  }
  // Opens at once if the setting allows it, else asks. With neither the setting nor a question
  // callback nothing is opened. The callbacks are copied into the work so that it does not need
  // this object later.
  if (globals_.AutomaticUrlOpen) {
    auto open = OpenWebAddress;
    Defer([open, text] {
      if (open) {
        open(text);
      }
    });
  } else if (AskOpenUrl) {
    auto ask = AskOpenUrl;
    Defer([ask, text] { ask(text); });
  }
}

void TCoreEventHandlers::RecvText(int callId, const char* text) {
  TPhoneLine* line = nullptr;
  if (!FindCall(callId, &line, "No line found (CallRecvTextCbk)")) {
    return;
  }
  Log0(Text("main_text_received", LineN(*line), Str(text)));
  TNimbaloAPIEventDispatcher::Instance().FireTextReceiveEvent(line->LineNumber, Str(text));
}

// Another call takes the place of an existing one on the same line. The call object is kept and
// given the new id and caller data, so later events must arrive under newId. On a failed result
// nothing changes.
void TCoreEventHandlers::CallReplace(int result, int oldId, int newId, const char* name,
                                     const char* number, const char* remoteAddress) {
  TCall* call = FindCall(oldId, nullptr, "No line found.(CallReplaceCbk)");
  if (!call || result != VOIP_OK) {
    return;
  }
  call->CallId = newId;
  call->CallerIdName = Str(name);
  call->CallerIdNumber = Str(number);
  call->RemoteAddress = Str(remoteAddress);
  // Hold belonged to the replaced connection, so both the remote and the local hold are cleared.
  call->RemoteHold = false;
  call->SetOnHold(false);
}

// May run repeatedly for an account that is already registered. The log line and the
// do-not-disturb call happen just on the change to registered, while the state, the event and the
// message counts are handled each time.
void TCoreEventHandlers::RegistrationSuccess(int userId, const char* address, int newMessages,
                                             int oldMessages) {
  TAccountSystem* accounts = globals_.AccountSystem();
  TAccount* account = accounts->FindByUserId(userId);
  if (!account) {
    return;
  }
  const VoipEntries& core = Voip();
  if (account->RegistrationState != rsRegistered) {
    Log0(Text("main_registration_success", Str(address)));
    // A do-not-disturb change that waited for the registration is passed on now by calling an
    // extension, one for on and one for off.
    if (account->DndSyncPending) {
      const QString extension =
          globals_.DoNotDisturb ? account->DndEnableExtension : account->DndDisableExtension;
      if (account->DndStyle == 1 && !extension.isEmpty() && core.CallCreate) {
        int id = VOIP_INVALID_ID;
        // The id of this call is not kept and no line holds it, so events for it find no line and
        // are merely logged.
        core.CallCreate(account->UserId, extension.toUtf8().constData(), &id);
      }
      // Cleared even if no call was made, for example because the extension is empty, so it is not
      // tried again at the next registration.
      account->DndSyncPending = false;
    }
  }
  account->RegistrationState = rsRegistered;
  // Removes the reason of an earlier failure from what the window shows. The empty notice also
  // makes RetellRegistrationFailures pass over this account.
  account->RegistrationFailure.clear();
  account->RegistrationFailureNotice.clear();
  accounts->Changed();
  TNimbaloAPIEventDispatcher::Instance().FireRegistrationEvent(account->Name, rrAknowledged,
                                                               newMessages, oldMessages);
  // For IAX2 accounts the message counts come with the registration. They are compared with the
  // stored ones, so a repeated registration with equal counts adds no history entry.
  if (account->Tech == kTechIax2 &&
      (account->NewMessages != newMessages || account->OldMessages != oldMessages)) {
    account->NewMessages = newMessages;
    account->OldMessages = oldMessages;
    Log0(Text("main_mailbox_messages", QString::number(newMessages), QString::number(oldMessages)));
    // The fifth field holds the line number for calls, counted from 1. Mailbox entries put the
    // negated number of new messages there, so 3 new messages give -3 and cannot be mistaken for a
    // line.
    lines_.AddHistoryEntry({Text("main_history_new_mailbox_messages"),
                            account->VoicemailCheckExtension,
                            QDateTime::currentDateTime(),
                            {},
                            -newMessages,
                            0,
                            account->Name});
    globals_.NewMessages += newMessages;
  }
  // SIP accounts with usage 2 or 3 subscribe to message notices after a successful registration;
  // the answers arrive in MessagesWaiting.
  if (account->Tech == kTechSip &&
      (account->MwiSubscribeUsage == 2 || account->MwiSubscribeUsage == 3) &&
      core.UserSubscribeMwi) {
    core.UserSubscribeMwi(account->UserId, account->SubscribeTime);
  }
}

// The user id may belong to an account's current user, to the user an account had before, or to a
// deleted account, and is tried in that order. The current user stays in the core; the other two
// are removed from it.
void TCoreEventHandlers::UnregistrationSuccess(int userId) {
  TAccountSystem* accounts = globals_.AccountSystem();
  if (TAccount* account = accounts->FindByUserId(userId)) {
    account->RegistrationState = rsNotRegistered;
    Log0(Text("main_unregistration_success", account->DisplayAddress()));
    accounts->Changed();
    TNimbaloAPIEventDispatcher::Instance().FireUnregistrationEvent(account->Name, rrAknowledged);
  } else if (TAccount* old = accounts->FindByOldUserId(userId)) {
    Log0(Text("main_unregistration_success", old->OldRegistrationAddress));
    if (Voip().RemoveUser) {
      Voip().RemoveUser(userId);
    }
    // Forgets the id, so a later event with it no longer finds this account.
    old->OldUserId = VOIP_INVALID_ID;
  } else if (accounts->TakeRetiredUser(userId) && Voip().RemoveUser) {
    // The account was deleted while it was registered: its user goes once it is unregistered.
    Voip().RemoveUser(userId);
    Log3(QStringLiteral("User %1 of a deleted account removed").arg(userId));
  }
}

// Builds the texts of a failed registration from the stored cause: the full notice with the
// address, and a short reason. Because the cause is kept as a number, the texts can be built again
// in another language.
void TCoreEventHandlers::TellRegistrationFailure(TAccount& account) const {
  const int cause = account.RegistrationFailureCause;
  const QString reason = CauseText(cause);
  account.RegistrationFailureNotice =
      Text(cause == 102 ? "main_registration_timeout" : "main_registration_failed",
           account.DisplayAddress(), reason);
  // When the cause has no text of its own, the full notice takes its place so the field is not
  // left empty.
  account.RegistrationFailure = reason.isEmpty() ? account.RegistrationFailureNotice : reason;
}

// Builds the stored failure texts again with the current language. An empty notice means there is
// no failure to tell. It does not call Changed, so a caller that needs the display updated must
// see to that.
void TCoreEventHandlers::RetellRegistrationFailures() {
  TAccountSystem* accounts = globals_.AccountSystem();
  if (!accounts) {
    return;
  }
  for (const auto& account : accounts->Accounts()) {
    if (!account->RegistrationFailureNotice.isEmpty()) {
      TellRegistrationFailure(*account);
    }
  }
}

// Handles failed registrations and failed unregistrations. A current account gets a new state and
// an event; an account's former user is logged, removed from the core and forgotten whatever the
// cause.
void TCoreEventHandlers::RegistrationFailure(int userId, bool registering, int cause) {
  TAccountSystem* accounts = globals_.AccountSystem();
  TAccount* account = accounts->FindByUserId(userId);
  TAccount* old = account ? nullptr : accounts->FindByOldUserId(userId);
  if (!account && !old) {
    // A deleted account's user is removed even though its unregistration failed, since no account
    // is left to try again.
    if (!registering && accounts->TakeRetiredUser(userId) && Voip().RemoveUser) {
      Voip().RemoveUser(userId);
    }
    return;
  }
  // Cause 102 selects the timeout texts, here, in TellRegistrationFailure and in the event result
  // below.
  const char* key =
      !registering   ? (cause == 102 ? "main_unregistration_timeout" : "main_unregistration_failed")
      : cause == 102 ? "main_registration_timeout"
                     : "main_registration_failed";
  if (account) {
    // A failed registration puts the account on the force list unless the cause is 102 or 57.
    // NetworkTypeDiscovered is one place that calls ForceRegisterAccounts.
    if (registering && cause != 102 && cause != 57) {
      accounts->AddToForceList(account);
    }
    // For an account that is not IAX2, a rejected registration or a timeout leaves the state at
    // registering. Cause 57, an IAX2 account or a failed unregistration gives not registered.
    account->RegistrationState = (account->Tech == kTechIax2 || cause == 57 || !registering)
                                     ? rsNotRegistered
                                     : rsRegistering;
    // Logged in both cases. The texts stored on the account are built separately and just for
    // registrations, so a failed unregistration leaves them unchanged.
    const QString notice = Text(key, account->DisplayAddress(), CauseText(cause));
    if (registering) {
      // Kept for the main window, which shows why the account is not registered.
      account->RegistrationFailureCause = cause;
      TellRegistrationFailure(*account);
    }
    accounts->Changed();
    Log0(notice);
    const int result = cause == 102 ? rrTimeout : rrRejected;
    if (registering) {
      TNimbaloAPIEventDispatcher::Instance().FireRegistrationEvent(account->Name, result, 0, 0);
    } else {
      TNimbaloAPIEventDispatcher::Instance().FireUnregistrationEvent(account->Name, result);
    }
  } else {
    Log0(Text(key, old->OldRegistrationAddress, CauseText(cause)));
    if (Voip().RemoveUser) {
      Voip().RemoveUser(userId);
    }
    old->OldUserId = VOIP_INVALID_ID;
  }
}

// Handles a mailbox notice for an account: the history and the global counter change when messages
// wait, and the counter goes back to 0 when none do.
void TCoreEventHandlers::MessagesWaiting(int userId, int waiting, int newMessages, int oldMessages,
                                         const char* messageAccount) {
  Log3(QStringLiteral("MessagesWaitingCbk"));
  TAccount* account = globals_.AccountSystem()->FindByUserId(userId);
  if (!account) {
    Log3(QStringLiteral("Unknown account"));
    return;
  }
  if (waiting > 0) {
    // The extension set on the account is preferred; the address from the notice is used if that
    // is empty.
    const QString number = account->VoicemailCheckExtension.isEmpty()
                               ? Str(messageAccount)
                               : account->VoicemailCheckExtension;
    // Exact counts are used when both are above zero, and announced just when they differ from the
    // stored ones, so a repeated notice adds nothing.
    if (newMessages > 0 && oldMessages > 0) {
      if (newMessages != account->NewMessages || oldMessages != account->OldMessages) {
        account->NewMessages = newMessages;
        account->OldMessages = oldMessages;
        Log0(Text("main_mailbox_messages", QString::number(newMessages),
                  QString::number(oldMessages)));
        lines_.AddHistoryEntry({Text("main_history_new_mailbox_messages"),
                                number,
                                QDateTime::currentDateTime(),
                                {},
                                -newMessages,
                                0,
                                account->Name});
        globals_.NewMessages += newMessages;
      }
    } else {
      // Without both counts the text shows dashes and the notice counts as one message, entered as
      // -1 in the history's line field.
      Log0(Text("main_mailbox_messages", QStringLiteral("-"), QStringLiteral("-")));
      lines_.AddHistoryEntry({Text("main_history_new_mailbox_messages"),
                              number,
                              QDateTime::currentDateTime(),
                              {},
                              -1,
                              0,
                              account->Name});
      globals_.NewMessages += 1;
    }
  } else {
    globals_.NewMessages = 0;
  }
  account->MessageAccount = Str(messageAccount);
}

// Logs the kind of network that was found and then lets the accounts of this STUN server register,
// whatever the kind.
void TCoreEventHandlers::NetworkTypeDiscovered(int stunId, int type) {
  static const char* const kKeys[] = {"main_network_type_unknown",
                                      "main_network_type_blocked",
                                      "main_network_type_symmetric_firewall",
                                      "main_network_type_open",
                                      "main_network_type_full_cone_nat",
                                      "main_network_type_symmetric_nat",
                                      "main_network_type_port_restricted_cone_nat",
                                      "main_network_type_restricted_cone_nat"};
  QString text = globals_.LanguageSystem()->GetText("main_discovered_network_type");
  // Types run from -1 to 6 and the table starts at 0, hence the added 1: type -1 reads the first
  // key and 6 the eighth. Another value leaves the text without a name but does not stop the
  // registrations.
  if (type >= -1 && type <= 6) {
    ReplaceTextParam(1, Text(kKeys[type + 1]), text);
  }
  Log0(text);
  Log3("STUN discovered : ID = " + QString::number(stunId) + "; Type = " + QString::number(type));
  globals_.AccountSystem()->RegisterOnStartup(stunId);
  globals_.AccountSystem()->ForceRegisterAccounts(stunId);
}

// The line number was given with the request and comes back here, so it is looked up again and may
// no longer match a line.
void TCoreEventHandlers::PortResolved(int lineValue) {
  TPhoneLine* line = lines_.Line(lineValue);
  if (!line) {
    return;
  }
  Log0(Text("main_port_resloved", LineN(*line)));
  // Only a call that waits for its port is dialled by the answer: the call it was asked for may
  // have been hung up meanwhile, and a call that rings on the line now must not be answered.
  TCall* call = line->CurrentCall;
  if (call && call->State == TCallState::ResolvingPort) {
    // A call may wait for more than one port. With two pending, the first answer leaves 1 and
    // nothing happens; the second brings it to 0 and dials.
    if (--call->PendingPortResolutions <= 0) {
      call->PendingPortResolutions = 0;
      line->DialOrAnswer(nullptr, false);
    }
  }
}

void TCoreEventHandlers::CoreLogLine(const char* text) {
  Log3(Str(text));
}

// A redirect is merely noted in the log; the call and its line stay as they are.
void TCoreEventHandlers::CallRedirect(int callId) {
  if (FindCall(callId, nullptr, "No line found.(CallRedirectCbk)")) {
    Log3(QStringLiteral("CallRedirectCbk"));
  }
}

// An offered fax is either refused, which also ends the call, or accepted into a new file. The
// file name is stored on the call because FaxStarted and FaxDone need it later.
void TCoreEventHandlers::FaxIncomingOffer(int callId) {
  TPhoneLine* line = nullptr;
  TCall* call = FindCall(callId, &line, "No line found (FaxIncomingOfferCbk)");
  if (!call) {
    return;
  }
  const VoipEntries& core = Voip();
  if (!globals_.FaxEnabled) {
    if (core.FaxReject) {
      core.FaxReject(callId);
    }
    Log0(Text("main_fax_rejected_incoming", LineN(*line)));
    if (core.CallHangup) {
      core.CallHangup(callId);
    }
    // The call is closed here without waiting for the core's hangup event, which would then find
    // no call. The call pointer must not be used afterwards.
    CallEnded(callId, 200, false);
    return;
  }
  // Without a folder set for faxes the data folder is used. The slash is added if missing, so
  // "/data/fax" becomes "/data/fax/".
  QString folder =
      globals_.FaxDestinationFolder.isEmpty() ? globals_.DataFolder : globals_.FaxDestinationFolder;
  if (!folder.endsWith('/')) {
    folder += '/';
  }
  call->FaxFileName = IncomingFaxFileName(folder, QDateTime::currentDateTime());
  Log0(Text("main_fax_incoming_request", LineN(*line)));
  if (core.FaxAccept) {
    // The path is converted to the file system's encoding. The temporary buffer lives until the
    // call returns.
    core.FaxAccept(callId, QFile::encodeName(call->FaxFileName).constData(), 0);
  }
}

// Starts the page count at 0 and moves the call to the Fax state, by which CallEnded lists it as a
// fax. IsFax tells a fax being sent from one being received.
void TCoreEventHandlers::FaxStarted(int callId) {
  TPhoneLine* line = nullptr;
  TCall* call = FindCall(callId, &line, "No line found (FaxStartedCbk)");
  if (!call) {
    return;
  }
  call->FaxPage = 0;
  line->UpdateState(callId, TCallState::Fax);
  Log0(Text(call->IsFax ? "main_fax_sending_fax" : "main_fax_receiving_fax", LineN(*line),
            call->FaxFileName));
}

void TCoreEventHandlers::FaxRemoteId(int callId, const char* id) {
  TPhoneLine* line = nullptr;
  if (FindCall(callId, &line, "No line found (FaxRemoteIdCbk)")) {
    Log0(Text("main_fax_remote_id", LineN(*line), Str(id)));
  }
}

void TCoreEventHandlers::FaxPage(int callId) {
  TPhoneLine* line = nullptr;
  TCall* call = FindCall(callId, &line, "No line found (FaxPageCbk)");
  if (!call) {
    return;
  }
  // Counted before it is shown, so the first page event after FaxStarted reads as page 1.
  ++call->FaxPage;
  Log0(Text("main_fax_starting_page", LineN(*line), QString::number(call->FaxPage)));
  line->StatusText = Text("call_info_fax_starting_page", QString::number(call->FaxPage));
}

// Hangs up in the core and closes the call here as well, then says on the line that the fax
// failed.
void TCoreEventHandlers::FaxError(int callId) {
  TPhoneLine* line = nullptr;
  if (!FindCall(callId, &line, "No line found (FaxErrorCbk)")) {
    return;
  }
  Log0(Text("main_fax_error", LineN(*line)));
  if (Voip().CallHangup) {
    Voip().CallHangup(callId);
  }
  CallEnded(callId, 200, false);
  // Set after CallEnded, which writes the text of the cause to the same field and would replace
  // this one.
  line->StatusText = Text("call_info_fax_fatal_error");
}

// The page image of a fax to send has been prepared. The event carries an image id and no call, so
// the lines are searched for the call that waits for it. Dialling starts just now, once the image
// is ready.
void TCoreEventHandlers::FaxImageLoaded(int imageId, int result) {
  TPhoneLine* line = nullptr;
  TCall* call = nullptr;
  for (const auto& l : lines_.Lines()) {
    if ((call = l->FindCallByFaxImage(imageId))) {
      line = l.get();
      break;
    }
  }
  // The invalid id is refused even if a call matched it, so it never starts or destroys a call.
  if (!call || imageId == VOIP_INVALID_ID) {
    Log3("No line found (FaxImgLoadedCbk)");
    return;
  }
  if (result != VOIP_OK) {
    Log0(Text("main_fax_error_prepare_image", LineN(*line), call->FaxFileName));
    // The log line above reads the file name from the call, so it has to come before this. The
    // call was not dialled yet, and no history entry is written.
    line->DestroyCall(call);
    line->StatusText = Text("call_info_fax_error_prepare_image");
    return;
  }
  line->DialOrAnswer(nullptr, true, call->FaxFileName);
}

// Turns the command set by the user into a program and its arguments. For the command "view -p
// $(FAX_FILENAME)" and the file "/tmp/a b.tif" the result is three arguments: view, -p and /tmp/a
// b.tif. The marker matches in upper or lower case, and an empty command gives an empty list.
QStringList FaxCommandLine(const QString& command, const QString& faxFile) {
  // Split first, then fill in the file: a file name with blanks, quotes or shell characters
  // stays one argument, and nothing of it is ever read by a shell.
  QStringList arguments = QProcess::splitCommand(command);
  for (QString& argument : arguments) {
    argument.replace(QLatin1String("$(FAX_FILENAME)"), faxFile, Qt::CaseInsensitive);
  }
  return arguments;
}

// Ends a finished fax. A received one may be shown and handed to the user's command; then, for
// both directions, the call is hung up, closed and the result put on the line.
void TCoreEventHandlers::FaxDone(int callId) {
  TPhoneLine* line = nullptr;
  TCall* call = FindCall(callId, &line, "No line found (FaxDoneCbk)");
  if (!call) {
    return;
  }
  // Copied now because the final status text needs it after CallEnded has destroyed the call.
  const bool sent = call->IsFax;
  if (!sent) {
    // A copy for the deferred work, which runs after the call object is gone.
    const QString file = call->FaxFileName;
    if (globals_.FaxAutomaticDisplay) {
      Defer([file] { QDesktopServices::openUrl(QUrl::fromLocalFile(file)); });
    }
    const QStringList command = FaxCommandLine(globals_.FaxCustomCommand, file);
    // An empty list means no command is set. The test also protects the later command.front(),
    // which needs at least one element.
    if (!command.isEmpty()) {
      auto start = lines_.StartProgram;
      Defer([start, command] {
        if (start) {
          start(command.front(), command.mid(1));
        }
      });
    }
  }
  Log0(Text(sent ? "main_fax_sent_successfully" : "main_fax_received_successfully", LineN(*line)));
  if (Voip().CallHangup) {
    Voip().CallHangup(callId);
  }
  CallEnded(callId, 200, false);
  // As in FaxError, this follows CallEnded so that it replaces the cause text.
  line->StatusText =
      Text(sent ? "call_info_fax_sent_successful" : "call_info_fax_received_successful");
}

// Maps a level to a meter position using the lowest and highest levels seen so far, so the scale
// adapts to the device. Levels are expected to be zero or negative.
void TCoreEventHandlers::UpdateLevel(LevelMeter& meter, double level) {
  // Levels at or below -99 are set to -99 and do not widen the range, so silence cannot stretch
  // the scale.
  if (level <= -99) {
    level = -99;
  } else if (level < meter.Min) {
    meter.Min = level;
  } else if (level > meter.Max) {
    meter.Max = level;
  }
  const double step = (meter.Max - meter.Min) / 100;
  // With a range of -60 to 0 a step is 0.6, so level -15 is 25 steps down and gives position 75.
  // As long as no range exists the step is 0, and the position stays 0 instead of dividing by
  // zero.
  meter.Position = step == 0 ? 0 : 100 - static_cast<int>(std::lround(std::fabs(level / step)));
}

// Updates both meters before OnLevels runs, because that callback gets no arguments and its
// listener has to read the meters. Automation clients receive the levels rounded to whole numbers,
// not the positions.
void TCoreEventHandlers::AudioLevels(double input, double output) {
  UpdateLevel(InputLevel, input);
  UpdateLevel(OutputLevel, output);
  TNimbaloAPIEventDispatcher::Instance().FireAudioLevelsEvent(
      static_cast<int>(std::lround(input)), static_cast<int>(std::lround(output)));
  if (OnLevels) {
    OnLevels();
  }
}

// Stores a volume change reported by the core for input or output. The value is stored before the
// callback runs, since the callback does not carry it.
void TCoreEventHandlers::VolumeChanged(bool input, double volume) {
  if (input) {
    globals_.AudioSystem()->StoreInputVolume(volume);
  } else {
    globals_.AudioSystem()->StoreOutputVolume(volume);
  }
  if (OnVolumeChanged) {
    OnVolumeChanged();
  }
}

} // namespace vkx::app
