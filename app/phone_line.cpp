#include "phone_line.h"

#include "account_system.h"
#include "app_globals.h"
#include "audio_system.h"
#include "automation_events.h"
#include "core_binding.h"
#include "external_device_plugin_system.h"
#include "language_system.h"
#include "log_service.h"
#include "phone_lines.h"

#include <algorithm>

namespace vkx::app {

TPhoneLine::TPhoneLine(int lineNumber, TGlobalPhoneVariables& globals, TPhoneLines& lines)
    : LineNumber(lineNumber), Globals(globals), lines_(lines) {
  LogLineEvent("created");
}

TPhoneLine::~TPhoneLine() {
  calls_.clear();
  CurrentCall = nullptr;
  LogLineEvent("destroyed");
}

void TPhoneLine::Log3(const QString& text) const {
  Log(Globals.Log(), "PhoneLine - " + QString::number(LineNumber) + " : " + text, 3);
}

void TPhoneLine::LogLineEvent(const char* what) const {
  Log3(QLatin1String(what));
}

QString TPhoneLine::Caption() const {
  QString text = Globals.LanguageSystem()->GetText("main_line_caption_b");
  if (caption_.isNull() || text != caption_text_) {
    caption_text_ = text;
    ReplaceTextParam(1, LineText(), text);
    caption_ = text;
  }
  return caption_;
}

TCall* TPhoneLine::CreateCall(int callId, bool makeCurrent) {
  Log3(makeCurrent ? QStringLiteral("creating current call") : QStringLiteral("creating call"));
  calls_.push_back(std::make_unique<TCall>(Globals, callId, LineNumber));
  TCall* call = calls_.back().get();
  if (makeCurrent || !CurrentCall) {
    CurrentCall = call;
  }
  return call;
}

bool TPhoneLine::DestroyCall(TCall* call) {
  Log3(QStringLiteral("destroying call"));
  auto it = std::find_if(calls_.begin(), calls_.end(),
                         [call](const std::unique_ptr<TCall>& c) { return c.get() == call; });
  if (it == calls_.end()) {
    return true;
  }
  std::unique_ptr<TCall> owned = std::move(*it);
  calls_.erase(it);
  lastEndedCallId_ = owned->CallId;
  if (CurrentCall == call) {
    CurrentCall = calls_.empty() ? nullptr : calls_.front().get();
  }
  return true;
}

bool TPhoneLine::DestroyCallById(int callId) {
  Log3(QStringLiteral("destroying call"));
  TCall* call = FindCall(callId);
  if (!call) {
    return false;
  }
  auto it = std::find_if(calls_.begin(), calls_.end(),
                         [call](const std::unique_ptr<TCall>& c) { return c.get() == call; });
  std::unique_ptr<TCall> owned = std::move(*it);
  calls_.erase(it);
  lastEndedCallId_ = owned->CallId;
  if (CurrentCall == call) {
    CurrentCall = calls_.empty() ? nullptr : calls_.front().get();
  }
  return true;
}

TCall* TPhoneLine::FindCall(int callId) const {
  for (const auto& c : calls_) {
    if (c->CallId == callId) {
      return c.get();
    }
  }
  return nullptr;
}

TCall* TPhoneLine::FindCallByFaxImage(int imageId) const {
  for (const auto& c : calls_) {
    if (c->FaxImageId == imageId) {
      return c.get();
    }
  }
  return nullptr;
}

bool TPhoneLine::IsCurrentCallId(int callId) const {
  return CurrentCall && CurrentCall->CallId == callId;
}

TCall* TPhoneLine::UpdateState(int callId, TCallState newState) {
  TCall* call = FindCall(callId);
  if (!call) {
    return nullptr;
  }
  if (call->State != newState) {
    call->SetState(newState);
    if (OnChange) {
      OnChange(*this);
    }
    if (call == CurrentCall) {
      NotifyExternalDevices();
    }
  }
  if (call != CurrentCall) {
    return call;
  }
  TAudioSystem* audio = Globals.AudioSystem();
  const VoipEntries& core = Voip();
  switch (call->State) {
  case TCallState::Ringing:
    StatusText.clear();
    UpdateButton();
    hint_ = call->GetCallerIdText() + " DNID : " + call->Dnid;
    break;
  case TCallState::WaitForAnswer:
    hint_ = call->GetCallerIdText();
    if (!call->NoRingback) {
      audio->StartRingback(LineNumber);
    }
    break;
  case TCallState::EarlyMedia:
    if (audio->MuteOnEarlyMedia) {
      OutputMuted = true;
      if (core.SetOutputMute) {
        core.SetOutputMute(call->CallId, 1);
      }
    }
    break;
  case TCallState::Up:
    if (audio->MuteOnEarlyMedia) {
      OutputMuted = false;
      if (core.SetOutputMute) {
        core.SetOutputMute(call->CallId, 0);
      }
    }
    UpdateButton();
    break;
  case TCallState::Down:
    hint_.clear();
    if (audio->MuteOnEarlyMedia) {
      OutputMuted = false;
      if (core.SetOutputMute) {
        core.SetOutputMute(call->CallId, 0);
      }
    }
    UpdateButton();
    break;
  case TCallState::Fax:
    UpdateButton();
    break;
  default:
    break;
  }
  TNimbaloAPIEventDispatcher::Instance().FireLineState(LineNumber, *call, ReleaseCause);
  if (Globals.CallForwarding) {
    CheckCallForwarding();
  } else {
    call->Forwarded = false;
  }
  if (lines_.OnLineState && call == CurrentCall) {
    lines_.OnLineState(*this);
  }
  return call;
}

void TPhoneLine::UpdateButton() {
  const TCall* call = CurrentCall;
  if (Selected) {
    Face = TLineFace::Selected;
  } else if (call &&
             (call->State == TCallState::ResolvingPort ||
              (call->State >= TCallState::EarlyMedia && call->State <= TCallState::PrepareImage))) {
    Face = call->IsInConference() ? TLineFace::Conference : TLineFace::Active;
  } else if (call && call->State == TCallState::Ringing) {
    Face = TLineFace::Ringing;
  } else {
    Face = TLineFace::Idle;
  }
}

void TPhoneLine::Blink() {
  if (!Selected || !CurrentCall) {
    return;
  }
  const TCallState s = CurrentCall->State;
  if (s == TCallState::ResolvingPort ||
      (s >= TCallState::EarlyMedia && s <= TCallState::PrepareImage)) {
    if (CurrentCall->IsInConference()) {
      Face = BlinkPhase ? TLineFace::Selected : TLineFace::Conference;
    }
  } else if (s == TCallState::Ringing) {
    Face = BlinkPhase ? TLineFace::Selected : TLineFace::Ringing;
  }
  BlinkPhase = !BlinkPhase;
}

void TPhoneLine::UpdateHoldBlink(bool phase) {
  const TCall* call = CurrentCall;
  if (!Globals.LinesHoldBlink || Selected || !call || call->State != TCallState::Up ||
      !(call->OnHold || call->RemoteHold)) {
    return;
  }
  Face = phase ? TLineFace::HoldBlink : TLineFace::Idle;
}

bool TPhoneLine::HoldCore(TCall& call, bool hold) {
  const VoipEntries& core = Voip();
  auto entry = hold ? core.CallHold : core.CallUnhold;
  return entry && entry(call.CallId) == VOIP_OK;
}

void TPhoneLine::Select(bool value, TPhoneLine* otherLine) {
  Selected = value;
  Log3("selecting = " + QString::number(value ? 1 : 0));
  TAudioSystem* audio = Globals.AudioSystem();
  if (!value) {
    audio->StopRingback(LineNumber);
  }
  if (TCall* call = CurrentCall) {
    if (value && call->State == TCallState::WaitForAnswer && !call->NoRingback) {
      audio->StartRingback(LineNumber);
    }
    const bool inConference = call->IsInConference();
    const bool otherInConference =
        otherLine && otherLine->CurrentCall && otherLine->CurrentCall->IsInConference();
    if (inConference && otherLine && otherInConference) {
      // Calls that share the local conference stay together.
    } else if (inConference && otherLine) {
      const VoipEntries& core = Voip();
      auto entry = value ? core.ConferenceUnhold : core.ConferenceHold;
      if (entry && Globals.ConferenceId != VOIP_INVALID_ID) {
        entry(Globals.ConferenceId);
      }
    } else {
      HoldCore(*call, !value);
      call->SetOnHold(!value);
    }
  }
  UpdateButton();
  NotifyExternalDevices();
}

void TPhoneLine::ToggleHold() {
  if (TCall* call = CurrentCall) {
    const bool hold = !call->OnHold;
    Log3("hold = " + QString::number(hold ? 1 : 0));
    HoldCore(*call, hold);
    call->SetOnHold(hold);
    TNimbaloAPIEventDispatcher::Instance().FireLineHoldEvent(LineNumber, hold);
  }
  UpdateButton();
  NotifyExternalDevices();
}

void TPhoneLine::NotifyExternalDevices() {
  TExternalDevicePluginSystem* host = Globals.AudioSystem()->ExternalDevices();
  if (!host || !Selected) {
    return;
  }
  constexpr int kAll = 0;
  TCall* call = CurrentCall;
  if (!call) {
    host->SetDialTone(kAll, Globals.NumberToDial.isEmpty());
    return;
  }
  const QString caller = call->GetCallerIdText();
  switch (call->State) {
  case TCallState::Down:
    host->SetOnHook(kAll, true);
    break;
  case TCallState::ResolvingPort:
    host->SetMsg(kAll, QStringLiteral("Resolve port"));
    break;
  case TCallState::Ringing:
    host->SetCallerMsg(kAll, caller);
    break;
  case TCallState::Up:
    if (call->OnHold || call->RemoteHold) {
      host->SetHold(kAll, true, caller);
    } else {
      host->SetHold(kAll, false, caller);
      host->SetTalkingMsg(kAll, caller);
    }
    host->SetDialTone(kAll, false);
    break;
  case TCallState::WaitForAnswer:
    host->SetWaitforAnswerMsg(kAll, caller);
    host->SetDialTone(kAll, false);
    break;
  case TCallState::Dialing:
    host->SetWaitforAnswerMsg(kAll, caller);
    break;
  default:
    break; // early media, fax, image preparation: nothing to show
  }
}

void TPhoneLine::HookChanged(bool onHook) {
  if (!Selected || onHook) {
    return;
  }
  DialOrAnswer(nullptr, false);
  NotifyExternalDevices();
}

} // namespace vkx::app
