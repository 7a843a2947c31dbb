// Common implementation of the users of the plugged-in protocols, and the call manager's
// default (anonymous) user whose codec list the others fall back to.
#pragma once

#include "protocol_manager.h"

namespace vkx {

class User2Base : public User2 {
public:
  User2Base(std::string name, std::string host, int protocol, std::shared_ptr<User2> parent,
            bool anonymous);
  ~User2Base() override;

  int GetId() const override { return id_; }
  int GetProtocol() const override { return protocol_; }
  const std::string& GetName() const override { return name_; }
  const std::string& GetHost() const override { return host_; }
  int SetRegInterval(int seconds) override;
  int GetRegInterval();
  int AddCodec(int codecId) override;
  int ClearCodecs() override;
  // The user's own list, or its parent's when the own list is empty.
  bool GetCodecs(std::list<int>& out) override;
  bool IsAnonymous() const override { return anonymous_; }
  int SetDtmfMode(int mode) override;
  int GetDtmfMode() override;

  // The mutex that guards this user's settings.
  virtual std::recursive_mutex* GetMutex() = 0;

private:
  std::string name_;
  std::string host_;
  int protocol_;
  int id_;
  int regInterval_ = 1800;
  std::list<int> codecs_;
  std::shared_ptr<User2> parent_;
  bool anonymous_;
  int dtmfMode_ = 1;
};

class User2Default final : public User2Base {
public:
  User2Default() : User2Base("default", "", kFamilyDefault, nullptr, true) {}

  int Register() override { return -2; }
  int Unregister() override { return -2; }
  int CreateCall(std::shared_ptr<Call2>&) override { return -2; }
  void Shutdown() override {}
  void Destroy() override {}
  std::recursive_mutex* GetMutex() override { return &mutex_; }

private:
  std::recursive_mutex mutex_;
};

} // namespace vkx
