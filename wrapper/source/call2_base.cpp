#include "call2_base.h"

#include "object_id.h"

namespace vkx {

Call2Base::Call2Base(int protocol) : id_(NextObjectId()), protocol_(protocol) {}

int Call2Base::AssignUser(const std::shared_ptr<User2>& user) {
  if (user_) {
    return -2;
  }
  user_ = user;
  dtmfMode_ = user ? user->GetDtmfMode() : 1;
  onUserAssigned();
  return 0;
}

void Call2Base::Destroy() {
  user_.reset();
}

} // namespace vkx
