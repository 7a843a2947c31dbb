// Registers every message body class of the core with the contents factory, once per process
// (later calls do nothing). Called while the SIP user agent is built, before any message can be
// read.
#pragma once

namespace resip {

void RegisterBodyTypes();

} // namespace resip
