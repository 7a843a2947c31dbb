// A REGISTER dialog set that hears the outcome of its own REGISTER: the SIP manager's
// registration handlers pass every outcome whose dialog set is one of these to it instead of
// treating it as an account's registration.
#pragma once

#include "app_dialog_set.h"
#include "client_registration.h"
#include "dum_handlers.h"
#include "handles.h"

class VkxRegAppDialogSet : public resip::AppDialogSet, public resip::ClientRegistrationHandler {
public:
  explicit VkxRegAppDialogSet(resip::DialogUsageManager& dum) : resip::AppDialogSet(dum) {}

  // The dialog set of `handle` when it is one of these, else null.
  static VkxRegAppDialogSet* Of(const resip::ClientRegistrationHandle& handle) {
    resip::ClientRegistration* registration = handle.get();
    return registration ? dynamic_cast<VkxRegAppDialogSet*>(registration->appDialogSet()) : nullptr;
  }
};
