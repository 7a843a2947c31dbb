#include "account_system.h"

#include "core_binding.h"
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

bool TAccountSystem::RegisterAccount(TAccount& account) {
  const VoipEntries& core = Voip();
  if (!core.AddUser || !core.RegisterUser) {
    return false;
  }
  if (account.UserId == VOIP_INVALID_ID) {
    const QByteArray user = account.UserName.toUtf8(), password = account.Password.toUtf8(),
                     host = account.Host.toUtf8(), domain = account.Context.toUtf8(),
                     callerId = account.CallerId.toUtf8();
    const int id = core.AddUser(account.Tech, user.constData(), password.constData(),
                                host.constData(), domain.constData(), callerId.constData(), 0);
    if (id < 0) {
      Log(log_, "Cannot create the core user of account " + account.Name, 3);
      return false;
    }
    account.UserId = id;
    if (!account.AuthUserName.isEmpty() && core.SetUserAuthUsername) {
      core.SetUserAuthUsername(id, account.AuthUserName.toUtf8().constData());
    }
    if (core.SetUserTransport) {
      core.SetUserTransport(id, account.Transport);
    }
    if (core.SetUserRegistrationExpiry) {
      core.SetUserRegistrationExpiry(id, account.Expiry);
    }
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
    if (a->Enabled && a->RegisterOnStartup && a->UserId == VOIP_INVALID_ID) {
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
