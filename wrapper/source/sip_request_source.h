// Whether an out-of-dialog request that acts on an account (an unsolicited message-waiting
// NOTIFY, a remote call-control REFER) comes from that account's registrar or outbound
// proxy, judged by the request's source address: the address the registration's answers come
// from, the next hop's address as the core looked it up, or a server named by its address.
// It never looks a name up itself.
#pragma once

#include "sip_message.h"

class SipUser;

bool FromAccountServer(const SipUser& user, const resip::Tuple& source);

// Whether an incoming call for the account is the account's own: it came through the account's
// registrar or proxy, or the account has neither (a direct-dial account takes calls from
// anyone). Anyone else who dials the account's user at our address directly is a stranger.
bool CallThroughAccountServer(const SipUser& user, const resip::Tuple& source);
