// A UDP socket connected to itself on 127.0.0.1 that another thread signals to wake a select
// loop. The owner embeds the handle, puts it in its read set and discards one 4-byte datagram
// whenever it is readable.
#pragma once

namespace VkxMedia {

class WakeupSocket {
public:
  WakeupSocket() = delete;
  // Closes whatever the handle holds and makes a fresh socket (-1 when that fails; the next
  // Signal then tries again).
  static void Reset(int& handle);
  // Queues up to two wake-ups; a full socket means one is already pending.
  static void Signal(int& handle);
  static void Close(int& handle);
  // Reads and discards one pending wake-up; false when none was pending.
  static bool Drain(int handle);
};

} // namespace VkxMedia
