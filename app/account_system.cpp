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
  return true;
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

void TAccountSystem::StunSetupFailed(const char* key, const QString& name) {
  QString text = language_ ? language_->GetText(key) : QString::fromLatin1(key);
  ReplaceTextParam(1, name, text);
  Log(log_, text, 0);
}

int TAccountSystem::ActivateDefaultStun() {
  Log(log_, QStringLiteral("AccountSystem : activating the default STUN server"), 3);
  const VoipEntries& core = Voip();
  if (DefaultStunId == VOIP_INVALID_ID) {
    int id = VOIP_INVALID_ID;
    if (!core.CreateStunServer || core.CreateStunServer(&id) != VOIP_OK || id < 0) {
      return 1;
    }
    DefaultStunId = id;
    if (core.SetDefaultStunServer) {
      core.SetDefaultStunServer(id);
    }
  }
  const QString name = QStringLiteral("Default");
  if (!core.SetStunServerHost ||
      core.SetStunServerHost(DefaultStunId, DefaultStunHost.toUtf8().constData()) != VOIP_OK) {
    StunSetupFailed("error_stun_set_host", name);
  }
  if (!core.SetStunServerPort ||
      core.SetStunServerPort(DefaultStunId, DefaultStunPort) != VOIP_OK) {
    StunSetupFailed("error_stun_set_port", name);
  }
  if (!core.SetStunRefreshPeriod ||
      core.SetStunRefreshPeriod(DefaultStunId, DefaultStunRefreshPeriod) != VOIP_OK) {
    StunSetupFailed("error_stun_set_refresh_period", name);
  }
  if (DefaultStunEnabled &&
      (!core.StartStunServer || core.StartStunServer(DefaultStunId) != VOIP_OK)) {
    StunSetupFailed("error_stun_start_resolve", name);
  }
  return 0;
}

bool TAccountSystem::RegisterAccount(TAccount& account) {
  const VoipEntries& core = Voip();
  if (!core.AddUser || !core.RegisterUser) {
    return false;
  }
  if (account.UserId == VOIP_INVALID_ID && !CreateCoreUser(account)) {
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

void TAccountSystem::RegisterOnStartup() {
  for (const auto& a : accounts_) {
    if (a->Enabled && a->RegisterOnStartup && a->RegistrationState == rsNotRegistered) {
      RegisterAccount(*a);
    }
  }
}

void TAccountSystem::ReRegisterAll() {
  for (const auto& a : accounts_) {
    if (a->Enabled && a->UserId != VOIP_INVALID_ID && a->RegistrationState != rsNotRegistered) {
      Log(log_, "Network change: registering " + a->Name + " again", 3);
      RegisterAccount(*a);
    }
  }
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
