// TCall: the program's record of one call on one phone line: the core's call id, the state as
// the program sees it, the remote party, the account, the times, the DTMF digits still to be
// sent, the fax values and the recording of the call into a WAV file.
#pragma once

#include <QDateTime>
#include <QString>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>

namespace vkx::app {

class TGlobalPhoneVariables;
class TAccount;

enum class TCallState : std::uint8_t {
  Down = 0,
  ResolvingPort = 1,
  Ringing = 2,
  EarlyMedia = 3,
  Up = 4,
  WaitForAnswer = 5,
  Dialing = 6,
  Fax = 7,
  PrepareImage = 8,
};

// Makes a value from the network usable as one part of a file name: path separators, control
// characters and drive colons become '_', and a value made only of dots becomes '_'.
QString SafePathValue(const QString& value);

// A call's running time as the windows show it: "hh:mm:ss", a negative span as zero.
QString DurationText(qint64 seconds);

class TCall {
public:
  TCall(TGlobalPhoneVariables& globals, int callId, int lineId);
  ~TCall();
  TCall(const TCall&) = delete;
  TCall& operator=(const TCall&) = delete;

  void SetState(TCallState newState);
  void StartRecording();
  void StopRecording();
  QString ExpandRecordingPath(bool final) const;
  // `path` when nothing is there yet, else the first free "name-N.ext" beside it; empty when
  // none is free.
  static QString FreeRecordingName(const QString& path);

  QString GetCallerIdText() const;
  bool IsInConference() const;
  int GetTech() const;
  void SetOnHold(bool value);
  QString GetHoldTimeText() const;
  bool IsHeldOverMinute() const;
  bool WillAutoAnswer(bool serverAutoAnswerPending) const;
  // The account's name, empty without an account.
  QString AccountName() const;
  // The text key that names the current state to the user.
  const char* StateTextKey() const;

  // Time source (tests set a fixed clock).
  static QDateTime Now();
  static void SetClockForTests(std::function<QDateTime()> clock);

  TGlobalPhoneVariables& Globals;
  TCallState State = TCallState::Down;
  int LineId;
  bool IsIncoming = true;
  int ServerAutoAnswerDelay = -1;
  QDateTime StartTime;
  QDateTime HoldChangeTime;
  qint64 SetupDurationMs = 0;
  qint64 TalkDurationMs = 0;
  QString RecordingWorkName;
  bool Recording = false;
  int RecordingPart = 0;
  bool IsFax = false;
  QString FaxFileName;
  int FaxPage = 0;
  int FaxImageId = -1;
  TAccount* FaxAccount = nullptr;
  bool OnHold = false;
  // Muted in the local conference: the call neither feeds the mix nor hears it.
  bool ConferenceMuted = false;
  bool RemoteHold = false;
  QString CallerIdName;
  QString CallerIdNumber;
  QString RemoteAddress;
  QString Dnid;
  bool Forwarded = false;
  int Format = -1;
  TAccount* Account = nullptr;
  std::unique_ptr<TAccount> AdHocAccount;
  int CallId;
  bool NoRingback = false;
  std::deque<int> DtmfQueue;
  int PendingPortResolutions = 0;
};

} // namespace vkx::app
