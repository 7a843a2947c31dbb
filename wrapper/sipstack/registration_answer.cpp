#include "registration_answer.h"

#include <sofia-sip/msg_header.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_protos.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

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
  for (sip_contact_t* m = sip->sip_contact; m; m = m->m_next) {
    if (!m->m_expires) {
      continue;
    }
    errno = 0;
    char* end = nullptr;
    const unsigned long seconds = std::strtoul(m->m_expires, &end, 10);
    if (end == m->m_expires) {
      continue; // not a number: the stack ignores it too
    }
    if (errno != ERANGE && *end == '\0' && Clamp(seconds) == seconds) {
      continue;
    }
    // A time out of bounds is not trusted: dropped, so that the stack takes the Expires
    // header's time (bounded as above) or, without one, the time our REGISTER asked for.
    if (msg_header_remove_param(reinterpret_cast<msg_common_t*>(m), "expires") > 0) {
      changed = true;
    }
  }
  return changed;
}

} // namespace resip
