/*
 * Keeps the account list and drives each account's registration through the core's function table,
 * whose entries may be absent. An account gets a core user in CreateCoreUser, which pushes its
 * settings; RegisterAccount then asks for registration and moves the state to registering.
 * Accounts put on the force list are asked again at each timer tick until they are registered. A
 * UserId of VOIP_INVALID_ID means there is no core user. The selected account and the force list
 * are plain pointers into the owned list, so they must be cleared before an account is freed.
 */
#include "account_system.h"

#include "app_globals.h"
#include "core_binding.h"
#include "language_system.h"
#include "log_service.h"

#include <QCoreApplication>
#include <QTimer>
#include <algorithm>

namespace vkx::app {

namespace {

constexpr int kForceRegisterIntervalMs = 30000;

// The core's DTMF mode for an account's DTMF style: 1 RFC 2833, 2 SIP INFO (IAX2: its own DTMF
// frames), 0 in-band; -1 leaves the core's mode alone.
int CoreDtmfMode(int tech, int style) {
  if (tech == kTechSip) {
    switch (style) {
    case 0:
      return 1;
    case 1:
      return 2;
    case 2:
    case 3:
      return 0;
    default:
      return -1;
    }
  }
  // RTSP accounts take this switch too. Style 0 gives 2 here and 1 on SIP; styles 2 and 3 give 0
  // on both.
  switch (style) {
  case 0:
  case 1:
    return 2;
  case 2:
  case 3:
    return 0;
  default:
    return -1;
  }
}

} // namespace

TAccountSystem::TAccountSystem(TLogSystem* log, TLanguageSystem* language,
                               TGlobalPhoneVariables* globals)
    : log_(log), language_(language), globals_(globals), force_timer_(std::make_unique<QTimer>()) {
  force_timer_->setInterval(kForceRegisterIntervalMs);
  QObject::connect(force_timer_.get(), &QTimer::timeout, [this] { RegisterForceList(); });
  // Timers need an event loop; a process without an application object never retries.
  if (QCoreApplication::instance()) {
    force_timer_->start();
  }
}

TAccountSystem::~TAccountSystem() = default;

void TAccountSystem::SetForceRegisterInterval(int ms) {
  force_timer_->setInterval(ms);
}

const QString& TAccountSystem::DefaultAccountName() const {
  return globals_ ? globals_->DefaultAccountName : DefaultName;
}

// The account must not be null. Serials start at 1, so 0 marks an account that never joined the
// list. The returned pointer stays valid while the vector grows, because growing moves the owning
// pointers and not the accounts.
TAccount* TAccountSystem::AddAccount(std::unique_ptr<TAccount> account) {
  account->Serial = ++next_serial_;
  accounts_.push_back(std::move(account));
  return accounts_.back().get();
}

TAccount* TAccountSystem::FindByName(const QString& name) const {
  for (const auto& a : accounts_) {
    if (a->Name == name) {
      return a.get();
    }
  }
  return nullptr;
}

TAccount* TAccountSystem::FindByUserId(int userId) const {
  // Without this test the invalid id would match the first account that has no core user.
  if (userId == VOIP_INVALID_ID) {
    return nullptr;
  }
  for (const auto& a : accounts_) {
    if (a->UserId == userId) {
      return a.get();
    }
  }
  return nullptr;
}

// Matches the id that ReactivateAccount set aside when it replaced the core user of a registering
// or registered account, so late news about the old user still finds its account.
TAccount* TAccountSystem::FindByOldUserId(int userId) const {
  if (userId == VOIP_INVALID_ID) {
    return nullptr;
  }
  for (const auto& a : accounts_) {
    if (a->OldUserId == userId) {
      return a.get();
    }
  }
  return nullptr;
}

void TAccountSystem::ClearAccounts() {
  // The plain pointers go before the accounts they point to. retired_users_ stays, since its ids
  // belong to accounts deleted earlier.
  force_list_.clear();
  selected_ = nullptr;
  accounts_.clear();
}

// A default account that is disabled is passed over like a missing one. Null therefore means that
// no account is enabled, not just that the list is empty.
TAccount* TAccountSystem::DefaultAccount() const {
  if (TAccount* named = FindByName(DefaultAccountName()); named && named->Enabled) {
    return named;
  }
  for (const auto& a : accounts_) {
    if (a->Enabled) {
      return a.get();
    }
  }
  return nullptr;
}

void TAccount::SetUseCustomCodecs(bool on) {
  // The list already matches the request: only the flag is set, so switching on twice keeps an
  // edited list instead of replacing it with a fresh one.
  if (on == static_cast<bool>(Codecs)) {
    CustomCodecs = on;
    return;
  }
  CustomCodecs = on;
  if (on) {
    Codecs = std::make_unique<TCodecSystem>(nullptr, nullptr);
  } else {
    Codecs.reset();
  }
}

// Serial, UserId and RegistrationState stay as they are in the target, so it keeps its identity
// and its core user. That user goes on with the old name and password until ReactivateAccount
// creates a new one.
void TAccount::CopyTo(TAccount& o) const {
  o.Name = Name;
  o.UserName = UserName;
  o.Password = Password;
  o.AuthUserName = AuthUserName;
  o.Host = Host;
  o.Context = Context;
  o.CallerId = CallerId;
  o.Number = Number;
  o.UseOutboundProxy = UseOutboundProxy;
  o.RegisterOnStartup = RegisterOnStartup;
  o.StunHost = StunHost;
  o.StunPort = StunPort;
  o.StunRefreshPeriod = StunRefreshPeriod;
  o.SetUseCustomCodecs(CustomCodecs);
  if (Codecs && o.Codecs) {
    // Codecs are matched by id: one the target does not have is skipped, and a target codec
    // without a counterpart keeps its settings. Sorting follows once the copied values are in
    // place.
    for (const auto& codec : Codecs->Codecs()) {
      if (TCodec* target = o.Codecs->FindCodec(codec->CodecId)) {
        *target = *codec;
      }
    }
    o.Codecs->Sort();
    o.Codecs->UseDefaultSpeexSettings = Codecs->UseDefaultSpeexSettings;
    o.Codecs->SpeexEnhancedDecoding = Codecs->SpeexEnhancedDecoding;
    o.Codecs->SpeexQuality = Codecs->SpeexQuality;
    o.Codecs->SpeexBitrate = Codecs->SpeexBitrate;
    o.Codecs->SpeexVariableBitrate = Codecs->SpeexVariableBitrate;
    o.Codecs->SpeexAverageBitrate = Codecs->SpeexAverageBitrate;
    o.Codecs->SpeexComplexity = Codecs->SpeexComplexity;
  }
  o.UseRport = UseRport;
  o.UseRportMedia = UseRportMedia;
  o.UseAssociatedPhone = UseAssociatedPhone;
  o.AssociatedExtension = AssociatedExtension;
  o.UseOverlapDialing = UseOverlapDialing;
  o.ForceRfc3264 = ForceRfc3264;
  o.Transport = Transport;
  o.Expiry = Expiry;
  o.DtmfStyle = DtmfStyle;
  o.UseKpml = UseKpml;
  o.RtspAllowBasic = RtspAllowBasic;
  o.UseStun = UseStun;
  o.DoNotPlayRingbackTones = DoNotPlayRingbackTones;
  o.DndStyle = DndStyle;
  o.DndEnableExtension = DndEnableExtension;
  o.DndDisableExtension = DndDisableExtension;
  o.VoicemailCheckExtension = VoicemailCheckExtension;
  o.MwiSubscribeUsage = MwiSubscribeUsage;
  o.SubscribeTime = SubscribeTime;
}

bool TAccountSystem::CreateCoreUser(TAccount& account) {
  const VoipEntries& core = Voip();
  // An existing core user is left as it is, and its settings are not sent again;
  // ApplyAccountSettings or ReactivateAccount does that.
  if (account.UserId != VOIP_INVALID_ID) {
    return true;
  }
  if (!core.AddUser) {
    return false;
  }
  // For SIP the host is an outbound proxy and is used only when the account says so; for IAX2
  // it is the server.
  // For RTSP the host is the server's base URL, which the core takes in the domain's place.
  const bool rtsp = account.Tech == kTechRtsp;
  // A SIP account without outbound proxy passes an empty proxy and Context as the domain; IAX2
  // passes Host as the proxy and Context as the domain; RTSP passes an empty proxy and Host as the
  // domain.
  const bool useHost = !rtsp && (account.Tech != kTechSip || account.UseOutboundProxy);
  const QByteArray user = account.UserName.toUtf8(), password = account.Password.toUtf8(),
                   proxy = useHost ? account.Host.toUtf8() : QByteArray(),
                   domain = rtsp ? account.Host.toUtf8() : account.Context.toUtf8(),
                   callerId = account.CallerId.toUtf8();
  const int id = core.AddUser(account.Tech, user.constData(), password.constData(),
                              proxy.constData(), domain.constData(), callerId.constData(),
                              rtsp && account.RtspAllowBasic ? 1 : 0);
  const QString prefix = "Account - " + account.Name;
  if (id < 0) {
    Log(log_, prefix + " : failed to create", 3);
    return false;
  }
  // Set before the settings below, since ApplyAccountStun, ApplyTransport and ApplyDtmfMode send
  // nothing for an account without a valid UserId.
  account.UserId = id;
  Log(log_, prefix + " : UserID = " + QString::number(id), 3);
  if (!account.AuthUserName.isEmpty() && core.SetUserAuthUsername) {
    const bool ok =
        core.SetUserAuthUsername(id, account.AuthUserName.toUtf8().constData()) == VOIP_OK;
    Log(log_,
        prefix +
            (ok ? " : authentication username set = "
                : " : failed to set authentication username = ") +
            account.AuthUserName,
        3);
  }
  if (account.CustomCodecs && account.Codecs) {
    account.Codecs->ApplySettings(&account);
  }
  if (core.SetUserRegistrationExpiry) {
    core.SetUserRegistrationExpiry(id, account.Expiry);
  }
  if (account.Tech == kTechSip) {
    ApplyAccountStun(account);
    ApplyTransport(account);
    ApplyDtmfMode(account);
    if (core.SetUserRport) {
      core.SetUserRport(id, account.UseRport ? 1 : 0);
    }
    ApplySwitches(account);
    if (core.SetUserRegistrationOption) {
      core.SetUserRegistrationOption(id, 1);
    }
  } else {
    ApplyDtmfMode(account);
  }
  return true;
}

void TAccountSystem::ApplyTransport(TAccount& account) {
  Log(log_, "Account - " + account.Name + " : setting transport type", 3);
  const VoipEntries& core = Voip();
  if (account.Tech != kTechSip || account.UserId == VOIP_INVALID_ID) {
    return;
  }
  // Transport 3 is TLS with SRTP media; the others carry plain RTP.
  const bool srtp = account.Transport == 3;
  // Transport 3 becomes core transport 2 with SRTP on; 2 is the same transport with SRTP off, and
  // 0 and 1 pass through unchanged.
  const int transport = srtp ? 2 : account.Transport;
  if (!core.SetUserTransport || core.SetUserTransport(account.UserId, transport) != VOIP_OK) {
    LogText("error_cannot_set_transport_type", account.Name);
  }
  if (core.SetUserSrtp) {
    core.SetUserSrtp(account.UserId, srtp ? 1 : 0);
  }
  if (!core.SetUserCertificate ||
      core.SetUserCertificate(account.UserId, nullptr, nullptr) != VOIP_OK) {
    Log(log_, QStringLiteral("Failed to set user cetificate"), 3);
  }
}

void TAccountSystem::ApplyDtmfMode(TAccount& account) {
  const int mode = CoreDtmfMode(account.Tech, account.DtmfStyle);
  if (mode >= 0 && Voip().SetUserDtmfMode && account.UserId != VOIP_INVALID_ID) {
    Voip().SetUserDtmfMode(account.UserId, mode);
  }
}

bool TAccountSystem::RegisterAccount(TAccount& account) {
  const VoipEntries& core = Voip();
  if (!core.RegisterUser || !CreateCoreUser(account)) {
    return false;
  }
  if ((account.MwiSubscribeUsage == 1 || account.MwiSubscribeUsage == 3) && core.UserSubscribeMwi) {
    core.UserSubscribeMwi(account.UserId, account.SubscribeTime);
  }
  LogText("main_registering_account", account.DisplayAddress());
  // A refused request leaves the state as it was.
  if (core.RegisterUser(account.UserId) != VOIP_OK) {
    return false;
  }
  // The core has only taken the request; the outcome is still open. The name is remembered now,
  // and RegisterOnStartup looks it up when just the latest account may log in.
  account.RegistrationState = rsRegistering;
  Changed();
  if (globals_) {
    globals_->LastLoginAccount = account.Name;
  }
  return true;
}

bool TAccountSystem::ReactivateAccount(TAccount& account, bool registerIt) {
  Log(log_, "Account - " + account.Name + " : reactivating", 3);
  RemoveFromForceList(&account);
  const VoipEntries& core = Voip();
  // Saved because the state is reset below, before the decision whether to register again.
  const int wasState = account.RegistrationState;
  if (account.UserId != VOIP_INVALID_ID) {
    // A registering or registered user has to unregister first, so its id moves to OldUserId for
    // FindByOldUserId to match; an unregistered one is removed at once.
    if (account.RegistrationState != rsNotRegistered) {
      LogText("main_unregistering_account", account.DisplayAddress());
      if (core.UnregisterUser) {
        core.UnregisterUser(account.UserId);
      }
      account.OldUserId = account.UserId;
    } else if (core.RemoveUser) {
      core.RemoveUser(account.UserId);
    }
    account.UserId = VOIP_INVALID_ID;
  }
  account.RegistrationState = rsNotRegistered;
  if (!CreateCoreUser(account)) {
    return false;
  }
  // With registerIt, an account that was registered returns even if RegisterOnStartup is off, and
  // one that was not returns just if it is on.
  if (registerIt && (wasState != rsNotRegistered || account.RegisterOnStartup)) {
    return RegisterAccount(account);
  }
  return true;
}

bool TAccountSystem::DeleteAccount(TAccount* account) {
  // The pointer is compared with the owned ones before it is used, so null or an account outside
  // the list gives false with nothing changed.
  const auto it = std::find_if(accounts_.begin(), accounts_.end(),
                               [account](const auto& a) { return a.get() == account; });
  if (!account || it == accounts_.end()) {
    return false;
  }
  if (InCall(*account)) {
    Log(log_, "Account - " + account->Name + " : not deleted, a call of it is up", 3);
    return false;
  }
  Log(log_, "Account - " + account->Name + " : deleting", 3);
  RemoveFromForceList(account);
  const VoipEntries& core = Voip();
  if (account->UserId != VOIP_INVALID_ID) {
    // Suppose a registered account has UserId 5 and the core accepts the unregistration: 5 goes to
    // retired_users_, and TakeRetiredUser(5) later answers true once. If the account is not
    // registered or the request fails, the user is removed directly.
    if (account->RegistrationState != rsNotRegistered && core.UnregisterUser &&
        core.UnregisterUser(account->UserId) == VOIP_OK) {
      LogText("main_unregistering_account", account->DisplayAddress());
      retired_users_.push_back(account->UserId);
    } else if (core.RemoveUser) {
      core.RemoveUser(account->UserId);
    }
  }
  // An earlier ReactivateAccount may have left a user that is still unregistering; its id has to
  // outlive the account as well.
  if (account->OldUserId != VOIP_INVALID_ID) {
    retired_users_.push_back(account->OldUserId);
  }
  if (selected_ == account) {
    selected_ = nullptr;
  }
  // Frees the account, so it must have left the force list and the selection by now, and the
  // account pointer must not be used after this line.
  accounts_.erase(it);
  if (!selected_ && !accounts_.empty()) {
    selected_ = DefaultAccount();
  }
  return true;
}

bool TAccountSystem::TakeRetiredUser(int userId) {
  const auto it = std::find(retired_users_.begin(), retired_users_.end(), userId);
  if (it == retired_users_.end()) {
    return false;
  }
  retired_users_.erase(it);
  return true;
}

// Without a core user nothing is sent, because CreateCoreUser passes the current values when it
// makes one. The credentials, the expiry and UseRport are sent only there, so changing those takes
// ReactivateAccount.
void TAccountSystem::ApplyAccountSettings(TAccount& account, bool codecs, bool stun,
                                          bool transport) {
  if (account.UserId == VOIP_INVALID_ID) {
    return;
  }
  if (codecs && account.CustomCodecs && account.Codecs) {
    account.Codecs->ApplySettings(&account);
  }
  ApplyDtmfMode(account);
  if (account.Tech != kTechSip) {
    return;
  }
  if (stun) {
    ApplyAccountStun(account);
  }
  if (transport) {
    ApplyTransport(account);
  }
  ApplySwitches(account);
}

void TAccountSystem::ApplySwitches(TAccount& account) {
  const VoipEntries& core = Voip();
  const int id = account.UserId;
  if (core.SetUserRportMedia) {
    core.SetUserRportMedia(id, account.UseRportMedia ? 1 : 0);
  }
  if (core.SetUserKpml) {
    core.SetUserKpml(id, account.UseKpml ? 1 : 0);
  }
  if (core.SetUserForceRfc3264) {
    core.SetUserForceRfc3264(id, account.ForceRfc3264 ? 1 : 0);
  }
}

// Enabled accounts get a fresh core user even when they have one, so a registered account ends up
// not registered. Passing false keeps ReactivateAccount from registering; RegisterOnStartup does
// that as a separate step.
void TAccountSystem::ActivateAccounts() {
  Log(log_, QStringLiteral("AccountSystem : activating accounts ---------------"), 3);
  for (const auto& a : accounts_) {
    if (a->Enabled) {
      ReactivateAccount(*a, false);
    } else if (a->UserId != VOIP_INVALID_ID) {
      // A disabled account takes no part: no core user answers calls to it.
      const VoipEntries& core = Voip();
      if (a->RegistrationState != rsNotRegistered && core.UnregisterUser) {
        core.UnregisterUser(a->UserId);
      } else if (core.RemoveUser) {
        core.RemoveUser(a->UserId);
      }
      a->UserId = VOIP_INVALID_ID;
      a->RegistrationState = rsNotRegistered;
    }
  }
}

void TAccountSystem::SelectAccount(TAccount* account) {
  if (account) {
    Log(log_, "Account - " + account->Name + " : selecting", 3);
  }
  selected_ = account;
  Changed();
}

// Leaving the force list keeps the retry timer from registering the account again. UserId stays,
// so a later RegisterAccount reuses the same core user.
void TAccountSystem::UnregisterAccount(TAccount& account) {
  LogText("main_unregistering_account", account.DisplayAddress());
  RemoveFromForceList(&account);
  account.RegistrationState = rsNotRegistered;
  const VoipEntries& core = Voip();
  if (account.UserId != VOIP_INVALID_ID && core.UnregisterUser) {
    core.UnregisterUser(account.UserId);
  }
  Changed();
}

void TAccountSystem::AccountComboChange(TAccount* chosen) {
  if (globals_) {
    globals_->Reasons().ClearCurrentReason();
  }
  Log(log_, QStringLiteral("AccountSystem : account combo change"), 3);
  if (!chosen) {
    return;
  }
  // True only with globals present, which is why the code after the latestOnly test uses globals_
  // without checking it.
  const bool latestOnly =
      globals_ && globals_->LoginAccountAuto && globals_->LoginAccountStyle == 0;
  TAccount* previous = selected_;
  // Choosing the account that is already chosen keeps its registration.
  if (latestOnly && previous && previous != chosen &&
      previous->RegistrationState != rsNotRegistered) {
    UnregisterAccount(*previous);
  }
  SelectAccount(chosen);
  if (!latestOnly) {
    return;
  }
  // One account is logged in at a time: the one chosen, and calls go out through it.
  globals_->DefaultAccountName = chosen->Name;
  if (chosen->Enabled && chosen->RegistrationState == rsNotRegistered) {
    RegisterAccount(*chosen);
  }
  Changed();
}

void TAccountSystem::RegisterOnStartup(int stunId) {
  Log(log_, "AccountSystem : registering accounts on startup : STUN = " + QString::number(stunId),
      3);
  if (globals_ && !globals_->LoginAccountAuto) {
    return;
  }
  // Latest-login style: one account registers. On a first start nothing has registered yet, or
  // that account may have been deleted since; the default account takes its place then, so a
  // fresh configuration still registers.
  const bool latestOnly = globals_ && globals_->LoginAccountStyle == 0;
  TAccount* latest = nullptr;
  if (latestOnly) {
    latest = FindByName(globals_->LastLoginAccount);
    if (!latest || !latest->Enabled) {
      latest = DefaultAccount();
    }
  }
  for (const auto& a : accounts_) {
    // The latest account passes the same filter: with RegisterOnStartup off it is skipped, and
    // then no account registers in this style. The state test lets this run again for each STUN
    // result without a second request.
    if (!a->Enabled || !a->RegisterOnStartup || a->RegistrationState != rsNotRegistered) {
      continue;
    }
    if (latestOnly) {
      if (a.get() != latest) {
        continue;
      }
      globals_->DefaultAccountName = a->Name;
    }
    bool now = true;
    if (a->Tech == kTechSip) {
      switch (a->UseStun) {
      case 0:
        break;
      case 1:
        // With STUN enabled and DefaultStunId 4, a call with -1 waits and a call with 4 registers.
        // Where no default server was created both ids are -1, so the account does not wait.
        now = !StunEnabled || stunId == DefaultStunId;
        break;
      case 2:
        // OwnStunId is -1 until the server exists, so the first test stops -1 from matching it.
        // Creating the core user below also creates that server and its id.
        now = stunId != -1 && stunId == a->OwnStunId;
        break;
      default:
        now = false;
        break;
      }
    }
    if (now) {
      RegisterAccount(*a);
    } else {
      // Waits for its STUN server's discovery; the core user exists meanwhile.
      CreateCoreUser(*a);
    }
  }
}

void TAccountSystem::ForceRegisterAccounts(int stunId) {
  Log(log_, "AccountSystem : force register accounts : STUN = " + QString::number(stunId), 3);
  for (const auto& a : accounts_) {
    // Accounts already registering are skipped, so one on the force list, which AddToForceList
    // marks as registering, gets no second request here.
    if (!a->Enabled || a->UserId == VOIP_INVALID_ID || a->RegistrationState != rsRegistered) {
      continue;
    }
    bool again = false;
    if (a->Tech == kTechIax2) {
      again = stunId == -1;
    } else if (a->UseStun == 0) {
      again = stunId == -1;
    } else if (a->UseStun == 1) {
      again = stunId == -1 || stunId == DefaultStunId || !StunEnabled;
    } else if (a->UseStun == 2) {
      // A network change passes -1, which does not match: this account waits for the result of its
      // own server, restarted by ReconnectStunServers.
      again = stunId != -1 && stunId == a->OwnStunId;
    }
    // Any other usage names no STUN server the account could wait for: as at start-up, such an
    // account is not registered by a STUN result.
    if (again) {
      Log(log_, "Account - " + a->Name + " : registering again", 3);
      RegisterAccount(*a);
    }
  }
}

void TAccountSystem::NetworkChanged() {
  RegisterForceList();
  ReconnectStunServers();
  ForceRegisterAccounts(-1);
}

int TAccountSystem::ActivateDefaultStun() {
  Log(log_, QStringLiteral("AccountSystem : activating the default STUN server"), 3);
  const VoipEntries& core = Voip();
  // All five entries are tested together because ConfigureStunServer calls its three without a
  // test.
  if (!core.CreateStunServer || !core.SetStunServerHost || !core.SetStunServerPort ||
      !core.SetStunRefreshPeriod || !core.StartStunServer) {
    return 1;
  }
  // The server is made once; later calls configure and restart the same one, so the id that
  // accounts were given stays valid.
  if (DefaultStunId == VOIP_INVALID_ID) {
    int id = VOIP_INVALID_ID;
    if (core.CreateStunServer(&id) != VOIP_OK || id == VOIP_INVALID_ID) {
      return 1;
    }
    DefaultStunId = id;
    if (core.SetDefaultStunServer) {
      core.SetDefaultStunServer(id);
    }
  }
  ConfigureStunServer(DefaultStunId, StunHost, StunPort, StunRefreshPeriod,
                      QStringLiteral("Default"));
  // A server that fails to start is logged, and 0 is still returned because the server exists.
  // With STUN disabled it is configured but not started.
  if (StunEnabled && core.StartStunServer(DefaultStunId) != VOIP_OK) {
    LogText("error_stun_start_resolve", QStringLiteral("Default"));
  }
  return 0;
}

void TAccountSystem::ApplyAccountStun(TAccount& account) {
  Log(log_, "Account - " + account.Name + " : applying STUN options", 3);
  const VoipEntries& core = Voip();
  if (!core.SetUserStunServer || account.UserId == VOIP_INVALID_ID) {
    return;
  }
  switch (account.UseStun) {
  case 0:
    core.SetUserStunServer(-1, account.UserId);
    break;
  case 1:
    core.SetUserStunServer(DefaultStunId, account.UserId);
    break;
  case 2: {
    // The account's own server is made on first use and its id kept, so reactivating the account
    // or a network change reuses it.
    if (account.OwnStunId == VOIP_INVALID_ID) {
      int id = VOIP_INVALID_ID;
      if (!core.CreateStunServer || core.CreateStunServer(&id) != VOIP_OK ||
          id == VOIP_INVALID_ID) {
        LogText("error_stun_add", account.Name);
        // Told once the current event is done: this runs inside option and account handling.
        if (globals_ && globals_->ShowMessage) {
          QString text = Text("error_stun_add");
          ReplaceTextParam(1, account.Name, text);
          // Captures copies of the function and the texts, so it needs neither this object nor the
          // account when it runs.
          QTimer::singleShot(0, [show = globals_->ShowMessage, caption = Text("error"), text] {
            show(caption, text);
          });
        }
        return;
      }
      account.OwnStunId = id;
    }
    core.SetUserStunServer(account.OwnStunId, account.UserId);
    ConfigureStunServer(account.OwnStunId, account.StunHost, account.StunPort,
                        account.StunRefreshPeriod, account.Name);
    if (core.StartStunServer && core.StartStunServer(account.OwnStunId) != VOIP_OK) {
      LogText("error_stun_start_resolve", account.Name);
    }
    break;
  }
  default:
    break;
  }
}

void TAccountSystem::ReconnectStunServers() {
  Log(log_, QStringLiteral("AccountSystem : reconnect STUN servers"), 3);
  if (ActivateDefaultStun() == 1) {
    LogText("error_stun_add", StunHost);
  }
  for (const auto& a : accounts_) {
    if (a->Tech == kTechSip && a->UserId != VOIP_INVALID_ID) {
      ApplyAccountStun(*a);
    }
  }
}

void TAccountSystem::ConfigureStunServer(int id, const QString& host, int port, int period,
                                         const QString& owner) {
  const VoipEntries& core = Voip();
  if (core.SetStunServerHost(id, host.toUtf8().constData()) != VOIP_OK) {
    LogText("error_stun_set_host", owner);
  }
  if (core.SetStunServerPort(id, port) != VOIP_OK) {
    LogText("error_stun_set_port", owner);
  }
  if (core.SetStunRefreshPeriod(id, period) != VOIP_OK) {
    LogText("error_stun_set_refresh_period", owner);
  }
}

// Without a language system the key itself serves as the text.
QString TAccountSystem::Text(const char* key) const {
  return language_ ? language_->GetText(key) : QString::fromLatin1(key);
}

void TAccountSystem::LogText(const char* key, const QString& param) const {
  QString text = Text(key);
  ReplaceTextParam(1, param, text);
  Log(log_, text, 0);
}

// Adding twice keeps one entry. The state becomes registering although no request is sent now, so
// start-up registration passes the account over and the timer handles it.
void TAccountSystem::AddToForceList(TAccount* account) {
  if (std::find(force_list_.begin(), force_list_.end(), account) == force_list_.end()) {
    force_list_.push_back(account);
    Log(log_, "Added to force registration list : " + account->Name, 3);
  }
  account->RegistrationState = rsRegistering;
  Changed();
}

void TAccountSystem::RemoveFromForceList(TAccount* account) {
  const auto it = std::find(force_list_.begin(), force_list_.end(), account);
  if (it != force_list_.end()) {
    force_list_.erase(it);
    Log(log_, "Removed from force registration list : " + account->Name, 3);
  }
}

void TAccountSystem::RegisterForceList() {
  // A copy: registering can change the list (a refused request, a handler run meanwhile).
  const std::vector<TAccount*> list = force_list_;
  for (TAccount* a : list) {
    // Success is noticed at the next tick. A refused request leaves the account listed, so it is
    // tried again then.
    if (a->RegistrationState == rsRegistered) {
      RemoveFromForceList(a);
    } else {
      Log(log_, "Account - " + a->Name + " : forced register", 3);
      RegisterAccount(*a);
    }
  }
}

} // namespace vkx::app
