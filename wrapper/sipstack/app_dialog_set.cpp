/*
 * Supplies the default behaviour: no profile of its own, ending left to the manager, and a plain
 * set for each request.
 */
#include "app_dialog_set.h"

#include "dialog_usage_manager.h"

namespace resip {

std::shared_ptr<UserProfile> AppDialogSet::selectUASUserProfile(const SipMessage&) {
  return nullptr;
}

void AppDialogSet::end() {
  dum_.endDialogSet(this);
}

AppDialogSet* AppDialogSetFactory::createAppDialogSet(DialogUsageManager& dum, const SipMessage&) {
  return new AppDialogSet(dum);
}

} // namespace resip
