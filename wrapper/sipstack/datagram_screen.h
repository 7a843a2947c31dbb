// A look at the datagrams waiting on the SIP stack's UDP socket before the stack reads them:
// INVITEs that InviteAdmission refuses are taken off the socket unread by the stack.
//
// The stack owns the socket and reads one datagram each time the event loop finds it readable;
// the look runs on the same thread just before each wait of that loop, so every datagram is at
// the head of the socket's queue when a look is taken, and a look and a read never overlap.
// The look peeks (the datagram stays queued for the stack) and takes off only what is refused.
#pragma once

#include "invite_admission.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace resip {

class DatagramScreen {
public:
  using Clock = InviteAdmission::Clock;
  // Datagrams taken off in one look at most: a sender faster than that still lets the loop
  // run its timers and the stack read between looks.
  static constexpr int kMaxPerLook = 256;

  // Screens the process's IPv4 UDP sockets bound to `port` (the stack's own: one per local
  // address it listens on); screens nothing when there are none.
  void attach(int port);
  void detach() { fds_.clear(); }

  // Takes the refused INVITEs off the head of each socket's queue; returns how many.
  int look(Clock::time_point now);

  // Off: every datagram is left to the stack. Any thread.
  void setEnabled(bool on) { enabled_ = on; }

  InviteAdmission& admission() { return admission_; }

  // The descriptors of the process's IPv4 UDP sockets bound to `port`, on any address.
  static std::vector<int> FindUdpSockets(int port);

private:
  int lookAt(int fd, Clock::time_point now);
  void report(std::uint32_t address, Clock::time_point now);

  std::vector<int> fds_;
  std::atomic<bool> enabled_{true};
  InviteAdmission admission_;
  // Refusals are logged once at the start of a flood and then as a count now and then.
  unsigned long refusedUnreported_ = 0;
  Clock::time_point lastReport_{};
};

} // namespace resip
