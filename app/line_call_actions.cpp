// The call actions of a phone line: dial or answer, answer, hang up, transfer requests, DTMF,
// automatic answer, forwarding and the URL opened for a call.
#include "account_system.h"
#include "app_globals.h"
#include "audio_system.h"
#include "config_file.h"
#include "core_binding.h"
#include "dial_string.h"
#include "language_system.h"
#include "log_service.h"
#include "phone_line.h"
#include "phone_lines.h"
#include "provision.h"

#include <QFile>

namespace vkx::app {

namespace {

bool Ringing(const TCall& call) {
  return call.State == TCallState::Ringing || call.State == TCallState::EarlyMedia;
}

QString UrlEncode(const QString& value) {
  QString out;
  for (const char byte : value.toUtf8()) {
    const auto c = static_cast<unsigned char>(byte);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out += QChar(c);
    } else {
      out += QStringLiteral("%%1").arg(c, 2, 16, QChar('0')).toUpper();
    }
  }
  return out;
}

QString Text(TGlobalPhoneVariables& g, const char* key, const QString& p1 = {},
             const QString& p2 = {}) {
  QString text = g.LanguageSystem()->GetText(key);
  ReplaceTextParam(1, p1, text);
  ReplaceTextParam(2, p2, text);
  return text;
}

// Why the core would not place a call with `account`, as far as the program can tell.
QString RefusalReason(const TAccount& account, const QString& target, int result) {
  if (account.Tech == kTechSip && !target.contains(QLatin1Char('@')) &&
      account.Context.trimmed().isEmpty()) {
    // The usual slip of a script: Host alone is only the outbound proxy.
    return QStringLiteral("the SIP account ") + account.Name +
           QStringLiteral(" has no domain (Context) to call a number at; its Host is an "
                          "outbound proxy, used only with UseOutboundProxy");
  }
  return QStringLiteral("the core refused it (%1)").arg(result);
}

} // namespace

void TPhoneLine::LogRefusedDial(const QString& target, const QString& why) const {
  Log(Globals.Log(),
      QStringLiteral("Line ") + LineText() + QStringLiteral(": the call to ") + target +
          QStringLiteral(" was not placed: ") + why,
      0);
}

void TPhoneLine::DialOrAnswer(TAccount* account, bool asFax, const QString& faxFile) {
  if (TCall* call = CurrentCall) {
    if (Ringing(*call) && call->IsIncoming) {
      AcceptCall(call);
      Select(true, nullptr);
    }
    if (call->State != TCallState::ResolvingPort && call->State != TCallState::PrepareImage) {
      return;
    }
  } else {
    if (Globals.NumberToDial.isEmpty()) {
      return;
    }
    if (asFax) {
      PrepareFaxCall(account, faxFile);
      return;
    }
    CreateCall(VOIP_INVALID_ID, true);
  }
  TCall* call = CurrentCall;
  // What the user dialled, as the refusals name it: the parsing below keeps only the number
  // part of a "sip:" or "iax:" string, which may be empty.
  const QString dialled = Globals.NumberToDial;
  QString dialString = dialled;
  Globals.LastDialedNumber = dialString;
  TAccountSystem* accounts = Globals.AccountSystem();
  TAccount* use = nullptr;
  if (call->State == TCallState::ResolvingPort) {
    ParseDialString(dialString, Globals.UseWindowsDialingRules, Globals.StripDialChars);
    use = call->Account;
  } else {
    std::unique_ptr<TAccount> adHoc =
        call->IsFax
            ? nullptr
            : ParseDialString(dialString, Globals.UseWindowsDialingRules, Globals.StripDialChars);
    // A configured RTSP account (the line's own, else the first enabled one) plays an rtsp://
    // URL with its credentials; without one an anonymous account is made for the call.
    TAccount* rtsp = nullptr;
    if (adHoc && adHoc->Tech == kTechRtsp) {
      rtsp = account && account->Tech == kTechRtsp ? account : nullptr;
      for (const auto& a : accounts->Accounts()) {
        if (!rtsp && a->Enabled && a->Tech == kTechRtsp) {
          rtsp = a.get();
        }
      }
      if (rtsp && rtsp->UserId == VOIP_INVALID_ID) {
        rtsp = nullptr;
      }
    }
    if (rtsp) {
      use = rtsp;
    } else if (adHoc) {
      const VoipEntries& core = Voip();
      const QByteArray user = adHoc->UserName.toUtf8(), password = adHoc->Password.toUtf8(),
                       host = adHoc->Host.toUtf8(), domain = adHoc->Context.toUtf8(),
                       callerId = adHoc->CallerId.toUtf8();
      adHoc->UserId =
          core.AddUser ? core.AddUser(adHoc->Tech, user.constData(), password.constData(),
                                      host.constData(), domain.constData(), callerId.constData(), 0)
                       : VOIP_INVALID_ID;
      call->AdHocAccount = std::move(adHoc);
      use = call->AdHocAccount->UserId == VOIP_INVALID_ID ? nullptr : call->AdHocAccount.get();
    } else if (call->IsFax && call->FaxAccount) {
      use = call->FaxAccount;
    } else {
      use = account ? account : accounts->DefaultAccount();
    }
  }
  call->Account = use;
  if (!use) {
    DestroyCall(call);
    Log(Globals.Log(), "Line " + LineText() + ": No account to dial with.", 3);
    LogRefusedDial(dialled, QStringLiteral("no account to dial with"));
    return;
  }
  const VoipEntries& core = Voip();
  if (call->State == TCallState::Down && ResolvePortFirst(*call, *use)) {
    return;
  }
  call->NoRingback = use->DoNotPlayRingbackTones;
  call->CallerIdName = dialString;
  call->CallerIdNumber.clear();
  StatusText.clear();
  int callId = VOIP_INVALID_ID;
  const QByteArray target = dialString.toUtf8();
  if (call->IsFax) {
    const int result = core.CallCreateFax ? core.CallCreateFax(use->UserId, target.constData(),
                                                               call->FaxImageId, &callId)
                                          : VOIP_INVALID_ID;
    const bool accepted = result == VOIP_OK && callId != VOIP_INVALID_ID;
    // The core took the image in every case.
    call->FaxImageId = VOIP_INVALID_ID;
    if (!accepted) {
      LogRefusedDial(dialled, RefusalReason(*use, dialString, result));
      DestroyCall(call);
      StatusText = QStringLiteral("Cannot send fax.");
      return;
    }
  } else {
    const int result = core.CallCreate ? core.CallCreate(use->UserId, target.constData(), &callId)
                                       : VOIP_INVALID_ID;
    const bool accepted = result == VOIP_OK && callId != VOIP_INVALID_ID;
    if (!accepted) {
      LogRefusedDial(dialled, RefusalReason(*use, dialString, result));
      DestroyCall(call);
      StatusText = Globals.LanguageSystem()->GetText("error_cannot_create_call_instance");
      return;
    }
  }
  call->CallId = callId;
  Globals.NumberToDial.clear();
  NumberText.clear();
  if (OnNumberCleared) {
    OnNumberCleared(*this);
  }
  UpdateState(callId, TCallState::Dialing);
}

bool TPhoneLine::PrepareFaxCall(TAccount* account, const QString& faxFile) {
  TAccount* fallback = Globals.AccountSystem()->DefaultAccount();
  if (!Globals.FaxEnabled || !fallback || fallback->Tech != kTechSip) {
    StatusText = QStringLiteral("Cannot send fax.");
    Log3(QStringLiteral("fax not sent: faxes are off or the default account is not SIP"));
    return false;
  }
  const VoipEntries& core = Voip();
  int imageId = VOIP_INVALID_ID;
  const QByteArray path = faxFile.toUtf8();
  if (faxFile.isEmpty() || !core.FaxImageStart ||
      core.FaxImageStart(path.constData(), 0.0f, 0.0f, &imageId, 0) != VOIP_OK ||
      imageId == VOIP_INVALID_ID) {
    const QString text = Text(Globals, "main_fax_error_prepare_image", LineText(), faxFile);
    Log(Globals.Log(), text, 0);
    StatusText = text;
    return false;
  }
  TCall* call = CreateCall(VOIP_INVALID_ID, true);
  call->IsFax = true;
  call->FaxFileName = faxFile;
  call->FaxImageId = imageId;
  call->FaxAccount = account;
  UpdateState(VOIP_INVALID_ID, TCallState::PrepareImage);
  return true;
}

bool TPhoneLine::ResolvePortFirst(TCall& call, TAccount& account) {
  if (account.Tech != kTechSip) {
    return false;
  }
  const VoipEntries& core = Voip();
  TAccountSystem* accounts = Globals.AccountSystem();
  if (call.AdHocAccount.get() == &account) {
    // An ad-hoc account has no STUN settings of its own: it borrows the default server.
    if (!accounts->StunEnabled || accounts->DefaultStunId == VOIP_INVALID_ID) {
      return false;
    }
    if (core.SetUserStunServer) {
      core.SetUserStunServer(accounts->DefaultStunId, account.UserId);
    }
  } else if (account.UseStun != 1 && account.UseStun != 2) {
    return false;
  }
  // The line comes back with the answer (the port-resolved handler dials then).
  if (core.ResolvePort && core.ResolvePort(account.UserId, LineNumber) >= 0) {
    ++call.PendingPortResolutions;
    call.State = TCallState::ResolvingPort;
    if (OnChange) {
      OnChange(*this);
    }
    return true;
  }
  Log(Globals.Log(), Text(Globals, "main_stun_disabled", LineText()), 0);
  return false;
}

void TPhoneLine::AcceptCall(TCall* call) {
  if (!call) {
    call = CurrentCall;
  }
  if (call && Ringing(*call) && Voip().CallAccept) {
    Voip().CallAccept(call->CallId);
  }
}

void TPhoneLine::Hangup() {
  TCall* call = CurrentCall;
  if (!call) {
    return;
  }
  Log3(QStringLiteral("hanging"));
  if (call->State == TCallState::Ringing || call->State == TCallState::WaitForAnswer ||
      call->State == TCallState::Dialing) {
    call->SetupDurationMs = call->StartTime.isValid() ? call->StartTime.msecsTo(TCall::Now()) : 0;
  }
  // Neither a call whose fax image is being made nor one waiting for its public port has reached
  // the core yet: it ends here. A port answer that arrives later finds no call to dial.
  if (call->State == TCallState::PrepareImage || call->State == TCallState::ResolvingPort) {
    DestroyCall(call);
    StatusText = QStringLiteral("Cancelled");
    return;
  }
  if (call->CallId == VOIP_INVALID_ID) {
    return;
  }
  const VoipEntries& core = Voip();
  if (call->IsInConference() && Selected && core.ConferenceHold) {
    core.ConferenceHold(Globals.ConferenceId);
  }
  const int callId = call->CallId;
  if (core.CallHangup) {
    core.CallHangup(callId);
  }
  // Recorded and removed now; the core's later hang-up event finds no call any more.
  if (lines_.RunHangupHandler) {
    lines_.RunHangupHandler(callId, 200);
  }
}

void TPhoneLine::Transfer(bool accept, const QString& name, const QString& uri) {
  TCall* call = CurrentCall;
  if (!call) {
    return;
  }
  const VoipEntries& core = Voip();
  const QString target = name + "<" + uri + ">";
  if (!accept) {
    if (core.CallTransferReject) {
      core.CallTransferReject(call->CallId, 0);
    }
    StatusText = Text(Globals, "call_info_transfer_rejected", target);
    Log(Globals.Log(), Text(Globals, "main_transfer_rejected", LineText(), target), 0);
    return;
  }
  Log3("transfering = " + name + " - " + uri);
  int newId = VOIP_INVALID_ID;
  if (!core.CallTransferAccept || core.CallTransferAccept(call->CallId, &newId) != VOIP_OK ||
      newId == VOIP_INVALID_ID) {
    StatusText = Text(Globals, "call_info_transfer_failed", target);
    Log(Globals.Log(), Text(Globals, "main_transfer_failed", LineText()), 0);
    return;
  }
  TAccount* account = call->AdHocAccount ? nullptr : call->Account;
  TCall* created = CreateCall(newId, true);
  created->Account = account;
  UpdateState(newId, TCallState::Dialing);
  created->CallerIdName = name;
  created->CallerIdNumber = uri;
  StatusText = Text(Globals, "call_info_transfer_accepted", created->GetCallerIdText());
  Log(Globals.Log(),
      Text(Globals, "main_transfer_accepted", LineText(), created->GetCallerIdText()), 0);
  if (lines_.RunCallCreateHandler) {
    lines_.RunCallCreateHandler(newId);
  }
}

void TPhoneLine::AskTransferRequest(const QString& name, const QString& uri) {
  if (!CurrentCall || !lines_.AskTransfer) {
    // Without a user interface the request is left unanswered.
    return;
  }
  lines_.AskTransfer(*this, name, uri);
}

void TPhoneLine::SendDTMF(int digit, bool updateNumber, bool send) {
  if (digit < 0 || digit > 15) {
    return;
  }
  TCall* call = CurrentCall;
  if (call && call->State != TCallState::Down) {
    const VoipEntries& core = Voip();
    TAudioSystem* audio = Globals.AudioSystem();
    if (send) {
      call->DtmfQueue.push_back(digit);
    }
    if (call->DtmfQueue.size() == 1) {
      const TAccount* account = call->Account;
      const int style = account ? account->DtmfStyle : 0;
      const bool kpml = account && account->UseKpml;
      bool refused = false;
      auto coreSend = [&] {
        refused = !core.CallSendDtmf || core.CallSendDtmf(call->CallId, digit) != VOIP_OK;
      };
      if (style == 2) {
        if (send) {
          audio->SendDtmfTone(digit);
          if (kpml) {
            coreSend();
          }
        }
      } else if (style == 3) {
        if (send && kpml) {
          coreSend();
        }
        call->DtmfQueue.pop_front();
      } else if (send) {
        coreSend();
      }
      if (send) {
        audio->PlayDtmfTone(digit);
        if (refused && !call->DtmfQueue.empty()) {
          call->DtmfQueue.pop_back();
        }
      }
    }
    return;
  }
  if (updateNumber) {
    NumberText += QLatin1String(DtmfSymbols[static_cast<std::size_t>(digit)]);
    Globals.NumberToDial = NumberText;
  }
}

bool TPhoneLine::CheckAutoAnswer() {
  TCall* call = CurrentCall;
  if (!call || !Ringing(*call) || !call->IsIncoming) {
    return false;
  }
  const qint64 elapsed =
      call->StartTime.isValid() ? call->StartTime.secsTo(TCall::Now()) % (24 * 3600) : 0;
  // Only an account's own calls are answered by themselves; a stranger's call (one that came
  // for no account, or not through the account's registrar or proxy) rings.
  if (Globals.AutoAnswer && call->Account &&
      (Globals.ForwardType == 2 ||
       (Globals.ForwardType == 3 && elapsed >= Globals.AutoanswerSeconds))) {
    Log3(QStringLiteral("auto-answering"));
  } else if (!Globals.AutoAnswer && Globals.AcceptServerAutoAnswer && ServerAutoAnswerPending &&
             call->ServerAutoAnswerDelay != -1 && elapsed >= call->ServerAutoAnswerDelay) {
    ServerAutoAnswerPending = false;
    call->ServerAutoAnswerDelay = -1;
    Log3(QStringLiteral("server side auto-answering"));
  } else {
    return false;
  }
  if (Globals.PlaySoundOnAutoAnswer) {
    Globals.AudioSystem()->PlayAutoAnswerTone();
  }
  if (OnClick) {
    OnClick(*this);
  }
  AcceptCall(call);
  return true;
}

void TPhoneLine::CheckCallForwarding() {
  TCall* call = CurrentCall;
  if (!call || !call->IsIncoming) {
    return;
  }
  const VoipEntries& core = Voip();
  const QByteArray target = Globals.ForwardExtension.toUtf8();
  if (Ringing(*call)) {
    const qint64 elapsed = call->StartTime.isValid() ? call->StartTime.secsTo(TCall::Now()) : 0;
    if (Globals.ForwardType == 0 ||
        (Globals.ForwardType == 1 && elapsed >= Globals.ForwardSeconds)) {
      if (call->GetTech() == kTechSip) {
        if (core.CallTransfer) {
          core.CallTransfer(call->CallId, target.constData());
        }
      } else {
        AcceptCall(call);
      }
      call->Forwarded = true;
    }
  } else if (call->State == TCallState::Up &&
             (Globals.ForwardType == 0 || Globals.ForwardType == 1) &&
             call->GetTech() == kTechIax2 && call->Forwarded && core.CallTransfer) {
    core.CallTransfer(call->CallId, target.constData());
  }
}

void TPhoneLine::OpenUrlForCall() {
  TCall* call = CurrentCall;
  if (!call) {
    return;
  }
  QString url = Globals.OpenUrl.trimmed();
  const TAccount* account = call->Account;
  const QString unknown = QStringLiteral("unknown");
  const TNimbaloOptions* options = Globals.Options;
  const bool provisioned = options && options->Provisioned;
  const std::pair<const char*, QString> macros[] = {
      {"$(CALLERNAME)", call->CallerIdName},
      {"$(CALLERNUMBER)", call->CallerIdNumber},
      {"$(DNID)", call->Dnid},
      {"$(ACCOUNT)", account ? account->Name : unknown},
      {"$(ACCOUNT_USER)", account ? account->UserName : unknown},
      {"$(ACCOUNT_AUTH_USER)", account ? account->AuthUserName : unknown},
      {"$(PROVISION_USER)", provisioned ? QString::fromUtf8(options->Provision().User) : unknown},
      {"$(PROVISION_URL)", provisioned ? options->ProvisionedUrl : unknown},
  };
  for (const auto& [macro, value] : macros) {
    url.replace(QLatin1String(macro), UrlEncode(value), Qt::CaseInsensitive);
  }
  if (url.contains(QLatin1String("$(RECORDING_FILENAME)"), Qt::CaseInsensitive)) {
    url.replace(QLatin1String("$(RECORDING_FILENAME)"), UrlEncode(call->ExpandRecordingPath(true)),
                Qt::CaseInsensitive);
  }
  Log(Globals.Log(), "Parsing the URL  \"" + url + "\"", 3);
  QString address, parameters;
  if (url.startsWith('"')) {
    Log(Globals.Log(), QStringLiteral("Quoted URL. Spliting by quotes"), 3);
    const int split = url.indexOf(QLatin1String("\" "));
    address = split < 0 ? url : url.left(split + 1);
    parameters = split < 0 ? QString() : url.mid(split + 2);
    address.remove('"');
  } else {
    Log(Globals.Log(), QStringLiteral("Using simple split"), 3);
    const int split = url.indexOf(' ');
    address = split < 0 ? url : url.left(split);
    parameters = split < 0 ? QString() : url.mid(split + 1);
  }
  Log(Globals.Log(), "Result URL (" + address + "); Parameters (" + parameters + ")", 3);
  if (lines_.ShellOpen) {
    lines_.ShellOpen(address, parameters);
  }
}

} // namespace vkx::app
