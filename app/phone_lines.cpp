#include "phone_lines.h"

#include "automation_events.h"

#include "app_globals.h"
#include "audio_system.h"
#include "core_binding.h"
#include "external_device_plugin_system.h"

#include <QDesktopServices>
#include <QProcess>
#include <QUrl>

namespace vkx::app {

namespace {
// The cause a refused ringing call ends with: the user is busy.
constexpr int kUserBusyCause = 17;
} // namespace

TPhoneLines::TPhoneLines(TGlobalPhoneVariables& globals, int count) : globals_(globals) {
  Recreate(count);
  ShellOpen = [](const QString& address, const QString& parameters) {
    const QUrl url(address);
    if (!url.scheme().isEmpty() && url.scheme().size() > 1) {
      QDesktopServices::openUrl(url);
    } else if (!address.isEmpty()) {
      // A program: started directly with its parameters, never through a shell.
      QProcess::startDetached(address, QProcess::splitCommand(parameters));
    }
  };
  StartProgram = [](const QString& program, const QStringList& arguments) {
    QProcess::startDetached(program, arguments);
  };
}

bool TPhoneLines::Recreate(int count) {
  for (const auto& line : lines_) {
    if (!line->Calls().empty()) {
      return false;
    }
  }
  selected_ = nullptr;
  lines_.clear();
  for (int n = 0; n < count; ++n) {
    lines_.push_back(std::make_unique<TPhoneLine>(n, globals_, *this));
    lines_.back()->OnClick = [this](TPhoneLine& line) { SelectLine(&line); };
  }
  if (!lines_.empty()) {
    selected_ = lines_.front().get();
    selected_->Selected = true;
    selected_->UpdateButton();
  }
  return true;
}

TPhoneLine* TPhoneLines::Line(int n) const {
  return n >= 0 && n < static_cast<int>(lines_.size()) ? lines_[static_cast<std::size_t>(n)].get()
                                                       : nullptr;
}

void TPhoneLines::SelectLine(TPhoneLine* line) {
  if (!line || line == selected_) {
    return;
  }
  TPhoneLine* old = selected_;
  selected_ = line;
  if (old) {
    old->Select(false, line);
  }
  line->Select(true, old);
  // The handsets show the line in use.
  if (TExternalDevicePluginSystem* handsets = globals_.AudioSystem()->ExternalDevices()) {
    handsets->SelectLine(0, line->LineNumber);
  }
  TNimbaloAPIEventDispatcher::Instance().FireLineChangedEvent();
}

TCall* TPhoneLines::FindCall(int callId, TPhoneLine** line) const {
  for (const auto& l : lines_) {
    if (TCall* call = l->FindCall(callId)) {
      if (line) {
        *line = l.get();
      }
      return call;
    }
  }
  return nullptr;
}

TPhoneLine* TPhoneLines::FindLineByCall(int callId) const {
  for (const auto& l : lines_) {
    if (l->IsCurrentCallId(callId)) {
      return l.get();
    }
  }
  return nullptr;
}

bool TPhoneLines::HasCallOf(const TAccount& account) const {
  for (const auto& line : lines_) {
    for (const auto& call : line->Calls()) {
      if (call->Account == &account || call->FaxAccount == &account) {
        return true;
      }
    }
  }
  return false;
}

TPhoneLine* TPhoneLines::FindFreeLine() const {
  for (const auto& l : lines_) {
    if (!l->CurrentCall) {
      return l.get();
    }
  }
  return nullptr;
}

TPhoneLine* TPhoneLines::TakeRingingLine(bool forUserDial) {
  TPhoneLine* chosen = nullptr;
  auto rank = [](const TCall& call) { return call.Account != nullptr ? 1 : 0; };
  for (const auto& l : lines_) {
    const TCall* call = l->CurrentCall;
    if (!call || call->State != TCallState::Ringing || !call->IsIncoming ||
        l->Calls().size() != 1 || (!forUserDial && call->Account != nullptr)) {
      continue;
    }
    const TCall* best = chosen ? chosen->CurrentCall : nullptr;
    if (!best || rank(*call) < rank(*best) ||
        (rank(*call) == rank(*best) && call->StartTime < best->StartTime)) {
      chosen = l.get();
    }
  }
  if (!chosen) {
    return nullptr;
  }
  const int callId = chosen->CurrentCall->CallId;
  if (Voip().CallReject) {
    Voip().CallReject(callId);
  }
  // Recorded as missed and removed now; the core's later event finds no call any more.
  if (RunHangupHandler) {
    RunHangupHandler(callId, kUserBusyCause);
  }
  return chosen->CurrentCall ? nullptr : chosen;
}

TPhoneLine* TPhoneLines::FindLineToDial() {
  TPhoneLine* line = FindFreeLine();
  return line ? line : TakeRingingLine(true);
}

bool TPhoneLines::SelectedLineBusy() const {
  return selected_ && selected_->CurrentCall && selected_->CurrentCall->State == TCallState::Up;
}

void TPhoneLines::EndAllCalls() {
  const VoipEntries& core = Voip();
  for (const auto& line : lines_) {
    std::vector<int> ids;
    for (const auto& call : line->Calls()) {
      if (call->CallId != VOIP_INVALID_ID) {
        ids.push_back(call->CallId);
      }
    }
    for (const int callId : ids) {
      if (core.CallHangup) {
        core.CallHangup(callId);
      }
      // Recorded and removed as the user's hang-up is.
      if (RunHangupHandler) {
        RunHangupHandler(callId, 200);
      }
    }
  }
}

void TPhoneLines::AddHistoryEntry(THistoryEntry entry) {
  // The session's own record stays bounded however many calls strangers make: the older half
  // goes when it is full (the history store keeps what is shown and written).
  constexpr std::size_t kKept = 1000;
  if (history_.size() >= kKept) {
    history_.erase(history_.begin(), history_.begin() + std::ptrdiff_t(kKept / 2));
  }
  history_.push_back(std::move(entry));
  if (OnHistoryEntry) {
    OnHistoryEntry(history_.back());
  }
}

} // namespace vkx::app

namespace vkx::app {

bool TPhoneLines::AnyLineBusy() const {
  for (const auto& line : lines_) {
    if (const TCall* call = line->CurrentCall) {
      if (call->State == TCallState::EarlyMedia || call->State == TCallState::Up ||
          call->State == TCallState::Fax) {
        return true;
      }
    }
  }
  return false;
}

} // namespace vkx::app
