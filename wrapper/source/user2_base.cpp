#include "user2_base.h"

#include "codec_table.h"
#include "object_id.h"

#include <algorithm>

namespace vkx {

User2Base::User2Base(std::string name, std::string host, int protocol,
                     std::shared_ptr<User2> parent, bool anonymous)
    : name_(std::move(name)), host_(std::move(host)), protocol_(protocol), id_(NextObjectId()),
      parent_(std::move(parent)), anonymous_(anonymous) {}

User2Base::~User2Base() = default;

int User2Base::SetRegInterval(int seconds) {
  std::lock_guard lock(*GetMutex());
  regInterval_ = std::max(seconds, 20);
  return 0;
}

int User2Base::GetRegInterval() {
  std::lock_guard lock(*GetMutex());
  return regInterval_;
}

int User2Base::AddCodec(int codecId) {
  if (!IsSupportedAudioCodec(codecId)) {
    return -2;
  }
  std::lock_guard lock(*GetMutex());
  codecs_.remove(codecId); // an existing entry moves to the end
  codecs_.push_back(codecId);
  return 0;
}

int User2Base::ClearCodecs() {
  std::lock_guard lock(*GetMutex());
  codecs_.clear();
  return 0;
}

bool User2Base::GetCodecs(std::list<int>& out) {
  std::shared_ptr<User2> parent;
  {
    std::lock_guard lock(*GetMutex());
    if (!codecs_.empty()) {
      out = codecs_;
      return true;
    }
    parent = parent_;
  }
  // Ask the parent outside our own lock: the parent's lock is independent of ours.
  if (parent) {
    return parent->GetCodecs(out);
  }
  out.clear();
  return false;
}

int User2Base::SetDtmfMode(int mode) {
  std::lock_guard lock(*GetMutex());
  dtmfMode_ = mode;
  return 0;
}

int User2Base::GetDtmfMode() {
  std::lock_guard lock(*GetMutex());
  return dtmfMode_;
}

} // namespace vkx
