// The SIP user agent manager: owns the SIP accounts and calls and runs the SIP thread.
#pragma once

#include "appl_event_queue.h"

#include <string>

class SipCallManager {
public:
  SipCallManager(CoreEventCallbacks* callbacks, const std::string& userAgent, int sipPort);
  ~SipCallManager();
  SipCallManager(const SipCallManager&) = delete;
  SipCallManager& operator=(const SipCallManager&) = delete;

  ApplEventQueue& queue() { return queue_; }
  const std::string& userAgent() const { return userAgent_; }
  int sipPort() const { return sipPort_; }
  // The DNS part that the IAX2 side shares; none until the SIP stack runs.
  void* dnsInterface() { return nullptr; }

private:
  ApplEventQueue queue_;
  std::string userAgent_;
  int sipPort_;
};
