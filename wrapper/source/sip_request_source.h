// Whether an out-of-dialog request that acts on an account (an unsolicited message-waiting
// NOTIFY, a remote call-control REFER) comes from that account's registrar or outbound
// proxy, judged by the request's source address.
#pragma once

#include "sip_message.h"

class SipUser;

bool FromAccountServer(const SipUser& user, const resip::Tuple& source);
