#include "sip_publisher.h"

#include "log.h"

namespace {
constexpr const char* kLog = "sip_publisher";
}

void SipPublisher::ProcessTimers(double) {}

int SipPublisher::Add(int userId, int, const std::string&, int,
                      const std::shared_ptr<resip::UserProfile>&) {
  VKX_DEBUG(kLog, "Add: user " << userId << ": presence publication is not available");
  return -2;
}

int SipPublisher::Remove(int userId) {
  VKX_DEBUG(kLog, "Remove: user= " << userId);
  return -2; // no publication exists
}

void SipPublisher::RemoveAll() {
  VKX_DEBUG(kLog, "RemoveAll: 0 publications");
}
