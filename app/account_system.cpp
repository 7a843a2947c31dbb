#include "account_system.h"

#include "core_binding.h"
#include "language_system.h"
#include "log_service.h"

#include <algorithm>

namespace vkx::app {

TAccount* TAccountSystem::AddAccount(std::unique_ptr<TAccount> account) {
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

TAccount* TAccountSystem::DefaultAccount() const {
  if (TAccount* named = FindByName(DefaultName); named && named->Enabled) {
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
  if (account.UserId != VOIP_INVALID_ID) {
    return true;
  }
  if (!core.AddUser) {
    return false;
  }
  const QByteArray user = account.UserName.toUtf8(), password = account.Password.toUtf8(),
                   host = account.Host.toUtf8(), domain = account.Context.toUtf8(),
                   callerId = account.CallerId.toUtf8();
  const int id = core.AddUser(account.Tech, user.constData(), password.constData(),
                              host.constData(), domain.constData(), callerId.constData(), 0);
  if (id < 0) {
    Log(log_, "Account - " + account.Name + " : failed to create", 3);
    return false;
  }
  account.UserId = id;
  Log(log_, "Account - " + account.Name + " : UserID = " + QString::number(id), 3);
  if (!account.AuthUserName.isEmpty() && core.SetUserAuthUsername) {
    core.SetUserAuthUsername(id, account.AuthUserName.toUtf8().constData());
  }
  if (account.CustomCodecs && account.Codecs) {
    account.Codecs->ApplySettings(&account);
  }
  if (core.SetUserTransport) {
    core.SetUserTransport(id, account.Transport);
  }
  if (core.SetUserRegistrationExpiry) {
    core.SetUserRegistrationExpiry(id, account.Expiry);
  }
  if (account.Tech == kTechSip) {
    ApplyAccountStun(account);
  }
  return true;
}

bool TAccountSystem::RegisterAccount(TAccount& account) {
  const VoipEntries& core = Voip();
  if (!core.RegisterUser || !CreateCoreUser(account)) {
    return false;
  }
  account.RegistrationState = rsRegistering;
  const bool ok = core.RegisterUser(account.UserId) == VOIP_OK;
  if (!ok) {
    account.RegistrationState = rsNotRegistered;
  }
  Changed();
  return ok;
}

bool TAccountSystem::ReactivateAccount(TAccount& account, bool registerIt) {
  Log(log_, "Account - " + account.Name + " : reactivating", 3);
  retries_.erase(std::remove(retries_.begin(), retries_.end(), &account), retries_.end());
  const VoipEntries& core = Voip();
  const int wasState = account.RegistrationState;
  if (account.UserId != VOIP_INVALID_ID) {
    if (account.RegistrationState != rsNotRegistered) {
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
  if (registerIt && (wasState != rsNotRegistered || account.RegisterOnStartup)) {
    return RegisterAccount(account);
  }
  return true;
}

void TAccountSystem::ActivateAccounts() {
  Log(log_, QStringLiteral("AccountSystem : activating accounts ---------------"), 3);
  for (const auto& a : accounts_) {
    ReactivateAccount(*a, false);
  }
}

void TAccountSystem::SelectAccount(TAccount* account) {
  if (account) {
    Log(log_, "Account - " + account->Name + " : selecting", 3);
  }
  selected_ = account;
  Changed();
}

void TAccountSystem::RegisterOnStartup(int stunId) {
  Log(log_, "AccountSystem : registering accounts on startup : STUN = " + QString::number(stunId),
      3);
  for (const auto& a : accounts_) {
    if (!a->Enabled || !a->RegisterOnStartup || a->RegistrationState != rsNotRegistered) {
      continue;
    }
    bool now = true;
    if (a->Tech == kTechSip) {
      switch (a->UseStun) {
      case 0:
        break;
      case 1:
        now = !StunEnabled || stunId == DefaultStunId;
        break;
      case 2:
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
    } else {
      again = stunId != -1 && stunId == a->OwnStunId;
    }
    if (again) {
      Log(log_, "Account - " + a->Name + " : registering again", 3);
      RegisterAccount(*a);
    }
  }
}

void TAccountSystem::NetworkChanged() {
  RegisterRetries();
  ReconnectStunServers();
  ForceRegisterAccounts(-1);
}

int TAccountSystem::ActivateDefaultStun() {
  Log(log_, QStringLiteral("AccountSystem : activating the default STUN server"), 3);
  const VoipEntries& core = Voip();
  if (!core.CreateStunServer || !core.SetStunServerHost || !core.SetStunServerPort ||
      !core.SetStunRefreshPeriod || !core.StartStunServer) {
    return 1;
  }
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
  if (StunEnabled && core.StartStunServer(DefaultStunId) != VOIP_OK) {
    LogStunError("error_stun_start_resolve", QStringLiteral("Default"));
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
    if (account.OwnStunId == VOIP_INVALID_ID) {
      int id = VOIP_INVALID_ID;
      if (!core.CreateStunServer || core.CreateStunServer(&id) != VOIP_OK ||
          id == VOIP_INVALID_ID) {
        Log(log_, Text("error_stun_add"), 0);
        return;
      }
      account.OwnStunId = id;
    }
    core.SetUserStunServer(account.OwnStunId, account.UserId);
    ConfigureStunServer(account.OwnStunId, account.StunHost, account.StunPort,
                        account.StunRefreshPeriod, account.Name);
    if (core.StartStunServer && core.StartStunServer(account.OwnStunId) != VOIP_OK) {
      LogStunError("error_stun_start_resolve", account.Name);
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
    Log(log_, Text("error_stun_add"), 0);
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
    LogStunError("error_stun_set_host", owner);
  }
  if (core.SetStunServerPort(id, port) != VOIP_OK) {
    LogStunError("error_stun_set_port", owner);
  }
  if (core.SetStunRefreshPeriod(id, period) != VOIP_OK) {
    LogStunError("error_stun_set_refresh_period", owner);
  }
}

QString TAccountSystem::Text(const char* key) const {
  return language_ ? language_->GetText(key) : QString::fromLatin1(key);
}

void TAccountSystem::LogStunError(const char* key, const QString& owner) const {
  QString text = Text(key);
  ReplaceTextParam(1, owner, text);
  Log(log_, text, 0);
}

void TAccountSystem::AddRetry(TAccount* account) {
  if (std::find(retries_.begin(), retries_.end(), account) == retries_.end()) {
    retries_.push_back(account);
  }
}

void TAccountSystem::RegisterRetries() {
  std::vector<TAccount*> retries;
  retries.swap(retries_);
  for (TAccount* a : retries) {
    RegisterAccount(*a);
  }
}

} // namespace vkx::app
