// Application dialog sets: the object the core attaches to every dialog set (a REGISTER, an
// INVITE with its forks, an out-of-dialog request) and the factory that makes one for every
// dialog set a request from the network opens.
#pragma once

#include "profile.h"
#include "sip_message.h"

#include <memory>

namespace resip {

class DialogUsageManager;

class AppDialogSet {
public:
  explicit AppDialogSet(DialogUsageManager& dum) : dum_(dum) {}
  virtual ~AppDialogSet() = default;
  AppDialogSet(const AppDialogSet&) = delete;
  AppDialogSet& operator=(const AppDialogSet&) = delete;

  // The profile of a request that opened this set; the base class answers null (the
  // dialog usage manager then uses its master profile).
  virtual std::shared_ptr<UserProfile> selectUASUserProfile(const SipMessage& request);
  // Ends every usage of the set: a pending request is abandoned without callbacks.
  // Any thread.
  void end();
  DialogUsageManager& dum() { return dum_; }

private:
  DialogUsageManager& dum_;
};

class AppDialogSetFactory {
public:
  virtual ~AppDialogSetFactory() = default;
  // The new set for a request from the network; the dialog usage manager owns it.
  virtual AppDialogSet* createAppDialogSet(DialogUsageManager& dum, const SipMessage& request);
};

} // namespace resip
