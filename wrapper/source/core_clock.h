// The core clock: seconds from a monotonic source, and its 31-bit millisecond tick.
#pragma once

#include <cstdint>

namespace vkx {

// Seconds since an arbitrary origin; only differences are meaningful.
double GetCoreTime();

// The core clock in milliseconds, masked to 31 bits (wraps about every 24.8 days).
int GetTickMs();

// Difference of two ticks, masked to 31 bits again (so a wrap between them is harmless).
inline int TickDiff(int later, int earlier) {
  return (later - earlier) & 0x7FFFFFFF;
}

// Asks for the millisecond clock instead of the high-resolution one from the next InitCoreClock.
void SetCoreClockPrefersMilliseconds(bool flag);
bool CoreClockPrefersMilliseconds();

// Fixes the clock mode from the stored preference; the sound-device layer calls it on start-up.
void InitCoreClock();

// True while the clock runs in whole milliseconds.
bool CoreClockIsMilliseconds();

} // namespace vkx
