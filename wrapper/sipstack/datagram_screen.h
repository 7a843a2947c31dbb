// A look at the datagrams waiting on the SIP stack's UDP socket just before the stack reads
// one: INVITEs that InviteAdmission refuses, and requests that RequestAdmission refuses, are
// taken off the socket unread by the stack.
//
// The stack owns the socket. Its transport asks the size of the datagram at the head of the
// queue before each read (su_getmsgsize), whichever path reads: the event loop's wait, or the
// waits the library runs from inside its own timers while it repeats many answers. The core
// defines that size query itself (the library calls it through its symbol table, so the
// definition of the program or of libwrapper.so is the one it reaches), and the query looks
// first: every datagram the stack reads was judged, and a look and a read never overlap. The
// look peeks (the datagram stays queued for the stack) and takes off only what is refused.
#pragma once

#include "connection_screen.h"
#include "invite_admission.h"
#include "refer_notify_screen.h"
#include "request_admission.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

struct msg_s;

namespace resip {

class DatagramScreen {
public:
  using Clock = InviteAdmission::Clock;
  // Datagrams looked at in one look at most: a sender faster than that still lets the loop
  // run its timers between looks. A look that ends there leaves the stack nothing to read (the
  // head has not been judged); the loop comes back to the socket after its timers.
  static constexpr int kMaxPerLook = 256;

  // Screens the process's IPv4 UDP sockets bound to `port` (the stack's own: one per local
  // address it listens on); screens nothing when there are none.
  void attach(int port);
  void detach() {
    fds_.clear();
    connections_.clear();
  }

  // What a read from `fd` finds once the refused INVITEs at the head of its queue are off.
  enum class Head {
    Readable, // a datagram the stack may read (or an `fd` not screened, or the screen off)
    Empty,    // nothing left
    Unjudged, // the look's bound was reached: the head waits for the next look
  };
  // When the answer is Readable after a look at a datagram, `size` (when given) receives that
  // datagram's length, which the look learnt with no further call; otherwise it is left alone.
  Head look(int fd, Clock::time_point now, long* size = nullptr);

  // Off: every datagram is left to the stack. Any thread.
  void setEnabled(bool on) { enabled_ = on; }

  InviteAdmission& admission() { return admission_; }
  // Strangers' other requests, and requests beyond the size bounds.
  RequestAdmission& requests() { return requests_; }
  // The stack's connections (its TCP and TLS peers), screened beside its datagrams.
  ConnectionScreen& connections() { return connections_; }
  // The late NOTIFYs of our transfers, looked at as the transport hands messages over.
  ReferNotifyScreen& referNotifies() { return referNotifies_; }

  // Whether a whole message read from a connection goes on to the stack: an INVITE must fit
  // its sender's budget as one over UDP must (a connection has no retransmissions to let in),
  // and any other request is judged as one over UDP is.
  bool admitStreamMessage(msg_s* msg, Clock::time_point now);

  // The screen of the SIP thread whose loop runs on this thread, while `Active` lives.
  class Active {
  public:
    explicit Active(DatagramScreen* screen);
    ~Active();
    Active(const Active&) = delete;
    Active& operator=(const Active&) = delete;

  private:
    DatagramScreen* previous_;
  };
  // The look the stack's size query takes on the calling thread; Readable when no screen is
  // active there. `size` as for look().
  static Head LookBeforeRead(int fd, long* size = nullptr);

  // The descriptors of the process's IPv4 UDP sockets bound to `port`, on any address.
  static std::vector<int> FindUdpSockets(int port);

private:
  // Refusals are logged once at the start of a flood and then as a count now and then.
  struct Refusals {
    unsigned long unreported = 0;
    Clock::time_point lastReport{};
  };
  void report(std::uint32_t address, Clock::time_point now);
  void reportRequest(std::uint32_t address, Clock::time_point now);
  static void Report(Refusals& refusals, std::uint32_t address, Clock::time_point now,
                     const char* what);

  std::vector<int> fds_;
  std::atomic<bool> enabled_{true};
  InviteAdmission admission_;
  RequestAdmission requests_;
  // A whole datagram as the look peeks at it (the SIP thread's only).
  std::vector<char> peek_ = std::vector<char>(64 * 1024);
  ConnectionScreen connections_{
      [this](std::uint32_t address) { return admission_.isServer(address); }};
  ReferNotifyScreen referNotifies_;
  Refusals refusedInvites_;
  Refusals refusedRequests_;
};

} // namespace resip

// The slot of the active screen of the calling thread (see DatagramScreen::Active).
extern "C" resip::DatagramScreen** vkx_active_datagram_screen();
