/*
 * Follows one phone call through its states and derives its times, recordings and display texts
 * from them. SetState is the hub: it stamps the start, works out setup and talk durations, and
 * starts or stops the recording. A recording is first written to a work file below the data
 * folder; StopRecording closes it, asks ExpandRecordingPath for the final place and moves it
 * there. Times come from Now(), whose clock is shared by all calls. Functions of the core are
 * reached through Voip() and checked for null before use.
 */
#include "call.h"

#include "account_system.h"
#include "app_globals.h"
#include "automation_events.h"
#include "core_binding.h"
#include "language_system.h"
#include "log_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace vkx::app {

namespace {

// Built on first use and empty until SetClockForTests fills it; while it is empty, Now() takes the
// system time.
std::function<QDateTime()>& Clock() {
  static std::function<QDateTime()> clock;
  return clock;
}

QString Id(int callId) {
  return QString::number(callId);
}

QString WithSlash(QString folder) {
  if (!folder.endsWith('/')) {
    folder += '/';
  }
  return folder;
}

} // namespace

QString SafePathValue(const QString& value) {
  // The result is as long as the input: "a/b:c" becomes "a_b_c", ".." becomes "__", and an empty
  // value stays empty.
  QString out;
  out.reserve(value.size());
  for (const QChar c : value) {
    if (c == '/' || c == '\\' || c == ':' || c.unicode() < 0x20 || c.unicode() == 0x7f) {
      out += '_';
    } else {
      out += c;
    }
  }
  // "." and ".." (and longer runs of dots) would name a folder, not a file part.
  bool onlyDots = !out.isEmpty();
  for (const QChar c : out) {
    onlyDots = onlyDots && c == '.';
  }
  return onlyDots ? QString(out.size(), '_') : out;
}

QDateTime TCall::Now() {
  return Clock() ? Clock()() : QDateTime::currentDateTime();
}

void TCall::SetClockForTests(std::function<QDateTime()> clock) {
  Clock() = std::move(clock);
}

TCall::TCall(TGlobalPhoneVariables& globals, int callId, int lineId)
    : Globals(globals), LineId(lineId), CallId(callId) {
  Log(Globals.Log(), "Call - " + Id(CallId) + " : created LineID = " + QString::number(LineId), 3);
}

TCall::~TCall() {
  const VoipEntries& core = Voip();
  // A call can end without a fax image or a user of its own in the core, so both ids are compared
  // with VOIP_INVALID_ID before anything is released.
  if (FaxImageId != VOIP_INVALID_ID && core.FaxImageStop) {
    core.FaxImageStop(FaxImageId);
  }
  if (AdHocAccount) {
    Log(Globals.Log(),
        "Call - " + Id(CallId) +
            " : removing cutom user = " + QString::number(AdHocAccount->UserId),
        3);
    if (AdHocAccount->UserId != VOIP_INVALID_ID && core.RemoveUser) {
      core.RemoveUser(AdHocAccount->UserId);
    }
  }
  Log(Globals.Log(), "Call - " + Id(CallId) + " : destroyed", 3);
}

void TCall::SetState(TCallState newState) {
  const TCallState old = State;
  State = newState;
  Log(Globals.Log(),
      "Call - " + Id(CallId) +
          " : change state old state = " + QString::number(static_cast<int>(old)) +
          ";new state = " + QString::number(static_cast<int>(newState)),
      3);
  const QDateTime now = Now();
  switch (newState) {
  case TCallState::Down:
    // Ringing at 0 s, Up at 5 s and Down at 65 s give a setup of 5000 ms and a talk time of 65000
    // - 5000 = 60000 ms. A call that ends from another state gets no talk time; all the time since
    // StartTime counts as setup.
    if (old == TCallState::Up || old == TCallState::Fax) {
      TalkDurationMs = StartTime.msecsTo(now) - SetupDurationMs;
    } else {
      SetupDurationMs = StartTime.isValid() ? StartTime.msecsTo(now) : 0;
    }
    if (Recording) {
      StopRecording();
    }
    break;
  case TCallState::Ringing:
    StartTime = now;
    IsIncoming = true;
    break;
  case TCallState::Up:
    if (Globals.RecordCalls && !Recording) {
      StartRecording();
    }
    SetupDurationMs = StartTime.isValid() ? StartTime.msecsTo(now) : 0;
    if (Account && Account->AssocTransferPending) {
      // The associated phone took the call: hand it on to the number that was asked for.
      Account->AssocTransferPending = false;
      // The copy has to outlive the core call, which gets a bare pointer, and is made before the
      // number is cleared. Flag and number are reset first, so a later change to Up does not
      // transfer again.
      const QByteArray target = Account->AssocTransferTarget.toUtf8();
      Account->AssocTransferTarget.clear();
      const VoipEntries& core = Voip();
      if (core.CallTransfer) {
        core.CallTransfer(CallId, target.constData());
      }
    }
    break;
  case TCallState::Dialing:
  case TCallState::PrepareImage:
    // Each of these states restarts the clock, so a call that goes from PrepareImage to Dialing is
    // timed from Dialing.
    StartTime = now;
    IsIncoming = false;
    break;
  case TCallState::Fax:
    SetupDurationMs = StartTime.isValid() ? StartTime.msecsTo(now) : 0;
    break;
  default:
    break;
  }
}

void TCall::StartRecording() {
  // Failed attempts count too. All recordings of a call share its StartTime, so the part number
  // keeps their names apart: a call from 14:07:09 gives 14-07-09_part1.wav, then
  // 14-07-09_part2.wav.
  ++RecordingPart;
  const QString day = StartTime.toString(QStringLiteral("yyyy-MM-dd"));
  const QString user = SafePathValue(Globals.WindowsUserName);
  TUserEnv::ForceDirectories(WithSlash(Globals.DataFolder) + user + "/" + day);
  RecordingWorkName = user + "/" + day + "/" + StartTime.toString(QStringLiteral("hh-mm-ss")) +
                      "_part" + QString::number(RecordingPart) + ".wav";
  const QString full = WithSlash(Globals.DataFolder) + RecordingWorkName;
  const VoipEntries& core = Voip();
  bool ok = false;
  if (core.CallOpenRecording && core.CallStartRecording &&
      core.CallOpenRecording(CallId, QFile::encodeName(full).constData(), Globals.RecordMethod) ==
          VOIP_OK) {
    ok = core.CallStartRecording(CallId) == VOIP_OK;
  }
  if (ok) {
    // Set only on success, so StopRecording leaves a failed attempt alone.
    Recording = true;
    TNimbaloAPIEventDispatcher::Instance().FireRecordingStartedEvent(LineId, full);
    return;
  }
  TNimbaloAPIEventDispatcher::Instance().FireRecordingFailedEvent(LineId, full);
  TLanguageSystem* lang = Globals.LanguageSystem();
  QString message = lang->GetText("error_msg_cannot_record_call");
  ReplaceTextParam(1, QString::number(LineId + 1), message);
  Log(Globals.Log(), lang->GetText("error") + " : " + message, 0);
}

void TCall::StopRecording() {
  if (!Recording) {
    return;
  }
  Recording = false;
  const VoipEntries& core = Voip();
  // Stopping and closing come before the move, so that the file is finished when it gets its final
  // name.
  if (core.CallStopRecording) {
    core.CallStopRecording(CallId);
  }
  if (core.CallCloseRecording) {
    core.CallCloseRecording(CallId);
  }
  // Passing true also creates the target folder, which the rename below needs.
  const QString final = ExpandRecordingPath(true);
  const QString work = WithSlash(Globals.DataFolder) + RecordingWorkName;
  TNimbaloAPIEventDispatcher& events = TNimbaloAPIEventDispatcher::Instance();
  if (final == work) {
    // Already under its final name: nothing to move.
    events.FireRecordingFinishedEvent(LineId, final);
    return;
  }
  // A recording already at that name (a template such as "$(CALLERIDNUMBER).wav" gives the
  // same name to every call from one caller) is kept: the new one gets a numbered name.
  const QString target = FreeRecordingName(final);
  if (!target.isEmpty() && QFile::rename(work, target)) {
    // The client hears where the file really is.
    events.FireRecordingFinishedEvent(LineId, target);
  } else {
    events.FireRecordingFailedEvent(LineId, final);
    TLanguageSystem* lang = Globals.LanguageSystem();
    QString message = lang->GetText("error_msg_cannot_move_call_file");
    ReplaceTextParam(1, final, message);
    Log(Globals.Log(), lang->GetText("error") + " : " + message, 0);
  }
}

QString TCall::FreeRecordingName(const QString& path) {
  if (!QFileInfo::exists(path)) {
    return path;
  }
  const QFileInfo info(path);
  // Only the last suffix is split off, so "a.b.wav" is tried as "a.b-1.wav", then "a.b-2.wav". If
  // all 99999 names are taken, the empty result makes StopRecording report a failure.
  const QString stem = info.path() + "/" + info.completeBaseName();
  const QString suffix = info.suffix().isEmpty() ? QString() : "." + info.suffix();
  for (int n = 1; n < 100000; ++n) {
    const QString candidate = stem + "-" + QString::number(n) + suffix;
    if (!QFileInfo::exists(candidate)) {
      return candidate;
    }
  }
  return QString();
}

namespace {
// Recordings without a chosen folder go into the program's folder; an installed program cannot
// write there (its folder belongs to root), so they go below the user's data folder instead.
QString DefaultRecordingFolder(const TGlobalPhoneVariables& globals) {
  // Only a folder that is there and refuses writes is passed over.
  if (globals.DataFolder.isEmpty() ||
      access(QFile::encodeName(globals.ExeFolder).constData(), W_OK) == 0 || errno == ENOENT) {
    // The conditions are tried in order, so errno is read only when access() has just failed.
    // Without a data folder there is nowhere else to go, whatever the rights are.
    return globals.ExeFolder;
  }
  return WithSlash(globals.DataFolder) + QStringLiteral("recordings/");
}
} // namespace

QString TCall::ExpandRecordingPath(bool final) const {
  const QString recordPath = Globals.RecordPath;
  // The text after the last / or : decides: with a dot in it the path is a file template,
  // otherwise a folder. "/rec/$(DD).wav" is a template, "/my.rec/calls" a folder, and "/rec.d/" a
  // folder only because of its closing slash.
  const int lastSep = std::max(recordPath.lastIndexOf('/'), recordPath.lastIndexOf(':'));
  const bool isTemplate = recordPath.mid(lastSep + 1).contains('.');
  if (isTemplate) {
    // Values that come from the caller or the account are single file-name parts: they never
    // add folders, climb out of the chosen folder or carry control characters.
    QString path = recordPath;
    const std::pair<const char*, QString> macros[] = {
        {"$(COMPUTERUSER)", SafePathValue(Globals.WindowsUserName)},
        {"$(CALLERIDNAME)", SafePathValue(CallerIdName)},
        {"$(CALLERIDNUMBER)", SafePathValue(CallerIdNumber)},
        {"$(ACCOUNTNAME)", SafePathValue(AccountName())},
        {"$(YYYY)", StartTime.toString(QStringLiteral("yyyy"))},
        {"$(MM)", StartTime.toString(QStringLiteral("MM"))},
        {"$(DD)", StartTime.toString(QStringLiteral("dd"))},
        {"$(HH)", StartTime.toString(QStringLiteral("hh"))},
        {"$(NN)", StartTime.toString(QStringLiteral("mm"))},
        {"$(SS)", StartTime.toString(QStringLiteral("ss"))},
        {"$(PART)", QString::number(RecordingPart)},
    };
    // Every occurrence is replaced, and case counts: $(MM) is the month, $(NN) the minute. An
    // unknown macro stays in the name.
    for (const auto& [macro, value] : macros) {
      path.replace(QLatin1String(macro), value, Qt::CaseSensitive);
    }
    if (final) {
      QDir().mkpath(QFileInfo(path).path());
    }
    return path;
  }
  QString base = recordPath.trimmed().isEmpty() ? DefaultRecordingFolder(Globals) : recordPath;
  base = WithSlash(base);
  if (final) {
    // Has to match the user and day that StartRecording put into RecordingWorkName, because that
    // name is appended below and needs its folder to exist.
    QDir().mkpath(base + SafePathValue(Globals.WindowsUserName) + "/" +
                  StartTime.toString(QStringLiteral("yyyy-MM-dd")) + "/");
  }
  return base + RecordingWorkName;
}

QString TCall::GetCallerIdText() const {
  // A number equal to the name is shown once: name 100 and number 100 give just 100.
  if (!CallerIdNumber.isEmpty() && CallerIdNumber != CallerIdName) {
    return CallerIdName + "<" + CallerIdNumber + ">";
  }
  return CallerIdName;
}

bool TCall::IsInConference() const {
  const VoipEntries& core = Voip();
  // Zero and negative answers from the core both count as not in the conference.
  return core.ConferenceHasCall && Globals.ConferenceId != VOIP_INVALID_ID &&
         core.ConferenceHasCall(CallId, Globals.ConferenceId) > 0;
}

int TCall::GetTech() const {
  if (Account) {
    return Account->Tech;
  }
  // Without an account the remote address decides: an empty one means IAX2, any other SIP.
  return RemoteAddress.isEmpty() ? kTechIax2 : kTechSip;
}

void TCall::SetOnHold(bool value) {
  // Setting the same value again keeps HoldChangeTime, so the hold time shown goes on counting.
  if (value != OnHold) {
    OnHold = value;
    HoldChangeTime = Now();
  }
}

QString DurationText(qint64 seconds) {
  // 3725 gives 01:02:05 and a negative value 00:00:00. The width of 2 is a minimum, so 360000
  // gives 100:00:00.
  seconds = std::max<qint64>(0, seconds);
  return QStringLiteral("%1:%2:%3")
      .arg(seconds / 3600, 2, 10, QLatin1Char('0'))
      .arg(seconds / 60 % 60, 2, 10, QLatin1Char('0'))
      .arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

QString TCall::GetHoldTimeText() const {
  if (!OnHold) {
    return {};
  }
  const qint64 secs = HoldChangeTime.secsTo(Now());
  return QStringLiteral("%1:%2:%3")
      .arg(secs / 3600, 2, 10, QChar('0'))
      .arg(secs / 60 % 60, 2, 10, QChar('0'))
      .arg(secs % 60, 2, 10, QChar('0'));
}

bool TCall::IsHeldOverMinute() const {
  // Counts from the last change of hold in either direction, without looking at OnHold; exactly
  // 60000 ms is not yet over.
  return HoldChangeTime.isValid() && HoldChangeTime.msecsTo(Now()) > 60 * 1000;
}

// Two ways lead to true: the AutoAnswer setting, which needs ForwardType 2 and an account, or a
// pending server request, which a delay of -1 blocks.
bool TCall::WillAutoAnswer(bool serverAutoAnswerPending) const {
  // A call that came for none of the accounts (a stranger's, straight to our address) is never
  // answered by itself: it rings.
  return (Globals.AutoAnswer && Globals.ForwardType == 2 && Account) ||
         (Globals.AcceptServerAutoAnswer && serverAutoAnswerPending && ServerAutoAnswerDelay != -1);
}

QString TCall::AccountName() const {
  return Account ? Account->Name : QString();
}

const char* TCall::StateTextKey() const {
  switch (State) {
  case TCallState::Down:
    return "call_info_state_down";
  case TCallState::ResolvingPort:
    return "call_info_state_resolving_port";
  case TCallState::Ringing:
    return "call_info_state_ringing";
  case TCallState::EarlyMedia:
    return "call_info_state_active";
  case TCallState::Up:
    // Our own hold is tested first, so with both holds in force the text names ours.
    return OnHold       ? "call_info_state_hold"
           : RemoteHold ? "call_info_state_remote_hold"
                        : "call_info_state_up";
  case TCallState::WaitForAnswer:
    return "call_info_state_waitforanswer";
  case TCallState::Dialing:
    return "call_info_state_dialing";
  case TCallState::Fax:
    return IsIncoming ? "call_info_state_incoming_fax" : "call_info_state_outgoing_fax";
  case TCallState::PrepareImage:
    return "call_info_state_prpapre_image";
  }
  return "call_info_state_down";
}

} // namespace vkx::app
