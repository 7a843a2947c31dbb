// A unit of work that an API thread hands to the SIP thread (DialogUsageManager::post).
#pragma once

namespace resip {

class DumCommand {
public:
  virtual ~DumCommand() = default;
  // Runs on the SIP thread.
  virtual void executeCommand() = 0;
};

} // namespace resip
