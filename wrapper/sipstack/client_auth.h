// Digest answers for the client usages that send requests of their own (subscriptions and
// publications): the credential of the account profile for the challenge's realm, or the
// first credential when the realm is unknown to the profile. SIP thread.
#pragma once

#include "profile.h"

#include <memory>

struct nua_handle_s;
struct sip_s;

namespace resip {

// Answers a 401/407 on `nh`; false when there is nothing to answer with or the same
// credentials were refused already. `attempts` counts the answers given for one request.
bool AnswerChallenge(const std::shared_ptr<UserProfile>& profile, nua_handle_s* nh,
                     const sip_s* sip, int status, int& attempts);

} // namespace resip
