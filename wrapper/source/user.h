// The protocol-independent part of a SIP account: identity, credentials, registration state
// and codec list.
#pragma once

#include <list>
#include <mutex>
#include <string>

class User {
public:
  User(const std::string& proxy, const std::string& userName, const std::string& password,
       const std::string& domain, const std::string& displayName, bool enabled);
  User(const User& other);
  User& operator=(const User&) = delete;
  virtual ~User();

  virtual int Register();
  virtual int Unregister();
  virtual const std::string& GetUserName() const { return userName_; }
  virtual const std::string& GetPassword() const { return password_; }
  virtual const std::string& GetProxy() const { return proxy_; }
  virtual const std::string& GetDisplayName() const { return displayName_; }
  virtual const std::string& GetDomain() const { return domain_; }
  virtual int GetId() const { return id_; }
  virtual int GetState() const { return state_; }
  virtual int GetExtraValue() const { return extraValue_; }
  virtual bool IsEnabled() const { return enabled_; }
  virtual void* GetDnsResult() const { return dnsResult_; }
  virtual int GetResolvedAddress() const { return resolvedAddress_; }
  virtual int GetDtmfMode() const { return dtmfMode_; }
  virtual int GetRegExpiry() const { return regExpiry_; }
  virtual void SetUserName(const std::string& text) { userName_ = text; }
  virtual void SetPassword(const std::string& text) { password_ = text; }
  virtual void SetDisplayName(const std::string& text) { displayName_ = text; }
  virtual void SetState(int state) { state_ = state; }
  virtual void SetExtraValue(int value) { extraValue_ = value; }
  virtual void SetDomain(const std::string& text) { domain_ = text; }
  virtual void SetDnsResult(void* result) { dnsResult_ = result; }
  virtual void SetResolvedAddress(int address) { resolvedAddress_ = address; }
  virtual void SetDtmfMode(int mode) { dtmfMode_ = mode; }
  // Stores max(seconds, 20).
  virtual int SetRegExpiry(int seconds);

  int AddCodec(int codecId);
  int ClearCodecs();
  void GetCodecs(std::list<int>& out) const;

  int GetRetryFactor() const { return retryFactor_; }
  void SetRetryFactor(int factor) { retryFactor_ = factor; }

private:
  std::string proxy_;
  std::string userName_;
  std::string password_;
  std::string domain_;
  std::string displayName_;
  mutable std::recursive_mutex mutex_; // guards codecs_
  std::list<int> codecs_;
  int state_ = 0;
  int id_;
  int extraValue_ = 0;
  bool enabled_;
  int regExpiry_ = 70;
  int retryFactor_ = 2;
  void* dnsResult_ = nullptr;
  int resolvedAddress_ = 0;
  int dtmfMode_ = 1;
};
