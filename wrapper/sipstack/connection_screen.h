// The connections peers open to the SIP stack's TCP and TLS ports, watched from our side of
// the stack's transport.
//
// The transport takes every connection offered, keeps it as long as the peer does, and never
// lets go of some it has stopped reading: a connection that sent a broken message (junk, or a
// message beyond the size bound) is only half closed by the transport, which then neither reads
// its end nor closes it; the socket stays open (in CLOSE-WAIT once the peer has gone) and its
// wait may be woken again and again by the hang-up. A connection that never sends a whole
// message (silent, half a header, a TLS handshake never finished) gets no idle timer either.
// Strangers holding thousands of them run the process out of descriptors, and calls, dials and
// saved settings fail with it.
// So each accepted connection is known here by its socket, and:
// - a connection is refused at once beyond kMaxPerStranger from one stranger's address or
//   kMaxStrangers from all strangers together (an account's registrar or proxy has
//   kMaxPerServer of its own);
// - a connection the transport left half closed, or whose peer has gone while the transport
//   no longer reads it, is closed for good at the next sweeps (once nothing in the stack uses
//   it);
// - a connection nobody in the stack uses (no transaction, nothing queued) that has brought no
//   whole message for kIdle is closed.
// The stack's transport calls the hooks below through its own symbol table (connection_screen.cpp
// defines the library functions it calls), on the SIP thread, while the stack's DatagramScreen is
// active there.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>

struct tport_s;

namespace resip {

class ConnectionScreen {
public:
  using Clock = std::chrono::steady_clock;

  static constexpr std::size_t kMaxPerStranger = 16;
  static constexpr std::size_t kMaxStrangers = 192;
  static constexpr std::size_t kMaxPerServer = 64;
  // A connection unused by the stack is closed after this long without a whole message.
  static constexpr std::chrono::seconds kIdle{32};
  // How often the sweep looks.
  static constexpr std::chrono::milliseconds kSweepEvery{250};
  // Bytes one read from a connection takes at most. The transport reads all that is queued
  // and cuts each message out of it, copying the rest along: a long burst read at once costs
  // time for every message in it, and every message kept keeps the whole read's buffer.
  static constexpr int kMaxStreamRead = 32 * 1024;

  // `isServer` tells an account's registrar or proxy by its address (network byte order).
  explicit ConnectionScreen(std::function<bool(std::uint32_t)> isServer)
      : isServer_(std::move(isServer)) {}

  // A connection accepted on `fd`: false when it is beyond the bounds (the caller closes it).
  bool admit(int fd, Clock::time_point now);
  // The stack's connection object made for an admitted `fd`.
  void attach(int fd, tport_s* connection);
  // `fd` is being closed.
  void forget(int fd);
  // A whole message came in on `connection`.
  void noteMessage(tport_s* connection, Clock::time_point now);
  // Closes what the transport left half closed and what idles; at most every kSweepEvery.
  void sweep(Clock::time_point now);
  // Forgets every connection (the user agent that owned them is going).
  void clear();

private:
  struct Entry {
    std::uint32_t address;
    bool server;
    tport_s* connection = nullptr;
    Clock::time_point lastMessage;
    std::optional<Clock::time_point> goneSince; // the peer's end seen shut
  };
  std::size_t from(std::uint32_t address) const;

  std::function<bool(std::uint32_t)> isServer_;
  std::unordered_map<int, Entry> byFd_;
  std::unordered_map<tport_s*, int> byConnection_;
  std::unordered_map<std::uint32_t, std::size_t> perAddress_;
  std::size_t strangers_ = 0;
  std::size_t refusedUnreported_ = 0;
  Clock::time_point lastSweep_{};
  Clock::time_point lastReport_{};
};

} // namespace resip
