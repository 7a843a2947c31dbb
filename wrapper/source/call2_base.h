// Common implementation of the calls of the plugged-in protocols.
#pragma once

#include "protocol_manager.h"

namespace vkx {

class Call2Base : public Call2 {
public:
  explicit Call2Base(int protocol);
  ~Call2Base() override = default;

  int GetId() const override { return id_; }
  int GetProtocol() const { return protocol_; }
  // -2 when the call already has a user; otherwise takes over the user's DTMF mode.
  int AssignUser(const std::shared_ptr<User2>& user) override;
  void Destroy() override;

  virtual std::recursive_mutex* GetMutex() = 0;
  virtual void onUserAssigned() = 0;

protected:
  std::shared_ptr<User2> user() const { return user_; }
  int dtmfMode() const { return dtmfMode_; }

private:
  int id_;
  int protocol_;
  std::shared_ptr<User2> user_;
  int dtmfMode_ = 1;
};

} // namespace vkx
