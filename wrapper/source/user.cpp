#include "user.h"

#include "codec_table.h"
#include "object_id.h"

#include <algorithm>

User::User(const std::string& proxy, const std::string& userName, const std::string& password,
           const std::string& domain, const std::string& displayName, bool enabled)
    : proxy_(proxy), userName_(userName), password_(password), domain_(domain),
      displayName_(displayName), id_(vkx::NextObjectId()), enabled_(enabled) {}

User::User(const User& other)
    : proxy_(other.proxy_), userName_(other.userName_), password_(other.password_),
      domain_(other.domain_), displayName_(other.displayName_), state_(other.state_),
      id_(other.id_), extraValue_(other.extraValue_), enabled_(other.enabled_),
      regExpiry_(other.regExpiry_), retryFactor_(other.retryFactor_), dnsResult_(other.dnsResult_),
      resolvedAddress_(other.resolvedAddress_), dtmfMode_(other.dtmfMode_) {
  std::lock_guard lock(other.mutex_);
  codecs_ = other.codecs_;
}

User::~User() = default;

int User::Register() {
  state_ = 2;
  return 0;
}

int User::Unregister() {
  state_ = 0;
  return 0;
}

int User::SetRegExpiry(int seconds) {
  regExpiry_ = std::max(seconds, 20);
  return 0;
}

int User::AddCodec(int codecId) {
  if (!IsSupportedAudioCodec(codecId)) {
    return -2;
  }
  std::lock_guard lock(mutex_);
  codecs_.remove(codecId);
  codecs_.push_back(codecId);
  return 0;
}

int User::ClearCodecs() {
  std::lock_guard lock(mutex_);
  codecs_.clear();
  return 0;
}

void User::GetCodecs(std::list<int>& out) const {
  std::lock_guard lock(mutex_);
  out = codecs_;
}
