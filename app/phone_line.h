// TPhoneLine: one line of the main window: its calls with one current call, the state update
// every core call event goes through, selection and hold, and the line's call actions
// (dialling, answering, hanging up, transfers, DTMF, automatic answer and forwarding).
#pragma once

#include "call.h"

#include <QDateTime>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

namespace vkx::app {

class TAccount;
class TGlobalPhoneVariables;
class TPhoneLines;

// The face the line button shows (the skin template the button applies).
enum class TLineFace { Idle, Ringing, Selected, Active, Conference, HoldBlink };

class TPhoneLine {
public:
  TPhoneLine(int lineNumber, TGlobalPhoneVariables& globals, TPhoneLines& lines);
  ~TPhoneLine();
  TPhoneLine(const TPhoneLine&) = delete;
  TPhoneLine& operator=(const TPhoneLine&) = delete;

  // Calls of the line.
  TCall* CreateCall(int callId, bool makeCurrent);
  bool DestroyCall(TCall* call);
  bool DestroyCallById(int callId);
  TCall* FindCall(int callId) const;
  TCall* FindCallByFaxImage(int imageId) const;
  bool IsCurrentCallId(int callId) const;
  // The id of the call that ended last on this line: a transfer's outcome may come after the
  // call has ended (the transferee hung up first).
  int LastEndedCallId() const { return lastEndedCallId_; }
  const std::vector<std::unique_ptr<TCall>>& Calls() const { return calls_; }

  // State, selection and hold.
  TCall* UpdateState(int callId, TCallState newState);
  void Select(bool value, TPhoneLine* otherLine);
  void ToggleHold();
  void UpdateButton();
  void Blink();
  // Once a second with the common phase: a held call on a line that is not selected blinks
  // (when the skin asks for it) between the hold-blink and the idle face.
  void UpdateHoldBlink(bool phase);
  void SetHint(const QString& text) { hint_ = text; }
  QString GetHint() const { return hint_; }
  // The caption the button shows: the text of main_line_caption_b for this line.
  QString Caption() const;

  // Handsets: the selected line tells every handset plug-in its state; lifting the handset on
  // the selected line answers its ringing call or dials.
  void NotifyExternalDevices();
  void HookChanged(bool onHook);

  // Line call actions.
  // A fax dials `faxFile`: the core loads it into a fax image first (the call waits in
  // PrepareImage until the image-loaded event dials it).
  void DialOrAnswer(TAccount* account, bool asFax, const QString& faxFile = {});
  void AcceptCall(TCall* call = nullptr);
  void Hangup();
  void Transfer(bool accept, const QString& name, const QString& uri);
  void AskTransferRequest(const QString& name, const QString& uri);
  void SendDTMF(int digit, bool updateNumber, bool send);
  bool CheckAutoAnswer();
  void CheckCallForwarding();
  void OpenUrlForCall();

  const int LineNumber;
  TGlobalPhoneVariables& Globals;
  bool ServerAutoAnswerPending = false;
  TCall* CurrentCall = nullptr;
  bool OutputMuted = false;
  bool InputMuted = false;
  QString StatusText;
  // When the shown status text was set (it is cleared 10 seconds later).
  QDateTime StatusTime;
  int ReleaseCause = 0;
  bool Selected = false;
  bool BlinkPhase = false;
  TLineFace Face = TLineFace::Idle;
  // The number box of the main window (typed DTMF symbols without a call land here).
  QString NumberText;

  std::function<void(TPhoneLine&)> OnClick;
  std::function<void(TPhoneLine&)> OnChange;
  // A dial was accepted: the number shown for dialling is cleared with the number to dial.
  std::function<void(TPhoneLine&)> OnNumberCleared;

private:
  int lastEndedCallId_ = -1;
  // The caption worked out last and the language text it came from: the refresh asks for it
  // twice a second, and the text changes only with the language.
  mutable QString caption_text_;
  mutable QString caption_;
  QString LineText() const { return QString::number(LineNumber + 1); }
  void Log3(const QString& text) const;
  // A dial that placed no call says why, where the user sees it.
  void LogRefusedDial(const QString& target, const QString& why) const;
  void LogLineEvent(const char* what) const;
  bool HoldCore(TCall& call, bool hold);
  // Asks the core for the public port through STUN before dialling; true when the dial waits
  // for the answer.
  bool ResolvePortFirst(TCall& call, TAccount& account);
  // Starts loading a fax file into a core fax image for a new current call (PrepareImage);
  // false, with the reason as the status text, when the core refuses or faxes are off.
  bool PrepareFaxCall(TAccount* account, const QString& faxFile);

  TPhoneLines& lines_;
  std::vector<std::unique_ptr<TCall>> calls_;
  QString hint_;
};

} // namespace vkx::app
