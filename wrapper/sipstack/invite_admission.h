// Which INVITEs that arrive over UDP the SIP stack takes on, judged per source address before
// the stack reads them (token buckets, as a SIP server's flood guard keeps them).
//
// Every INVITE the stack takes becomes a transaction whose final answer it repeats until an
// ACK comes, for up to 32 s, and the stack keeps those repeats in one ordered list into which
// each repeat is searched anew: thousands of INVITEs from strangers who never acknowledge (a
// scanner's burst) make each step of the SIP thread slow for half a minute, and requests
// behind them (an OPTIONS, a call through the registrar) wait or are lost. So while the stack
// holds many INVITEs taken within a transaction's life, each further one must fit its
// sender's budget; those beyond it are left out as if lost on the way, and a sender's own
// retransmission may come in once its budget has grown again.
// Rules kept:
// - below kUnguardedLoad INVITEs taken within a transaction's life every INVITE is taken (the
//   budgets are still drawn on, so a flood finds its senders' budgets spent);
// - an account's registrar or proxy (by address) has a larger budget of its own that strangers
//   never use up; strangers share one budget besides their own, so that a flood from many
//   addresses is bounded as well;
// - a retransmission of an INVITE already taken (from the same source, within a
//   transaction's life) always goes in: the stack needs it to repeat a lost answer. It is the
//   same transaction as the stack matches it (Call-ID, CSeq, From tag, top Via's branch and
//   sent-by, and for old clients the Request-URI and To tag): the request line and every Via,
//   Call-ID, CSeq, From and To line must be the same, or the INVITE is a new one;
// - an INVITE is what the stack reads as one (the method after any leading blank lines and
//   whitespace, followed by a space or a tab); nothing else is judged.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace resip {

class InviteAdmission {
public:
  using Clock = std::chrono::steady_clock;

  struct Budget {
    double burst;     // INVITEs taken at once from a full budget
    double perSecond; // how fast the budget grows back
  };
  // One stranger's address; all strangers together; one registrar's or proxy's address.
  static constexpr Budget kStrangerSource{16, 4};
  static constexpr Budget kAllStrangers{32, 8};
  static constexpr Budget kServerSource{64, 16};
  // INVITEs taken within a transaction's life below which none is refused.
  static constexpr std::size_t kUnguardedLoad = 32;
  // Strangers' addresses with a budget of their own; beyond them a new address has only the
  // shared budget (a flood from spoofed addresses cannot grow the table).
  static constexpr std::size_t kMaxSources = 1024;
  // INVITEs taken whose retransmissions are recognised: for a transaction's life, at most this
  // many (the oldest are forgotten first).
  static constexpr std::chrono::seconds kTransactionLife{32};
  static constexpr std::size_t kMaxRemembered = 4096;

  enum class Verdict {
    NotInvite,      // not judged
    Taken,          // a new INVITE within its budgets
    Retransmission, // of an INVITE taken
    Refused,        // beyond a budget: left out
  };

  // `datagram` is the message or its head (the request line and the top Via are enough);
  // `address` and `port` are the sender's, the address in network byte order.
  Verdict judge(std::uint32_t address, std::uint16_t port, std::string_view datagram,
                Clock::time_point now);
  // An INVITE read from a connection (which never carries retransmissions): Taken or Refused.
  Verdict judgeStream(std::uint32_t address, Clock::time_point now);
  // INVITEs from `address` (network byte order) come from an account's registrar or proxy.
  void addServer(std::uint32_t address);
  bool isServer(std::uint32_t address) const { return servers_.count(address) != 0; }

  std::size_t sources() const { return sources_.size(); }
  // INVITEs taken within a transaction's life.
  std::size_t load() const { return taken_.size(); }
  std::size_t remembered() const { return remembered_.size(); }

  // The top Via's branch parameter of a request, or empty.
  static std::string_view TopViaBranch(std::string_view message);
  // Whether the stack reads `datagram` as an INVITE request.
  static bool IsInvite(std::string_view datagram);
  // What makes a request the same transaction to the stack: its request line and the lines of
  // its Via, Call-ID, CSeq, From and To headers (long and compact names, folded lines joined).
  // Empty when the head does not end within `message` (a view cut short), when Call-ID or CSeq
  // is missing, or when it is longer than kMaxTransactionKey.
  static std::string TransactionKey(std::string_view message);
  static constexpr std::size_t kMaxTransactionKey = 2048;

  // A token bucket of a budget (RequestAdmission keeps its budgets in the same way).
  struct Bucket {
    double tokens;
    Clock::time_point updated;
    // Tokens at `now` (at most the budget's burst).
    double level(const Budget& budget, Clock::time_point now) const;
    void refill(const Budget& budget, Clock::time_point now);
    // Takes one whole token when there is one.
    bool take(const Budget& budget, Clock::time_point now);
  };
  static Bucket Full(const Budget& budget, Clock::time_point now) { return {budget.burst, now}; }

private:
  // The stranger's own bucket, or null when the table is full of busy sources.
  Bucket* sourceBucket(std::uint32_t address, Clock::time_point now);
  // Draws one INVITE from the budgets of `address` when they all hold one; false otherwise.
  bool draw(std::uint32_t address, Clock::time_point now);
  void forgetExpired(Clock::time_point now);
  void remember(std::string key, Clock::time_point now);

  std::unordered_set<std::uint32_t> servers_;
  std::unordered_map<std::uint32_t, Bucket> serverBuckets_;
  std::unordered_map<std::uint32_t, Bucket> sources_;
  Bucket strangers_{kAllStrangers.burst, Clock::time_point{}};
  Clock::time_point lastSweep_{};
  // Taken INVITEs by source and transaction, and the order in which they expire.
  std::unordered_map<std::string, Clock::time_point> remembered_;
  std::deque<std::pair<Clock::time_point, std::string>> expiry_;
  // When each INVITE taken within a transaction's life was taken.
  std::deque<Clock::time_point> taken_;
};

} // namespace resip
