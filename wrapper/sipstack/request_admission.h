// Which requests other than INVITE the SIP stack takes on from strangers, and which requests
// are too large for it to read at all, judged per source address before the stack parses them
// (beside InviteAdmission, which budgets INVITEs).
//
// Every request the stack takes becomes a transaction that keeps the request for up to 32 s
// over UDP, and most become an event for the program: a stranger sending MESSAGEs or OPTIONS as
// fast as the network carries them grows the process by hundreds of megabytes and keeps the
// SIP thread busy while the requests of the account's own servers wait. A request with
// thousands of header lines costs as much to parse and to keep. So:
// - while the stack holds many strangers' requests taken within a transaction's life, a
//   stranger's request (any method but INVITE, which InviteAdmission judges, and ACK, which
//   makes no transaction) must fit its sender's budget and the budget all strangers share
//   (below kUnguardedLoad every one is taken, the budgets still drawn on); an account's
//   registrar or proxy is not held to them;
// - a stranger's request other than INVITE longer than kMaxStrangerBytes is left out;
// - any request with more than kMaxHeaderLines header lines is left out.
// What is left out is dropped as if lost on the way (a client's retransmission may come in once
// its budget has grown again). Responses are not judged: the stack takes only those that
// answer its own requests.
#pragma once

#include "invite_admission.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string_view>
#include <unordered_map>

namespace resip {

class RequestAdmission {
public:
  using Clock = InviteAdmission::Clock;
  using Budget = InviteAdmission::Budget;

  // One stranger's address; all strangers together.
  static constexpr Budget kStrangerSource{32, 8};
  static constexpr Budget kAllStrangers{128, 32};
  // Strangers' addresses with a budget of their own (beyond them only the shared budget).
  static constexpr std::size_t kMaxSources = 1024;
  // Strangers' requests taken within a transaction's life below which none is refused.
  static constexpr std::size_t kUnguardedLoad = 512;
  static constexpr std::chrono::seconds kTransactionLife{32};
  static constexpr std::size_t kMaxStrangerBytes = 16 * 1024;
  static constexpr std::size_t kMaxHeaderLines = 256;

  enum class Verdict {
    NotRequest, // a response, or not SIP: not judged
    Taken,
    OverBudget, // beyond its sender's budget or the shared one
    TooLarge,   // beyond the size or header bound
  };

  // `message` is the request as read from a datagram (its whole head at least) and `length`
  // the datagram's whole length; `server` tells the account's registrar or proxy. An INVITE is
  // only measured against the header bound.
  Verdict judge(std::uint32_t address, bool server, std::string_view message, std::size_t length,
                Clock::time_point now);
  // A whole request read from a connection: its method, length and number of header fields.
  Verdict judgeParsed(std::uint32_t address, bool server, std::string_view method,
                      std::size_t length, std::size_t headers, Clock::time_point now);

  // The method of a request as the stack reads it (after any leading whitespace, up to a space
  // or a tab); empty for a response or anything else.
  static std::string_view Method(std::string_view message);
  // The header lines of the message's head (a folded line counts as one more), counted up to
  // limit + 1 at most.
  static std::size_t HeaderLines(std::string_view message, std::size_t limit);

  std::size_t sources() const { return sources_.size(); }
  // Strangers' requests taken within a transaction's life.
  std::size_t load() const { return taken_.size(); }

private:
  Verdict measure(bool server, std::string_view method, std::size_t length,
                  std::size_t headers) const;
  // Draws one request from the budgets of a stranger's `address` when they all hold one.
  bool draw(std::uint32_t address, Clock::time_point now);

  std::unordered_map<std::uint32_t, InviteAdmission::Bucket> sources_;
  InviteAdmission::Bucket strangers_{kAllStrangers.burst, Clock::time_point{}};
  Clock::time_point lastSweep_{};
  std::deque<Clock::time_point> taken_;
};

} // namespace resip
