#include "sip_client_sub_helper.h"

#include "log.h"

void SipClientSubHelper::ProcessTimers(double nowMs) {
  std::lock_guard lock(mutex_);
  timers_.Process(nowMs);
}

int SipClientSubHelper::NotAvailable(const char* operation) const {
  VKX_DEBUG("sip_subscriptions",
            operation << ": " << package_ << " subscriptions are not available");
  return -2;
}
