/*
 * Picks the challenge header that fits the status, looks up a credential for its realm and has the
 * stack repeat the request with it. The caller keeps the attempt counter and must reset it for
 * each new request.
 */
#include "client_auth.h"

#include "log.h"

#include <sofia-sip/msg_header.h>
#include <sofia-sip/nua.h>
#include <sofia-sip/nua_tag.h>
#include <sofia-sip/sip.h>

namespace resip {

namespace {
constexpr const char* kLog = "client_auth";

std::string Unquoted(std::string text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    return text.substr(1, text.size() - 2);
  }
  return text;
}
} // namespace

bool AnswerChallenge(const std::shared_ptr<UserProfile>& profile, nua_handle_s* nh,
                     const sip_s* sip, int status, int& attempts) {
  if (!profile || !sip || !nh || attempts >= 2) {
    return false;
  }
  const msg_auth_t* challenge =
      status == 407 ? sip->sip_proxy_authenticate : sip->sip_www_authenticate;
  if (!challenge || !challenge->au_scheme) {
    return false;
  }
  const char* stale = msg_params_find(challenge->au_params, "stale=");
  // A second challenge means the credentials were refused, unless the server marks only the nonce
  // as stale.
  if (attempts > 0 && !(stale && isEqualNoCase(Unquoted(stale), "true"))) {
    VKX_DEBUG(kLog, "credentials refused");
    return false;
  }
  const char* realmParam = msg_params_find(challenge->au_params, "realm=");
  const std::string realm = realmParam ? Unquoted(realmParam) : std::string();
  const auto credential = profile->getDigestCredential(realm);
  // The credential text below separates its fields with colons, so a user name holding one would
  // be split wrongly.
  if (!credential || credential->user.find(':') != std::string::npos) {
    VKX_DEBUG(kLog, "no usable credential for realm " << realm);
    return false;
  }
  // Realm pbx and user 200 give Digest:"pbx":200: followed by the password.
  const std::string auth = std::string(challenge->au_scheme) + ":\"" + realm +
                           "\":" + credential->user + ":" + credential->password;
  ++attempts;
  nua_authenticate(nh, NUTAG_AUTH(auth.c_str()), TAG_END());
  return true;
}

} // namespace resip
