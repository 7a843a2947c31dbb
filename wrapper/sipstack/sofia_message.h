// Copies a message that sofia-sip parsed into the layer's own SipMessage. SIP thread only.
#pragma once

#include "sip_message.h"

struct sip_s;
struct msg_s;

namespace resip {

// `msg` may be null (no source address and no header list then). `fromWire` is false for
// answers that the stack made up itself.
SipMessage FromSofia(const sip_s* sip, msg_s* msg);

} // namespace resip
