// NOTIFYs of our REFER's subscription that reach us after the peer's BYE, numbered before it.
//
// A transferee may number its final NOTIFY before its BYE and still send the BYE first. The
// stack's dialog then holds the BYE's CSeq and answers the NOTIFY 500 as out of order, below
// anything that could report it, and the transfer's result is lost. Yet the BYE ends only the
// dialog's INVITE usage: the REFER's subscription lives until its own end, and its NOTIFYs are
// ordered among themselves (RFC 5057 section 5, RFC 6665 section 4.1).
//
// So for a dialog whose transfer awaits its result (watched), the requests the transport reads
// are looked at before the stack sees them: a NOTIFY of the refer package that came after a BYE
// of the dialog, numbered below the dialog's highest CSeq and above the subscription's last
// NOTIFY, is answered here (200) and handed to the watcher. Every other request, out-of-order
// ones included, goes on to the stack as it came. Retransmissions of a NOTIFY answered here are
// answered again (for kLinger after the watch ends) and not reported twice.
// SIP thread only: the transport's hand-over (see connection_screen.cpp) and the sessions.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

struct msg_s;
struct sip_s;
struct tport_s;

namespace resip {

class SipMessage;

class ReferNotifyScreen {
public:
  using Clock = std::chrono::steady_clock;
  // How long a NOTIFY answered here is answered again once its dialog is no longer watched: the
  // time its sender may retransmit it (64 times T1).
  static constexpr std::chrono::seconds kLinger{32};

  struct Dialog {
    std::string callId;
    std::string localTag;
    std::string remoteTag;
  };
  // Gets a NOTIFY taken here, and whether it ended the subscription (Subscription-State:
  // terminated). Called from inside the transport's read: the receiver defers its work.
  using Report = std::function<void(const SipMessage& notify, bool terminated)>;

  // The dialog has a transfer of ours awaiting its result (from the moment the REFER goes out).
  void watch(const Dialog& dialog, Report report);
  // The result is in, or the dialog is gone.
  void forget(const Dialog& dialog, Clock::time_point now);
  bool watching(const Dialog& dialog) const;

  enum class Verdict {
    PassOn,      // the stack's to judge
    Take,        // answered here and reported
    AnswerAgain, // a retransmission of a NOTIFY answered here: answered, not reported
  };
  // The judgement of a request the transport read; notes the watched dialogs' requests (their
  // highest CSeq, a BYE, the last NOTIFY) on the way.
  Verdict judge(const sip_s* sip, Clock::time_point now);

  // The request in `msg`, read from `transport`: true when it was answered here (and reported
  // when new); false leaves it to the stack untouched.
  bool take(tport_s* transport, msg_s* msg, Clock::time_point now);

  // A 200 to the request in `request` (caller owns the result): its Via (the top one with the
  // sender's address added as received / rport), From, To (tag kept), Call-ID and CSeq.
  static msg_s* MakeAnswer(msg_s* request);

private:
  struct Entry {
    Dialog dialog;
    Report report;
    std::uint32_t highestCSeq = 0;
    std::optional<std::uint32_t> lastNotify;
    bool byeSeen = false;
    std::set<std::uint32_t> answered; // NOTIFYs answered here, by CSeq
    std::optional<Clock::time_point> forgottenAt;
  };
  Entry* find(const std::string& callId, const char* localTag, const char* remoteTag);
  void prune(Clock::time_point now);

  std::vector<Entry> entries_;
};

} // namespace resip
