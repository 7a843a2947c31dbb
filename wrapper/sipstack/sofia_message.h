// Copies a message that sofia-sip parsed into the layer's own SipMessage. SIP thread only.
#pragma once

#include "sip_message.h"

struct sip_s;
struct msg_s;

#include <cstddef>

namespace resip {

// Contacts copied from one message at most (as the list and as header fields): a registrar's
// answer may list every binding of the address of record, and a broken one lists thousands,
// each copy of which would hold the SIP thread at every refresh. Those beyond are not read.
constexpr std::size_t kMaxContactsRead = 64;

// What a copy holds beside the start line, the typed headers and the body: the list of every
// header as text too, or not (the caller reads the typed headers only).
enum class HeaderCopy { All, TypedOnly };

// `msg` may be null (no source address and no header list then). `fromWire` is false for
// answers that the stack made up itself.
SipMessage FromSofia(const sip_s* sip, msg_s* msg, HeaderCopy headers = HeaderCopy::All);

} // namespace resip
