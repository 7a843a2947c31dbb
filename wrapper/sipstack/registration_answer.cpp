#include "registration_answer.h"

#include <sofia-sip/msg_header.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_protos.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

namespace resip {

std::uint32_t RegistrationAnswer::Clamp(unsigned long seconds) {
  if (seconds == 0) {
    return 0;
  }
  return static_cast<std::uint32_t>(std::clamp<unsigned long>(seconds, kMinSeconds, kMaxSeconds));
}

bool RegistrationAnswer::Bound(msg_s* msg) {
  sip_t* sip = sip_object(msg);
  if (!sip || !sip->sip_status || sip->sip_status->st_status < 200 ||
      sip->sip_status->st_status >= 300 || !sip->sip_cseq ||
      sip->sip_cseq->cs_method != sip_method_register) {
    return false;
  }
  bool changed = false;
  if (sip->sip_expires) {
    const std::uint32_t bounded = Clamp(sip->sip_expires->ex_delta);
    if (bounded != sip->sip_expires->ex_delta) {
      sip->sip_expires->ex_delta = bounded;
      changed = true;
    }
  }
  su_home_t* home = msg_home(msg);
  for (sip_contact_t* m = sip->sip_contact; m; m = m->m_next) {
    if (!m->m_expires) {
      continue;
    }
    // The parameter's digits as written; anything the number's range cannot hold counts as
    // the longest time.
    errno = 0;
    char* end = nullptr;
    unsigned long seconds = std::strtoul(m->m_expires, &end, 10);
    if (end == m->m_expires) {
      continue; // not a number: the stack ignores it too
    }
    if (errno == ERANGE) {
      seconds = RegistrationAnswer::kMaxSeconds;
    }
    const std::uint32_t bounded = Clamp(seconds);
    if (bounded == seconds && errno != ERANGE && *end == '\0') {
      continue;
    }
    const std::string parameter = "expires=" + std::to_string(bounded);
    if (msg_header_replace_param(home, reinterpret_cast<msg_common_t*>(m), parameter.c_str()) >=
        0) {
      changed = true;
    }
  }
  return changed;
}

} // namespace resip
