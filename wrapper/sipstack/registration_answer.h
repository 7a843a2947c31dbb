// The registrar's word on how long a registration lasts, as the stack reads it from a 2xx
// answer to REGISTER (the Expires header field and each Contact's expires parameter), from
// which it schedules the refresh at about half that time. A broken or hostile registrar that
// names a time near the top of the field's range (Expires: 4294967295) makes the stack's
// arithmetic overflow and refresh at once, again and again. So before the stack reads such an
// answer, the Expires header's time is brought to at most kMaxSeconds and, where it is not 0 (a
// binding that ended), to at least kMinSeconds, as a registrar's Min-Expires would; a Contact's
// expires parameter out of those bounds is dropped, so that the stack takes the header's time
// or the time our REGISTER asked for.
#pragma once

#include <cstdint>

struct msg_s;

namespace resip {

struct RegistrationAnswer {
  static constexpr std::uint32_t kMinSeconds = 60;
  static constexpr std::uint32_t kMaxSeconds = 24 * 3600;
  // A number of seconds within the bounds (0 stays 0).
  static std::uint32_t Clamp(unsigned long seconds);
  // Bounds the times of `msg` as above when it is a 2xx answer to REGISTER; other
  // messages are left as they are. True when anything was changed.
  static bool Bound(msg_s* msg);
};

} // namespace resip
