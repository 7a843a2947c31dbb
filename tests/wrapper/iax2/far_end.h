// One scripted far end of an IAX2 call for the tests through the core's entries: its socket,
// its call number and sequence numbers; it acknowledges every full frame of ours it reads.
#pragma once

#include "iax2_core_support.h"
#include "scripted_peer.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace iaxtest {

inline constexpr int kIax = 6;
inline constexpr int kControl = 4;

// One scripted far end of a call: its socket, its call number and sequence numbers.
class FarEnd {
public:
  explicit FarEnd(int call = 77, const char* address = "127.0.0.1") : peer(address), call_(call) {
    peer.Target(iaxcore::kIaxPort);
  }

  std::vector<std::uint8_t> Frame(int type, int subclass,
                                  const std::vector<std::uint8_t>& body = {}) {
    auto b = FullFrame(call_, ours, false, ts_ += 10, oseq_, iseq_, type, subclass, body);
    ++oseq_;
    return b;
  }
  void Send(int type, int subclass, const std::vector<std::uint8_t>& body = {}) {
    last_ = Frame(type, subclass, body);
    peer.Send(last_);
  }
  // Sends the last frame again, marked as a retransmission: what a peer does when our ACK of it
  // is late or lost.
  void Retransmit() {
    std::vector<std::uint8_t> again = last_;
    again[2] |= 0x80;
    peer.Send(again);
  }
  // Our ACK of the last frame sent: the engine took it (a frame that crossed one of ours is
  // dropped as glare and never acknowledged).
  bool AwaitAck(int timeoutMs = 5000) {
    const std::uint32_t ts = (std::uint32_t(last_[4]) << 24) | (std::uint32_t(last_[5]) << 16) |
                             (std::uint32_t(last_[6]) << 8) | last_[7];
    return Next([&](const iaxtest::Frame& f) { return f.Is(kIax, 4) && f.ts == ts; }, timeoutMs)
        .has_value();
  }
  // The next frame of ours that `accept` takes, within `timeoutMs`. Like a real peer, every full
  // frame but an ACK is acknowledged as it arrives; frames not taken are kept in `seen`.
  template <typename F> std::optional<iaxtest::Frame> Next(F accept, int timeoutMs = 5000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      auto f = peer.Receive(20);
      if (!f) {
        continue;
      }
      if (f->full && !f->Is(kIax, 4)) {
        if (ours == 0) {
          ours = f->src;
        }
        iseq_ = (f->oseq + 1) & 0xFF;
        peer.Send(FullFrame(call_, ours, false, f->ts, oseq_, iseq_, kIax, 4));
      }
      if (accept(*f)) {
        return f;
      }
      peer.seen.push_back(*f);
    }
    return std::nullopt;
  }
  // Hangs up as a real peer does: sends HANGUP with `cause` and, until `ended(ms)` says the
  // core took it, reads (and so acknowledges) what came meanwhile and sends it again. A HANGUP
  // that crossed a full frame of ours (the first voice frame of a call just answered, when the
  // test was held up) is dropped as glare and must come again once that frame is acknowledged.
  template <typename Ended> bool HangUp(std::uint8_t cause, Ended ended, int tries = 8) {
    Send(kIax, 5, Ie(42, {cause}));
    for (int i = 0; i < tries; ++i) {
      if (ended(1000)) {
        return true;
      }
      Next([](const iaxtest::Frame&) { return false; }, 100);
      Retransmit();
    }
    return ended(1000);
  }
  std::optional<iaxtest::Frame> ExpectAndAck(int type, int subclass, int timeoutMs = 5000) {
    return Next([&](const iaxtest::Frame& f) { return f.Is(type, subclass); }, timeoutMs);
  }
  std::optional<iaxtest::Frame> ExpectVoice(int timeoutMs = 5000) {
    return Next([](const iaxtest::Frame& f) { return !f.full || f.type == 2; }, timeoutMs);
  }
  // An incoming call: the NEW to call number 0.
  void SendNew(const std::string& called, const std::string& callingNumber, std::uint32_t format,
               std::uint32_t capability) {
    SendNewWith({IeText(1, called), IeText(2, callingNumber), IeText(4, "Bob"), Ie32(8, capability),
                 Ie32(9, format), Ie(38, {0}), Ie(39, {0}), Ie16(40, 0)});
  }
  // A NEW of VERSION and the given elements.
  void SendNewWith(const std::vector<std::vector<std::uint8_t>>& elements) {
    std::vector<std::uint8_t> body = Ie16(11, 2);
    for (const auto& e : elements) {
      body.insert(body.end(), e.begin(), e.end());
    }
    peer.Send(FullFrame(call_, 0, false, ts_ += 10, 0, 0, kIax, 1, body));
    ours = 0;
    oseq_ = 1;
    iseq_ = 0;
  }
  // A caller with call tokens: a NEW asking for a token, then, once CALLTOKEN came, the NEW
  // again carrying it. False when no token came.
  bool SendNewWithToken(const std::string& called, const std::string& callingNumber,
                        std::uint32_t format, int timeoutMs = 5000) {
    const std::vector<std::vector<std::uint8_t>> elements{
        IeText(1, called), IeText(2, callingNumber), IeText(4, "Bob"), Ie32(8, format),
        Ie32(9, format)};
    auto asking = elements;
    asking.push_back(Ie(54, {}));
    SendNewWith(asking);
    auto token = peer.Expect([](const iaxtest::Frame& f) { return f.Is(kIax, 40); }, timeoutMs);
    if (!token || !token->Find(54)) {
      return false;
    }
    auto carrying = elements;
    carrying.push_back(Ie(54, token->Find(54)->data));
    SendNewWith(carrying);
    return true;
  }

  Peer peer;
  int ours = 0;

private:
  int call_;
  std::vector<std::uint8_t> last_;
  int oseq_ = 0;
  int iseq_ = 0;
  std::uint32_t ts_ = 100;
};

} // namespace iaxtest
