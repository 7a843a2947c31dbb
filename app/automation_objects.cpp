/*
 * Carries out what automation clients ask of three kinds of object: the program itself, an account
 * and the one playback. Call and Set check text lengths, Call and Get first apply waiting account
 * changes, and each passes the request to a handler that compares member names and answers a
 * TAutomationReply. Accounts are addressed by ids tied to their serials, so the id of a deleted
 * account finds nothing. Account writes that affect the connection are collected and applied
 * together after a quiet interval, or earlier when a request depends on them. Handlers index the
 * argument list directly, so the caller must supply every argument a member reads.
 */
#include "automation_objects.h"

#include "forms/conference_form.h"

#include "account_system.h"
#include "app_globals.h"
#include "audio_system.h"
#include "codec_system.h"
#include "command_actions.h"
#include "config_file.h"
#include "core_binding.h"
#include "forms/main_window_view.h"
#include "log_service.h"
#include "main_form.h"
#include "phone_lines.h"

#include <QDBusObjectPath>
#include <QRegularExpression>
#include <algorithm>
#include <cmath>
#include <set>
#include <utility>

namespace vkx::app {

namespace {

constexpr const char* kVersion = "2.39";
constexpr int kMaxLines = 3; // what the configuration reader accepts
// The accounts a client may bring the program to: far more than a person keeps, few enough
// that a looping client cannot grow the account list, the account box and the configuration
// without end.
constexpr int kMaxAccounts = 100;
// The forwarding dialog's delays; 0 forwards at once.
constexpr int kMaxForwardSeconds = 600;
// A playback's gain in percent of the file's level: up to ten times louder.
constexpr int kMaxPlaybackGain = 1000;

// The longest text each member takes: a number or extension a SIP request line carries, a
// name as the new-account prompt takes it, a host name (253 characters) with a port, a header
// as a registrar keeps it, a file system path. Longer texts are refused before they reach the
// core, the call history or the configuration.
constexpr int kMaxNumber = 256;
constexpr int kMaxName = 100;
// A name of 253 characters, a colon and a port of five digits come to 259, which fits.
constexpr int kMaxHost = 261;
constexpr int kMaxCredential = 256;
constexpr int kMaxHeaderName = 64;
constexpr int kMaxHeaderValue = 1024;
constexpr int kMaxPath = 4096;
constexpr int kMaxDevice = 256;

// One row bounds one text, so a member with two texts, such as Dial, has two rows.
struct TTextBound {
  TObjectKind Kind;
  const char* Member; // a method or property
  int Argument;       // the text's place among the arguments (0 for a property's value)
  int Max;
  const char* What;
};
// A member without a row here is not bounded at all, so a new method or property that takes text
// needs its own row. The names must match those the handlers compare, letter for letter.
constexpr TTextBound kTextBounds[] = {
    {TObjectKind::Api, "Dial", 0, kMaxNumber, "number"},
    {TObjectKind::Api, "Dial", 1, kMaxName, "account name"},
    {TObjectKind::Api, "Transfer", 0, kMaxNumber, "number"},
    {TObjectKind::Api, "EnableForwarding", 0, kMaxNumber, "number"},
    {TObjectKind::Api, "AccountNew", 0, kMaxName, "account name"},
    {TObjectKind::Api, "AccountDelete", 0, kMaxName, "account name"},
    {TObjectKind::Api, "Account", 0, kMaxName, "account name"},
    {TObjectKind::Api, "PlaybackNew", 0, kMaxPath, "file name"},
    {TObjectKind::Api, "RecordPath", 0, kMaxPath, "path"},
    {TObjectKind::Api, "InputDevName", 0, kMaxDevice, "device name"},
    {TObjectKind::Api, "OutputDevName", 0, kMaxDevice, "device name"},
    {TObjectKind::Api, "RingDevName", 0, kMaxDevice, "device name"},
    {TObjectKind::Api, "DefaultAccountName", 0, kMaxName, "account name"},
    {TObjectKind::Api, "SelectedAccount", 0, kMaxName, "account name"},
    {TObjectKind::Account, "Host", 0, kMaxHost, "host"},
    {TObjectKind::Account, "OutboundProxy", 0, kMaxHost, "host"},
    {TObjectKind::Account, "Context", 0, kMaxHost, "domain"},
    {TObjectKind::Account, "Domain", 0, kMaxHost, "domain"},
    {TObjectKind::Account, "STUNHost", 0, kMaxHost, "host"},
    {TObjectKind::Account, "Username", 0, kMaxCredential, "user name"},
    {TObjectKind::Account, "AuthenticationUsername", 0, kMaxCredential, "user name"},
    {TObjectKind::Account, "Password", 0, kMaxCredential, "password"},
    {TObjectKind::Account, "CallerID", 0, kMaxCredential, "caller id"},
    {TObjectKind::Account, "CallerNumber", 0, kMaxNumber, "number"},
    {TObjectKind::Account, "VoiceMailCheckExtension", 0, kMaxNumber, "extension"},
    {TObjectKind::Account, "DNDEnableExtension", 0, kMaxNumber, "extension"},
    {TObjectKind::Account, "DNDDisableExtension", 0, kMaxNumber, "extension"},
    {TObjectKind::Account, "AddCustomHeaderProperty", 0, kMaxHeaderName, "header name"},
    {TObjectKind::Account, "AddCustomHeaderProperty", 1, kMaxHeaderValue, "header value"},
    {TObjectKind::Account, "ClearCustomHeaderProperty", 0, kMaxHeaderName, "header name"},
};

// InvalidArgs for the first text of `arguments` that is longer than its member takes.
TAutomationReply CheckTextBounds(TObjectKind kind, const QString& member,
                                 const QVariantList& arguments) {
  // The search goes on after a matching row, because the same member may have another row for its
  // next argument. A row whose argument was not supplied is skipped before the list is indexed.
  for (const TTextBound& bound : kTextBounds) {
    if (bound.Kind != kind || member != QLatin1String(bound.Member) ||
        bound.Argument >= arguments.size()) {
      continue;
    }
    // The size counts UTF-16 units, so a character outside the basic plane counts twice, and the
    // UTF-8 form given to the core can be longer. A number of exactly 256 units passes and one of
    // 257 is refused.
    if (arguments[bound.Argument].toString().size() > bound.Max) {
      return TAutomationReply::Error(kErrorInvalidArgs,
                                     QStringLiteral("%1: the %2 is longer than %3 characters")
                                         .arg(member, QLatin1String(bound.What))
                                         .arg(bound.Max));
    }
  }
  return {};
}

// The wrapper makes the value travel over D-Bus as an object path and not as a plain string.
QVariant Path(const QString& path) {
  return QVariant::fromValue(QDBusObjectPath(path));
}
QString PlaybackPath(int id) {
  return QStringLiteral("%1/Playbacks/%2").arg(QLatin1String(kAutomationPath)).arg(id);
}
// The reference to no object.
QVariant NoObject() {
  // D-Bus has no empty object path, so the root path stands for a missing object.
  return Path(QStringLiteral("/"));
}

// A default reply counts as success without a value; CheckTextBounds answers the same when nothing
// is too long.
TAutomationReply Done() {
  return {};
}

// For a well-formed request that could not be carried out. A bad argument gets kErrorInvalidArgs
// instead, so a client can tell the two apart.
TAutomationReply Refused(const QString& what) {
  return TAutomationReply::Error(kErrorFailed, what);
}

// Keeps the order of the codec system and translates each id, so that a client can pass what it
// read here back to EnableCodec.
QList<int> CodecList(const TCodecSystem& codecs) {
  QList<int> out;
  for (const QVariant& id : codecs.GetCodecList()) {
    out << TAutomationObjects::AutomationCodecId(id.toInt());
  }
  return out;
}

// A header name must be a token; a value must not break the header into two lines.
bool IsToken(const QString& name) {
  // Built once and kept for later calls. The plus sign refuses an empty name, and a colon or a
  // space is outside the set.
  static const QRegularExpression token(QStringLiteral("^[A-Za-z0-9!#$%&'*+.^_`|~-]+$"));
  return token.match(name).hasMatch();
}

} // namespace

// Only the telephone-event entry has two numbers; every other id passes through unchanged.
// AutomationCodecId turns the result back for replies.
int TAutomationObjects::CodecSystemId(int automationCodec) {
  return automationCodec == kAutomationTelEvent ? kTelephoneEventCodec : automationCodec;
}

int TAutomationObjects::AutomationCodecId(int codecSystemId) {
  return codecSystemId == kTelephoneEventCodec ? kAutomationTelEvent : codecSystemId;
}

// The timer is a member, so it is destroyed together with this object and its lambda cannot run on
// a dead one.
TAutomationObjects::TAutomationObjects(TNimbaloMainF& form) : form_(form) {
  burst_end_.setSingleShot(true);
  burst_end_.setInterval(kBurstQuietMs);
  QObject::connect(&burst_end_, &QTimer::timeout, [this] { ApplyPendingReactivations(); });
}

TAutomationObjects::~TAutomationObjects() = default;

// Goes from the id to the serial and from there to the account, and answers null when either step
// fails. The pointer belongs to the account system and is good only until the account list
// changes, so look it up again for each request instead of keeping it.
TAccount* TAutomationObjects::AccountOf(int id) const {
  NumberAccounts();
  const auto it = account_objects_.find(id);
  if (it == account_objects_.end() || !form_.Globals()) {
    return nullptr;
  }
  // The object refers to the account without owning it: the account must still be in the list.
  for (const auto& account : form_.Globals()->AccountSystem()->Accounts()) {
    if (account->Serial == it->second) {
      return account.get();
    }
  }
  return nullptr;
}

// The two maps mirror each other, id to serial and serial to id, and an entry must leave both at
// once. The reverse entry goes first because its key is read through the iterator that the next
// erase invalidates; that erase returns the iterator to go on with.
void TAutomationObjects::ForgetDeletedAccounts() const {
  if (!form_.Globals()) {
    return;
  }
  std::set<std::uint64_t> alive;
  for (const auto& account : form_.Globals()->AccountSystem()->Accounts()) {
    alive.insert(account->Serial);
  }
  for (auto it = account_objects_.begin(); it != account_objects_.end();) {
    if (alive.count(it->second) == 0) {
      object_of_account_.erase(it->second);
      it = account_objects_.erase(it);
    } else {
      ++it;
    }
  }
}

// Gives an id to every account that has none and leaves existing ids alone, so a path a client
// holds stays valid when other accounts come and go. Ids come from a rising counter: with 1 to 3
// given out and 2 deleted, the next account becomes 4 and not 2.
void TAutomationObjects::NumberAccounts() const {
  if (!form_.Globals()) {
    return;
  }
  ForgetDeletedAccounts();
  for (const auto& account : form_.Globals()->AccountSystem()->Accounts()) {
    if (!object_of_account_.contains(account->Serial)) {
      const int id = next_account_++;
      account_objects_[id] = account->Serial;
      object_of_account_[account->Serial] = id;
    }
  }
}

// Answers 0 for an account that is not in the account system's list, so an account has to be added
// before its path is asked for.
int TAutomationObjects::AccountObject(const TAccount& account) const {
  NumberAccounts();
  const auto it = object_of_account_.find(account.Serial);
  return it != object_of_account_.end() ? it->second : 0;
}

QString TAutomationObjects::AccountPath(const TAccount& account) {
  return QStringLiteral("%1/Accounts/%2")
      .arg(QLatin1String(kAutomationPath))
      .arg(AccountObject(account));
}

bool TAutomationObjects::Exists(TObjectKind kind, int id) const {
  switch (kind) {
  case TObjectKind::Api:
    return form_.Globals() != nullptr;
  case TObjectKind::Account:
    return AccountOf(id) != nullptr;
  case TObjectKind::Playback:
    // The id must be the latest one: after a release and a new load, the path of the earlier
    // playback no longer exists.
    return form_.Globals() && form_.Globals()->AudioSystem()->AutomationPlayback() &&
           id == playback_id_;
  }
  return false;
}

// Lists the ids of the existing objects of one kind; asking for the accounts also numbers those
// that had no id yet. The program object has no siblings, so its kind gives an empty list.
QList<int> TAutomationObjects::Children(TObjectKind kind) {
  QList<int> ids;
  if (!form_.Globals()) {
    return ids;
  }
  if (kind == TObjectKind::Account) {
    for (const auto& account : form_.Globals()->AccountSystem()->Accounts()) {
      ids << AccountObject(*account);
    }
    // The account list may be in another order than the ids, so the result is sorted to list
    // objects by rising id.
    std::sort(ids.begin(), ids.end());
  } else if (kind == TObjectKind::Playback && Exists(kind, playback_id_)) {
    ids << playback_id_;
  }
  return ids;
}

// Stores the serial and not the pointer, so an account deleted in the meantime is simply not found
// later. The set holds each serial once, however many properties were written, and starting the
// running timer again counts the quiet interval from the latest write.
void TAutomationObjects::ReactivateLater(const TAccount& account) {
  pending_reactivation_.insert(account.Serial);
  burst_end_.start();
}

void TAutomationObjects::ApplyPendingReactivations() {
  // When a request gets here before the timer does, the timer has nothing left to do and is
  // stopped.
  burst_end_.stop();
  if (pending_reactivation_.empty() || !form_.Globals()) {
    pending_reactivation_.clear();
    return;
  }
  // The waiting set is emptied before any account is touched. A write that arrives while an
  // account is being reactivated therefore starts a new round and does not alter the set being
  // read.
  const std::set<std::uint64_t> pending = std::exchange(pending_reactivation_, {});
  TAccountSystem& accounts = *form_.Globals()->AccountSystem();
  for (const auto& account : accounts.Accounts()) {
    if (!pending.count(account->Serial)) {
      continue;
    }
    // An account still being filled in (no server or user yet) cannot have a connection; that
    // is no failure.
    const bool complete = !account->UserName.isEmpty() &&
                          !(account->Tech == kTechSip ? account->Context : account->Host).isEmpty();
    // An incomplete account is handed over too; the flag only decides whether a failure is logged.
    // For SIP the server is the Context field, so a SIP account with a user and a Host but no
    // Context fails without a log line.
    if (!accounts.ReactivateAccount(*account, true) && complete) {
      Log(form_.Globals()->Log(),
          "Automation : the account " + account->Name + " could not be activated", 0);
    }
  }
}

TAutomationReply TAutomationObjects::Call(TObjectKind kind, int id, const QString& member,
                                          const QVariantList& arguments) {
  // The length check comes before anything else, so a refused call does not even set off the
  // waiting reactivations.
  if (TAutomationReply tooLong = CheckTextBounds(kind, member, arguments); tooLong.Failed()) {
    return tooLong;
  }
  // Whatever a client asks after a burst of puts sees the accounts as the puts left them.
  ApplyPendingReactivations();
  switch (kind) {
  case TObjectKind::Api:
    return CallApi(member, arguments);
  case TObjectKind::Account:
    // Looked up after the reactivations ran, so the pointer comes from the list as it stands now.
    if (TAccount* account = AccountOf(id)) {
      return CallAccount(*account, member, arguments);
    }
    break;
  case TObjectKind::Playback:
    return CallPlayback(member, arguments);
  }
  return TAutomationReply::Error(kErrorNoObject, QStringLiteral("The account was deleted"));
}

TAutomationReply TAutomationObjects::Get(TObjectKind kind, int id, const QString& property) {
  // Reading also settles the waiting changes, so that a value such as Registered is read after the
  // connection was recreated and not before.
  ApplyPendingReactivations();
  if (kind == TObjectKind::Api) {
    return GetApi(property);
  }
  // A playback has no properties: its kind yields no account here and ends in the no-object error.
  if (TAccount* account = kind == TObjectKind::Account ? AccountOf(id) : nullptr) {
    return GetAccount(*account, property);
  }
  return TAutomationReply::Error(kErrorNoObject, QStringLiteral("The object was deleted"));
}

TAutomationReply TAutomationObjects::Set(TObjectKind kind, int id, const QString& property,
                                         const QVariant& value) {
  if (TAutomationReply tooLong = CheckTextBounds(kind, property, {value}); tooLong.Failed()) {
    return tooLong;
  }
  // Writes to the program settle waiting account changes first. Writes to an account do not, as
  // that would recreate the connection between two writes of the same burst; SetAccount does it
  // for the few properties that need it.
  if (kind == TObjectKind::Api) {
    ApplyPendingReactivations();
    return SetApi(property, value);
  }
  if (TAccount* account = kind == TObjectKind::Account ? AccountOf(id) : nullptr) {
    return SetAccount(*account, property, value);
  }
  return TAutomationReply::Error(kErrorNoObject, QStringLiteral("The object was deleted"));
}

// ---------------------------------------------------------------------------------------------
// nimbalo.INimbaloAPI

TAutomationReply TAutomationObjects::CallApi(const QString& m, const QVariantList& a) {
  // The globals are used without a test, so requests may come only while Exists answers true for
  // the program object. The lines may still be absent, and each use below allows for that.
  TGlobalPhoneVariables& g = *form_.Globals();
  TAccountSystem& accounts = *g.AccountSystem();
  TPhoneLines* lines = form_.Lines();
  const VoipEntries& core = Voip();
  TPhoneLine* selected = lines ? lines->SelectedLine() : nullptr;
  auto line = [lines](const QVariant& number) {
    return lines ? lines->Line(number.toInt()) : nullptr;
  };

  // With no line selected there is nothing to hang up, and the client still gets success. Hold,
  // Transfer and SendDTMF treat a missing selection the same way, as do HangupLine and Answer a
  // number that finds no line.
  if (m == QLatin1String("Hangup")) {
    if (selected) {
      selected->Hangup();
    }
    return Done();
  }
  if (m == QLatin1String("Hold")) {
    if (selected) {
      selected->ToggleHold();
    }
    return Done();
  }
  if (m == QLatin1String("HangupLine")) {
    if (TPhoneLine* l = line(a[0])) {
      l->Hangup();
    }
    return Done();
  }
  if (m == QLatin1String("Answer")) {
    if (TPhoneLine* l = line(a[0])) {
      l->AcceptCall();
    }
    return Done();
  }
  if (m == QLatin1String("Dial")) {
    const QString number = a[0].toString();
    if (number.isEmpty()) {
      return TAutomationReply::Error(kErrorInvalidArgs, QStringLiteral("No number to dial"));
    }
    // A name that matches no account passes a null account on to DialNumber; only its false answer
    // is reported as a failure.
    if (!DialNumber(form_, number, accounts.FindByName(a[1].toString()))) {
      return Refused(QStringLiteral("The call to ") + number + QStringLiteral(" was not placed"));
    }
    return Done();
  }
  if (m == QLatin1String("Transfer")) {
    if (selected && selected->CurrentCall) {
      // The core's entries are function pointers that may be missing, and here a missing one
      // counts as a refusal. The UTF-8 text is a temporary that lives until the whole condition is
      // evaluated, so the core can read it during the call.
      if (!core.CallTransfer ||
          core.CallTransfer(selected->CurrentCall->CallId, a[0].toString().toUtf8().constData()) !=
              VOIP_OK) {
        return Refused(QStringLiteral("The transfer was refused"));
      }
    }
    return Done();
  }
  if (m == QLatin1String("AttendedTransfer")) {
    TPhoneLine* first = line(a[0]);
    TPhoneLine* second = line(a[1]);
    // Both lines need a call. If either has none, nothing is transferred and the answer is still
    // success.
    if (first && second && first->CurrentCall && second->CurrentCall) {
      if (!core.CallAttendedTransfer ||
          core.CallAttendedTransfer(first->CurrentCall->CallId, second->CurrentCall->CallId) !=
              VOIP_OK) {
        return Refused(QStringLiteral("The transfer was refused"));
      }
    }
    return Done();
  }
  if (m == QLatin1String("SendDTMF")) {
    const int code = a[0].toInt();
    // The code is checked before the line, so a wrong code is an error even when no line is
    // selected.
    if (code < 0 || code > 15) {
      return TAutomationReply::Error(kErrorInvalidArgs, QStringLiteral("DTMF codes are 0 to 15"));
    }
    if (selected) {
      selected->SendDTMF(code, true, true);
    }
    return Done();
  }
  if (m == QLatin1String("EnableForwarding")) {
    if (a[1].toInt() < 0 || a[1].toInt() > kMaxForwardSeconds) {
      return TAutomationReply::Error(
          kErrorInvalidArgs, QStringLiteral("ForwardAfter takes 0 (at once) or 1 to %1 seconds")
                                 .arg(kMaxForwardSeconds));
    }
    g.CallForwarding = true;
    g.ForwardExtension = a[0].toString();
    // The type follows from the delay: 0 seconds gives type 0, while 20 seconds gives type 1 with
    // ForwardSeconds 20.
    g.ForwardType = a[1].toInt() != 0 ? 1 : 0;
    g.ForwardSeconds = a[1].toInt();
    if (TMainWindowView* view = form_.View()) {
      view->ShowForwardingState();
    }
    return Done();
  }
  if (m == QLatin1String("DisableForwarding")) {
    // Only the switch is cleared. The extension, type and delay keep their values, though
    // EnableForwarding overwrites all three when it is called again.
    g.CallForwarding = false;
    if (TMainWindowView* view = form_.View()) {
      view->ShowForwardingState();
    }
    return Done();
  }
  if (m == QLatin1String("AccountNew")) {
    const QString name = a[0].toString();
    const int tech = a[1].toInt();
    // Trimming serves this test only; the account gets the name as the client sent it, outer
    // spaces included.
    if (name.trimmed().isEmpty()) {
      return TAutomationReply::Error(kErrorInvalidArgs, QStringLiteral("An account needs a name"));
    }
    if (tech != kTechSip && tech != kTechIax2) {
      return TAutomationReply::Error(kErrorInvalidArgs,
                                     QStringLiteral("AccountTech takes 0 (SIP) or 1 (IAX)"));
    }
    // The options dialog compares names without regard to case; so does this.
    for (const auto& account : accounts.Accounts()) {
      if (account->Name.compare(name, Qt::CaseInsensitive) == 0) {
        return Refused(QStringLiteral("An account named ") + account->Name +
                       QStringLiteral(" exists"));
      }
    }
    // Counts every account in the list, not just those made by clients. With 99 the new one is
    // still accepted, with 100 it is refused; the message gives the actual number because the list
    // may already be longer than the limit.
    if (accounts.Accounts().size() >= static_cast<std::size_t>(kMaxAccounts)) {
      return Refused(QStringLiteral("The program holds %1 accounts, the most it takes; delete one "
                                    "first")
                         .arg(accounts.Accounts().size()));
    }
    auto account = std::make_unique<TAccount>();
    account->Name = name;
    account->Tech = tech;
    // Ownership moves to the account system and the local pointer is empty from here on, so the
    // returned pointer is used for the path.
    TAccount* added = accounts.AddAccount(std::move(account));
    // The very first account becomes the default. The default name is kept in two places, which
    // have to be written together, as the DefaultAccountName property does too.
    if (accounts.Accounts().size() == 1) {
      g.DefaultAccountName = name;
      accounts.DefaultName = name;
    }
    accounts.Changed();
    // Asking for the path also gives the new account its id, which works only because the account
    // is in the list by now.
    return TAutomationReply::Value(Path(AccountPath(*added)));
  }
  if (m == QLatin1String("AccountDelete")) {
    return DeleteAccount(a[0].toString());
  }
  if (m == QLatin1String("Account")) {
    TAccount* account = accounts.FindByName(a[0].toString());
    // An unknown name is not an error: the client gets the root path and has to compare against
    // it.
    return TAutomationReply::Value(account ? Path(AccountPath(*account)) : NoObject());
  }
  if (m == QLatin1String("SaveOptions")) {
    if (!form_.Options() || !form_.Options()->SaveConfiguration()) {
      return Refused(QStringLiteral("The configuration could not be saved"));
    }
    return Done();
  }
  if (m == QLatin1String("EnableCodec")) {
    // The client's number is translated first, since the codec system knows the telephone-event
    // entry under its own id.
    g.CodecSystem()->EnableCodec(CodecSystemId(a[0].toInt()), a[1].toInt());
    return Done();
  }
  if (m == QLatin1String("DisableCodec")) {
    g.CodecSystem()->DisableCodec(CodecSystemId(a[0].toInt()));
    return Done();
  }
  if (m == QLatin1String("AddToConference") || m == QLatin1String("RemoveFromConference")) {
    TPhoneLine* l = line(a[0]);
    TConferenceF* conference = form_.ConferenceForm();
    // Unlike Hangup or Answer, a number that finds no line is reported as a failure here.
    if (!l || !conference) {
      return Refused(QStringLiteral("No such line"));
    }
    const bool add = m == QLatin1String("AddToConference");
    if (!(add ? conference->AddToConference(*l) : conference->RemoveFromConference(*l))) {
      return Refused(add ? QStringLiteral("The line's call did not join the conference")
                         : QStringLiteral("The line's call did not leave the conference"));
    }
    return Done();
  }
  if (m == QLatin1String("IsInConference")) {
    TPhoneLine* l = line(a[0]);
    // A missing line or a line without a call reads as false and not as an error.
    return TAutomationReply::Value(l && l->CurrentCall && l->CurrentCall->IsInConference());
  }
  if (m == QLatin1String("PlaybackNew")) {
    return NewPlayback(a[0].toString());
  }
  return TAutomationReply::Error("org.freedesktop.DBus.Error.UnknownMethod", m);
}

TAutomationReply TAutomationObjects::GetApi(const QString& p) {
  // Answers from the stored settings, apart from the device lists and the library revision, which
  // are asked for anew. A property name that matches nothing falls through to the error at the
  // end.
  TGlobalPhoneVariables& g = *form_.Globals();
  TAudioSystem& audio = *g.AudioSystem();
  TAccountSystem& accounts = *g.AccountSystem();
  TPhoneLines* lines = form_.Lines();
  TPhoneLine* selected = lines ? lines->SelectedLine() : nullptr;
  auto v = [](QVariant value) { return TAutomationReply::Value(std::move(value)); };
  if (p == QLatin1String("SelectedLine")) {
    // Stands for no selected line, so a client must not pass it on as a line number.
    return v(selected ? selected->LineNumber : -1);
  }
  if (p == QLatin1String("AccountNames")) {
    QStringList names;
    for (const auto& account : accounts.Accounts()) {
      names << account->Name;
    }
    return v(names);
  }
  if (p == QLatin1String("MuteOnEarlyMedia")) {
    return v(audio.MuteOnEarlyMedia);
  }
  if (p == QLatin1String("RingWhenTalking")) {
    return v(audio.RingWhenTalking);
  }
  if (p == QLatin1String("RecordCalls")) {
    return v(g.RecordCalls);
  }
  if (p == QLatin1String("RecordPath")) {
    return v(g.RecordPath);
  }
  if (p == QLatin1String("InputDevName")) {
    // This is the device as configured. When the audio system fell back to the default because the
    // device is absent, the client still reads the name it asked for.
    return v(audio.DesiredInputDevice);
  }
  if (p == QLatin1String("OutputDevName")) {
    return v(audio.DesiredOutputDevice);
  }
  if (p == QLatin1String("RingDevName")) {
    return v(audio.DesiredRingingDevice);
  }
  if (p == QLatin1String("InputDevNames")) {
    return v(audio.GetInputDeviceList());
  }
  // Ringing goes to a playback device, so both properties share one list.
  if (p == QLatin1String("OutputDevNames") || p == QLatin1String("RingDevNames")) {
    return v(audio.GetOutputDeviceList());
  }
  if (p == QLatin1String("InputVolume")) {
    return v(audio.InputVolume());
  }
  if (p == QLatin1String("OutputVolume")) {
    return v(audio.OutputVolume());
  }
  if (p == QLatin1String("MicBoost")) {
    return v(audio.MicBoost);
  }
  if (p == QLatin1String("PCSpeakerRing")) {
    return v(audio.PcSpeakerRing);
  }
  if (p == QLatin1String("DefaultAccountName")) {
    return v(g.DefaultAccountName);
  }
  if (p == QLatin1String("SelectedAccount")) {
    return v(accounts.SelectedAccount() ? accounts.SelectedAccount()->Name : QString());
  }
  if (p == QLatin1String("CurrentCodecs")) {
    // Wrapped as a list of integers and not as a list of variants, so that the reply keeps its
    // element type.
    return v(QVariant::fromValue(CodecList(*g.CodecSystem())));
  }
  if (p == QLatin1String("EchoCancellation")) {
    return v(audio.EchoCancellation);
  }
  if (p == QLatin1String("CatchProtocolRequests")) {
    return v(g.CatchProtocolRequests);
  }
  if (p == QLatin1String("IntegrateIntoOutlook")) {
    return v(g.IntegrateIntoOutlook);
  }
  if (p == QLatin1String("MuteInput")) {
    // Without a selected line this reads as false, as MuteOutput does.
    return v(selected && selected->InputMuted);
  }
  if (p == QLatin1String("MuteOutput")) {
    return v(selected && selected->OutputMuted);
  }
  if (p == QLatin1String("DisableRingingSounds")) {
    return v(audio.RingingMuted);
  }
  if (p == QLatin1String("NumberOfLines")) {
    return v(g.NumberOfLines);
  }
  if (p == QLatin1String("Version")) {
    return v(QString::fromLatin1(kVersion));
  }
  if (p == QLatin1String("LibraryRevision")) {
    // A core without this entry and a null answer both read as empty text.
    const char* revision = Voip().GetRevision ? Voip().GetRevision() : nullptr;
    return v(QString::fromUtf8(revision ? revision : ""));
  }
  if (p == QLatin1String("Debug")) {
    return v(g.EnableDebugLog);
  }
  if (p == QLatin1String("TransferRequestStyle")) {
    return v(static_cast<int>(g.OnTransferRequestStyle));
  }
  if (p == QLatin1String("DND")) {
    return v(g.DoNotDisturb);
  }
  if (p == QLatin1String("AGC")) {
    return v(audio.UseAgc);
  }
  if (p == QLatin1String("NoiseSuppression")) {
    return v(audio.UseNoiseSuppression);
  }
  return TAutomationReply::Error(kErrorInvalidArgs, QStringLiteral("No property ") + p);
}

// Each branch stores the value and, where needed, passes it to the core or the window. The end of
// the chain answers success, also for writes that found nothing to act on: an unknown line or
// account name, or a mute without a call. Only a refused value or an unknown property leaves
// early.
TAutomationReply TAutomationObjects::SetApi(const QString& p, const QVariant& value) {
  TGlobalPhoneVariables& g = *form_.Globals();
  TAudioSystem& audio = *g.AudioSystem();
  TAccountSystem& accounts = *g.AccountSystem();
  TPhoneLines* lines = form_.Lines();
  TPhoneLine* selected = lines ? lines->SelectedLine() : nullptr;
  const VoipEntries& core = Voip();
  const bool b = value.toBool();
  if (p == QLatin1String("SelectedLine")) {
    if (TPhoneLine* line = lines ? lines->Line(value.toInt()) : nullptr) {
      lines->SelectLine(line);
    }
  } else if (p == QLatin1String("MuteOnEarlyMedia")) {
    audio.MuteOnEarlyMedia = b;
  } else if (p == QLatin1String("RingWhenTalking")) {
    audio.RingWhenTalking = b;
  } else if (p == QLatin1String("RecordCalls")) {
    g.RecordCalls = b;
  } else if (p == QLatin1String("RecordPath")) {
    g.RecordPath = value.toString();
  } else if (p == QLatin1String("InputDevName")) {
    // The wish is stored even when the core lacks the device. SetInputDevice then falls back to
    // the default, and CheckAudioDevices can select the wanted device once it appears. The
    // fallback is not reported to the client. The other two device properties work alike.
    audio.DesiredInputDevice = value.toString();
    audio.SetInputDevice(value.toString());
  } else if (p == QLatin1String("OutputDevName")) {
    audio.DesiredOutputDevice = value.toString();
    audio.SetOutputDevice(value.toString());
  } else if (p == QLatin1String("RingDevName")) {
    audio.DesiredRingingDevice = value.toString();
    audio.SetRingingDevice(value.toString());
  } else if (p == QLatin1String("InputVolume") || p == QLatin1String("OutputVolume")) {
    // The audio system keeps a volume within 0 to 1; a value that is no number has no place
    // in it and would reach the mixer and the configuration as "nan".
    const double volume = value.toDouble();
    // Infinite values are refused along with nan, while a finite one outside the range, such as
    // 1.5, is left for the audio system to bound.
    if (!std::isfinite(volume)) {
      return TAutomationReply::Error(kErrorInvalidArgs, p + QStringLiteral(" takes a number"));
    }
    if (p == QLatin1String("InputVolume")) {
      audio.SetInputVolume(volume);
    } else {
      audio.SetOutputVolume(volume);
    }
  } else if (p == QLatin1String("MicBoost")) {
    // The switch is stored whether or not the core has the entry, and GetApi answers the stored
    // value. EchoCancellation follows the same pattern.
    audio.MicBoost = b;
    if (core.SetMicBoost) {
      core.SetMicBoost(b ? 1 : 0);
    }
  } else if (p == QLatin1String("PCSpeakerRing")) {
    audio.PcSpeakerRing = b;
  } else if (p == QLatin1String("DefaultAccountName")) {
    g.DefaultAccountName = value.toString();
    accounts.DefaultName = g.DefaultAccountName;
  } else if (p == QLatin1String("SelectedAccount")) {
    if (TAccount* account = accounts.FindByName(value.toString())) {
      accounts.SelectAccount(account);
    }
  } else if (p == QLatin1String("EchoCancellation")) {
    audio.EchoCancellation = b;
    if (core.SetEchoCancellation) {
      core.SetEchoCancellation(b ? 1 : 0);
    }
  } else if (p == QLatin1String("CatchProtocolRequests")) {
    g.CatchProtocolRequests = b;
    // The callback is optional; without one, just the stored flag changes.
    if (OnCatchProtocolRequests) {
      OnCatchProtocolRequests(b);
    }
  } else if (p == QLatin1String("IntegrateIntoOutlook")) {
    // Kept for scripts; there is no mail-client add-in on this system.
    g.IntegrateIntoOutlook = b;
  } else if (p == QLatin1String("MuteInput") || p == QLatin1String("MuteOutput")) {
    // Muting belongs to a call: the flag on the line and the core's state for that call change
    // together. Without a current call both stay as they are, and the client gets success.
    if (selected && selected->CurrentCall) {
      const bool input = p == QLatin1String("MuteInput");
      auto entry = input ? core.SetInputMute : core.SetOutputMute;
      (input ? selected->InputMuted : selected->OutputMuted) = b;
      if (entry) {
        entry(selected->CurrentCall->CallId, b ? 1 : 0);
      }
    }
  } else if (p == QLatin1String("DisableRingingSounds")) {
    audio.RingingMuted = b;
    // Switching the sounds off also asks for a ring in progress to stop; switching them on again
    // starts nothing.
    if (b) {
      audio.StopRing(-1);
    }
  } else if (p == QLatin1String("NumberOfLines")) {
    const int count = value.toInt();
    // The range comes before the test for calls, so 0 or 4 is an invalid argument even while a
    // call is up.
    if (count < 1 || count > kMaxLines) {
      return TAutomationReply::Error(kErrorInvalidArgs,
                                     QStringLiteral("NumberOfLines takes 1 to %1").arg(kMaxLines));
    }
    // One line with a call, in whatever state, is enough to block the change. Without any lines
    // yet, nothing is busy.
    const bool busy = lines && std::any_of(lines->Lines().begin(), lines->Lines().end(),
                                           [](const auto& l) { return l->CurrentCall != nullptr; });
    if (busy) {
      return Refused(QStringLiteral("The lines cannot change during a call"));
    }
    // ActivateGeneralOptions receives no argument, so the new count has to be stored before it
    // runs.
    g.NumberOfLines = count;
    form_.ActivateGeneralOptions();
  } else if (p == QLatin1String("Debug")) {
    // Writing the value it already has does not set up the diagnostics again.
    if (g.EnableDebugLog != b) {
      g.EnableDebugLog = b;
      form_.ActivateDiagnosticOptions();
    }
  } else if (p == QLatin1String("TransferRequestStyle")) {
    const int style = value.toInt();
    if (style < 0 || style > 2) {
      return TAutomationReply::Error(kErrorInvalidArgs,
                                     QStringLiteral("TransferRequestStyle takes 0 to 2"));
    }
    // The cast is right only after the range test: 256 would otherwise turn into 0 and pass for a
    // valid style.
    g.OnTransferRequestStyle = static_cast<std::uint8_t>(style);
  } else if (p == QLatin1String("DND")) {
    // Unlike the button, the put dials no DND extensions; the button shows the new state.
    g.DoNotDisturb = b;
    if (TMainWindowView* view = form_.View()) {
      view->ShowDoNotDisturb();
    }
  } else if (p == QLatin1String("AGC")) {
    audio.UseAgc = b;
    // There is no separate push for this switch, so the whole set of audio settings goes to the
    // core again. The account argument is ignored there, hence the null.
    audio.ApplySettings(nullptr);
  } else if (p == QLatin1String("NoiseSuppression")) {
    audio.UseNoiseSuppression = b;
    audio.ApplySettings(nullptr);
  } else {
    return TAutomationReply::Error(kErrorInvalidArgs, QStringLiteral("No property ") + p);
  }
  return Done();
}

TAutomationReply TAutomationObjects::DeleteAccount(const QString& name) {
  // An unknown name is treated as already deleted: the list is announced as changed and the client
  // gets success. Once DeleteAccount has succeeded the account pointer must not be used, which is
  // why the messages are built from the name.
  TAccountSystem& accounts = *form_.Globals()->AccountSystem();
  if (TAccount* account = accounts.FindByName(name)) {
    // A call keeps a reference to its account: deleting it under a call would leave the call
    // pointing at nothing.
    if (accounts.InCall(*account)) {
      return Refused(QStringLiteral("The account ") + name +
                     QStringLiteral(" has a call in progress"));
    }
    // The account system unregisters it and removes its core user once that is done.
    if (!accounts.DeleteAccount(account)) {
      return Refused(QStringLiteral("The account ") + name + QStringLiteral(" was not deleted"));
    }
    // Drops the account's id at once, so its path finds nothing from now on.
    ForgetDeletedAccounts();
  }
  accounts.Changed();
  return Done();
}

// ---------------------------------------------------------------------------------------------
// nimbalo.INimbaloAccount

TAutomationReply TAutomationObjects::CallAccount(TAccount& account, const QString& m,
                                                 const QVariantList& a) {
  // Works on an account that Call has just looked up, with waiting reactivations already applied.
  // The user id used below is therefore that of the recreated connection and not of the one it
  // replaced.
  TAccountSystem& accounts = *form_.Globals()->AccountSystem();
  const VoipEntries& core = Voip();
  if (m == QLatin1String("RegisterAccount")) {
    // An account that is already registered is left alone and counts as success.
    if (account.RegistrationState != rsRegistered && !accounts.RegisterAccount(account)) {
      return Refused(QStringLiteral("The account ") + account.Name +
                     QStringLiteral(" could not register"));
    }
    return Done();
  }
  if (m == QLatin1String("UnregisterAccount")) {
    // With nothing registered, or no user in the core, there is nothing to undo and the answer is
    // success.
    if (account.RegistrationState != rsNotRegistered && account.UserId != VOIP_INVALID_ID) {
      // The account leaves the force list before the core is asked, and nothing here puts it back
      // when the core refuses.
      accounts.RemoveFromForceList(&account);
      if (!core.UnregisterUser || core.UnregisterUser(account.UserId) != VOIP_OK) {
        return Refused(QStringLiteral("The account ") + account.Name +
                       QStringLiteral(" could not unregister"));
      }
    }
    return Done();
  }
  if (m == QLatin1String("EnableCodec") || m == QLatin1String("DisableCodec")) {
    // Only an account with its own codec list is changed. For one that follows the general list
    // the call does nothing, because changing that list would affect the other accounts too.
    if (account.CustomCodecs && account.Codecs) {
      const int codec = CodecSystemId(a[0].toInt());
      if (m == QLatin1String("EnableCodec")) {
        account.Codecs->EnableCodec(codec, a[1].toInt());
      } else {
        account.Codecs->DisableCodec(codec);
      }
    }
    return Done();
  }
  if (m == QLatin1String("AddCustomHeaderProperty")) {
    const QString name = a[0].toString();
    const QString value = a[1].toString();
    if (!IsToken(name) || value.contains(QLatin1Char('\r')) || value.contains(QLatin1Char('\n'))) {
      return TAutomationReply::Error(
          kErrorInvalidArgs,
          QStringLiteral("A header name is a token and its value one line of text"));
    }
    // The header goes straight to the core's user and is not stored in the account here, so an
    // account without a connection cannot take one and the call is refused.
    if (account.UserId == VOIP_INVALID_ID || !core.SetUserCustomHeader ||
        core.SetUserCustomHeader(account.UserId, name.toUtf8().constData(),
                                 value.toUtf8().constData()) != VOIP_OK) {
      return Refused(QStringLiteral("The header ") + name + QStringLiteral(" was refused"));
    }
    return Done();
  }
  if (m == QLatin1String("ClearCustomHeaderProperty")) {
    const QString name = a[0].toString();
    if (!IsToken(name)) {
      return TAutomationReply::Error(kErrorInvalidArgs, QStringLiteral("A header name is a token"));
    }
    // Clearing needs a connection for the same reason.
    if (account.UserId == VOIP_INVALID_ID || !core.ClearUserCustomHeader ||
        core.ClearUserCustomHeader(account.UserId, name.toUtf8().constData()) != VOIP_OK) {
      return Refused(QStringLiteral("The header ") + name + QStringLiteral(" was refused"));
    }
    return Done();
  }
  return TAutomationReply::Error("org.freedesktop.DBus.Error.UnknownMethod", m);
}

TAutomationReply TAutomationObjects::GetAccount(TAccount& account, const QString& p) {
  auto v = [](QVariant value) { return TAutomationReply::Value(std::move(value)); };
  if (p == QLatin1String("Name")) {
    return v(account.Name);
  }
  // Two names for one field: a write to either shows up in both. Context and Domain share a field
  // in the same way.
  if (p == QLatin1String("Host") || p == QLatin1String("OutboundProxy")) {
    return v(account.Host);
  }
  if (p == QLatin1String("Username")) {
    return v(account.UserName);
  }
  if (p == QLatin1String("Password")) {
    return v(QString()); // write-only
  }
  if (p == QLatin1String("CallerID")) {
    return v(account.CallerId);
  }
  if (p == QLatin1String("CallerNumber")) {
    return v(account.Number);
  }
  if (p == QLatin1String("RegisterOnStartup")) {
    return v(account.RegisterOnStartup);
  }
  if (p == QLatin1String("Registered")) {
    // Answers the registration state and not a plain yes or no, so a client has to compare it with
    // the state numbers.
    return v(account.RegistrationState);
  }
  if (p == QLatin1String("NewMessages")) {
    return v(account.NewMessages);
  }
  if (p == QLatin1String("OldMessages")) {
    return v(account.OldMessages);
  }
  if (p == QLatin1String("DonotPlayRingBackTones")) {
    return v(account.DoNotPlayRingbackTones);
  }
  if (p == QLatin1String("VoiceMailCheckExtension")) {
    return v(account.VoicemailCheckExtension);
  }
  if (p == QLatin1String("AccountTech")) {
    // Any technology other than SIP and IAX reads as 2, a value that AccountNew does not accept.
    return v(account.Tech == kTechSip || account.Tech == kTechIax2 ? account.Tech : 2);
  }
  if (p == QLatin1String("Context") || p == QLatin1String("Domain")) {
    return v(account.Context);
  }
  if (p == QLatin1String("UseOutboundProxy")) {
    return v(account.UseOutboundProxy);
  }
  if (p == QLatin1String("STUNHost")) {
    return v(account.StunHost);
  }
  if (p == QLatin1String("STUNPort")) {
    // The cast gives the reply an unsigned 16-bit type; a plain integer would reach the client
    // with a different D-Bus type.
    return v(QVariant::fromValue(static_cast<ushort>(account.StunPort)));
  }
  if (p == QLatin1String("STUNRefreshPeriod")) {
    return v(account.StunRefreshPeriod);
  }
  if (p == QLatin1String("UseCustomCodecs")) {
    return v(account.CustomCodecs);
  }
  if (p == QLatin1String("CurrentCodecs")) {
    // Shows the codecs in effect: the account's own list if it uses one, else the general list.
    const TCodecSystem& codecs =
        account.CustomCodecs && account.Codecs ? *account.Codecs : *form_.Globals()->CodecSystem();
    return v(QVariant::fromValue(CodecList(codecs)));
  }
  if (p == QLatin1String("TransportType")) {
    return v(account.Transport);
  }
  if (p == QLatin1String("AuthenticationUsername")) {
    return v(account.AuthUserName);
  }
  if (p == QLatin1String("DTMFStyle")) {
    // In-band and no DTMF have no automation value: they read as the first style.
    return v(account.DtmfStyle == 1 ? 1 : 0);
  }
  if (p == QLatin1String("RegistrationExpiry")) {
    return v(account.Expiry);
  }
  if (p == QLatin1String("DNDStyle")) {
    return v(account.DndStyle);
  }
  if (p == QLatin1String("DNDEnableExtension")) {
    return v(account.DndEnableExtension);
  }
  if (p == QLatin1String("DNDDisableExtension")) {
    return v(account.DndDisableExtension);
  }
  return TAutomationReply::Error(kErrorInvalidArgs, QStringLiteral("No property ") + p);
}

// Stores the value at once and sorts the properties by what follows: some only stay stored, some
// are pushed to the live connection, and some need the connection recreated, which is put off
// through ReactivateLater. Refused values return before their field is written.
TAutomationReply TAutomationObjects::SetAccount(TAccount& account, const QString& p,
                                                const QVariant& value) {
  // These puts act on the account's connection as it stands: a pending recreation comes first.
  if (p.startsWith(QLatin1String("STUN")) || p == QLatin1String("UseCustomCodecs") ||
      p == QLatin1String("DTMFStyle")) {
    ApplyPendingReactivations();
  }
  TAccountSystem& accounts = *form_.Globals()->AccountSystem();
  const VoipEntries& core = Voip();
  const QString s = value.toString();
  const bool b = value.toBool();
  const int i = value.toInt();
  bool reactivate = false;
  if (p == QLatin1String("Host") || p == QLatin1String("OutboundProxy")) {
    // The server, user, password and caller fields ask for a reactivation even without a
    // connection, because any of them may be the one that completes a new account.
    account.Host = s;
    reactivate = true;
  } else if (p == QLatin1String("Username")) {
    account.UserName = s;
    reactivate = true;
  } else if (p == QLatin1String("Password")) {
    account.Password = s;
    reactivate = true;
  } else if (p == QLatin1String("CallerID")) {
    account.CallerId = s;
    reactivate = true;
  } else if (p == QLatin1String("CallerNumber")) {
    account.Number = s;
    reactivate = true;
  } else if (p == QLatin1String("Context") || p == QLatin1String("Domain")) {
    account.Context = s;
    reactivate = true;
  } else if (p == QLatin1String("RegistrationExpiry")) {
    // An expiry of 0 asks the registrar to drop the binding it just made.
    if (i < 1) {
      return TAutomationReply::Error(kErrorInvalidArgs,
                                     QStringLiteral("RegistrationExpiry takes 1 second or more"));
    }
    account.Expiry = i;
    reactivate = true;
  } else if (p == QLatin1String("UseOutboundProxy")) {
    // This and the following properties down to DNDStyle are only stored; writing them leaves the
    // connection as it is.
    account.UseOutboundProxy = b;
  } else if (p == QLatin1String("RegisterOnStartup")) {
    account.RegisterOnStartup = b;
  } else if (p == QLatin1String("DonotPlayRingBackTones")) {
    account.DoNotPlayRingbackTones = b;
  } else if (p == QLatin1String("VoiceMailCheckExtension")) {
    account.VoicemailCheckExtension = s;
  } else if (p == QLatin1String("DNDEnableExtension")) {
    account.DndEnableExtension = s;
  } else if (p == QLatin1String("DNDDisableExtension")) {
    account.DndDisableExtension = s;
  } else if (p == QLatin1String("DNDStyle")) {
    if (i < 0 || i > 2) {
      return TAutomationReply::Error(kErrorInvalidArgs, QStringLiteral("DNDStyle takes 0 to 2"));
    }
    account.DndStyle = i;
  } else if (p == QLatin1String("STUNHost") || p == QLatin1String("STUNPort") ||
             p == QLatin1String("STUNRefreshPeriod")) {
    if (p == QLatin1String("STUNHost")) {
      account.StunHost = s;
    } else if (p == QLatin1String("STUNPort")) {
      account.StunPort = value.value<ushort>();
    } else {
      if (i < 1) {
        return TAutomationReply::Error(kErrorInvalidArgs,
                                       QStringLiteral("STUNRefreshPeriod takes 1 second or more"));
      }
      account.StunRefreshPeriod = i;
    }
    // An existing connection takes the new STUN settings without being recreated. Without one they
    // just stay stored in the account.
    if (account.UserId != VOIP_INVALID_ID) {
      accounts.ApplyAccountStun(account);
    }
  } else if (p == QLatin1String("AuthenticationUsername")) {
    account.AuthUserName = s;
    // Asks for a recreation only when a connection exists. Otherwise the name is just stored,
    // unlike the fields above, whose change can make a first connection possible. TransportType
    // does the same.
    reactivate = account.UserId != VOIP_INVALID_ID;
  } else if (p == QLatin1String("TransportType")) {
    if (i < 0 || i > 3) {
      return TAutomationReply::Error(kErrorInvalidArgs,
                                     QStringLiteral("TransportType takes 0 to 3"));
    }
    account.Transport = i;
    reactivate = account.UserId != VOIP_INVALID_ID;
  } else if (p == QLatin1String("UseCustomCodecs")) {
    account.SetUseCustomCodecs(b);
    // The codec list is tested after the switch, as it may be null then. With a connection and a
    // list, the codecs are pushed to the core for this account right away.
    if (account.UserId != VOIP_INVALID_ID && account.Codecs) {
      account.Codecs->ApplySettings(&account);
    }
  } else if (p == QLatin1String("DTMFStyle")) {
    if (i != 0 && i != 1) {
      return TAutomationReply::Error(kErrorInvalidArgs, QStringLiteral("DTMFStyle takes 0 or 1"));
    }
    // The style is set on a live user, so an account without one is refused before the field
    // changes.
    if (account.UserId == VOIP_INVALID_ID) {
      return Refused(QStringLiteral("The account has no connection yet"));
    }
    account.DtmfStyle = i;
    // The core counts its modes from one: style 0 is sent as mode 1 and style 1 as mode 2.
    if (!core.SetUserDtmfMode || core.SetUserDtmfMode(account.UserId, i == 0 ? 1 : 2) != VOIP_OK) {
      return Refused(QStringLiteral("The DTMF style was refused"));
    }
  } else {
    return TAutomationReply::Error(kErrorInvalidArgs, QStringLiteral("No property ") + p);
  }
  // A script sets several properties in a row: their connection is recreated once, when the
  // burst is over, instead of once per put (each would unregister, register and subscribe).
  if (reactivate) {
    ReactivateLater(account);
  }
  return Done();
}

// ---------------------------------------------------------------------------------------------
// nimbalo.INimbaloPlayback

TAutomationReply TAutomationObjects::NewPlayback(const QString& fileName) {
  TAudioSystem& audio = *form_.Globals()->AudioSystem();
  // There is room for one playback. A second request is refused with the path of the first instead
  // of replacing a sound that another client may be playing.
  if (audio.AutomationPlayback()) {
    return Refused(QStringLiteral("A playback exists already (") + PlaybackPath(playback_id_) +
                   QStringLiteral("); release it first"));
  }
  std::unique_ptr<TSound> sound;
  try {
    // The local pointer owns the sound until the audio system takes it, so each early return below
    // frees it. The loader throws its reason, which goes to both the log and the client.
    sound = TSound::FromWavFile(fileName);
  } catch (const std::exception& error) {
    const QString reason = QString::fromUtf8(error.what());
    Log(form_.Globals()->Log(), QStringLiteral("Playback not loaded : ") + reason, 3);
    return Refused(QStringLiteral("The file was not loaded: ") + reason);
  }
  if (!sound) {
    return Refused(QStringLiteral("The file was not loaded"));
  }
  // The rate matches the one format the loader accepts, 8 kHz. The sound is neither looped nor
  // given a pause. A core id that is still negative afterwards means the core has no copy to play.
  sound->Prepare(8000, false, 0);
  if (sound->CoreId() < 0) {
    return Refused(QStringLiteral("The core did not take the sound"));
  }
  // The playback starts at the stored input volume, in percent. Rounding matters because 0.29
  // times 100 is slightly below 29 in floating point, and plain truncation would give 28. SetGain
  // can replace this level later.
  sound->SetSoundVolume(static_cast<int>(std::lround(audio.InputVolume() * 100)));
  audio.SetAutomationPlayback(std::move(sound));
  // Counted only after everything succeeded, so a failed load uses up no id, and each playback
  // gets a path different from the one before.
  playback_id_ += 1;
  return TAutomationReply::Value(Path(PlaybackPath(playback_id_)));
}

TAutomationReply TAutomationObjects::CallPlayback(const QString& m, const QVariantList& a) {
  const VoipEntries& core = Voip();
  TAudioSystem& audio = *form_.Globals()->AudioSystem();
  // The audio system owns the sound. The Release branch destroys it, so this pointer must not be
  // used after that.
  TSound* playback = audio.AutomationPlayback();
  if (!playback) {
    return TAutomationReply::Error(kErrorNoObject, QStringLiteral("The playback was released"));
  }
  if (m == QLatin1String("Play")) {
    const int mode = a[0].toInt();
    // A mode outside 0 to 2 is ignored and still answers success.
    if (mode >= 0 && mode <= 2) {
      playback->StartPlayback(mode);
    }
  } else if (m == QLatin1String("Stop")) {
    // The core's stop and pause entries take no sound id: they act on the core's playback as a
    // whole and not on this sound in particular.
    if (core.PlaybackStop) {
      core.PlaybackStop();
    }
  } else if (m == QLatin1String("Pause") || m == QLatin1String("Resume")) {
    if (core.SetPlaybackPaused) {
      core.SetPlaybackPaused(m == QLatin1String("Pause") ? 1 : 0);
    }
  } else if (m == QLatin1String("SetGain")) {
    const int gain = a[0].toInt();
    // Both ends are allowed: 0 and 1000 pass, 1001 is refused and leaves the gain as it was.
    if (gain < 0 || gain > kMaxPlaybackGain) {
      return TAutomationReply::Error(
          kErrorInvalidArgs, QStringLiteral("SetGain takes 0 to %1 percent").arg(kMaxPlaybackGain));
    }
    playback->SetSoundVolume(gain);
  } else if (m == QLatin1String("Release")) {
    // The core is told to stop before the sound is freed, so that it is not still playing a sound
    // whose owner is gone.
    if (core.PlaybackStop) {
      core.PlaybackStop();
    }
    // From here on Exists answers false for the old path, and NewPlayback can load the next file.
    audio.SetAutomationPlayback(nullptr);
  } else {
    return TAutomationReply::Error("org.freedesktop.DBus.Error.UnknownMethod", m);
  }
  return Done();
}

} // namespace vkx::app
