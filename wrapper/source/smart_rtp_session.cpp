/*
 * Narrows the addresses a session receives from as RTP sources appear. The negotiated peer and the
 * state kPeerKnown must both be set beforehand, since in kNoPeer a new source is only logged. The
 * first source with an address then locks the session to the peer alone, or to the peer and that
 * other address. OnNewSource can still move the second case to the first, but never leaves
 * kLockedToPeer.
 */
#include "smart_rtp_session.h"

#include "log.h"

#include <cstdio>

namespace {

constexpr const char* kLog = "RTP";

std::string Hex8(std::uint32_t v) {
  // Eight digits and the terminator: 0x1A becomes "0000001A".
  char text[9];
  std::snprintf(text, sizeof text, "%08X", v);
  return text;
}

} // namespace

SmartRtpSession::~SmartRtpSession() {
  // The poll thread calls our hooks: it must end before this object is gone.
  Destroy();
}

void SmartRtpSession::SetNegotiatedPeer(const vkxrtp::RTPIPv4Address& peer) {
  std::lock_guard lock(addressMutex_);
  negotiatedPeer_ = peer;
}

vkxrtp::RTPIPv4Address SmartRtpSession::GetNegotiatedPeer() const {
  std::lock_guard lock(addressMutex_);
  return negotiatedPeer_;
}

vkxrtp::RTPIPv4Address SmartRtpSession::GetOtherSource() const {
  std::lock_guard lock(addressMutex_);
  return otherSource_;
}

// Runs with addressMutex_ held by OnNewSource. The mutex is not recursive, so calling
// GetNegotiatedPeer or GetOtherSource from here would deadlock. The old list is cleared first, so
// addresses accepted earlier do not linger.
void SmartRtpSession::AcceptOnly(const vkxrtp::RTPIPv4Address& a, const vkxrtp::RTPIPv4Address* b) {
  vkxrtp::RTPTransmitter* tx = GetTransmitter();
  if (!tx) {
    return;
  }
  tx->SetReceiveMode(vkxrtp::RTPReceiveMode::AcceptSome);
  tx->ClearAcceptList();
  tx->AddToAcceptList(a);
  if (b) {
    tx->AddToAcceptList(*b);
  }
}

void SmartRtpSession::OnNewSource(vkxrtp::RTPSourceData* source) {
  VKX_DEBUG(kLog, "OnNewSource: " << Hex8(source->GetSSRC()));
  const vkxrtp::RTPIPv4Address* address = source->GetRTPDataAddress();
  if (!address) {
    VKX_DEBUG(kLog, "OnNewSource: NULL RTPAddress");
    return;
  }
  VKX_DEBUG(kLog, "OnNewSource: New RTP Source: " << address->IpText() << " : " << address->port);
  std::lock_guard lock(addressMutex_);
  switch (lockState_.load()) {
  case kPeerKnown:
    if (*address == negotiatedPeer_) {
      VKX_DEBUG(kLog, "OnNewSource: Locking to our negotiated peer");
      AcceptOnly(negotiatedPeer_, nullptr);
      lockState_ = kLockedToPeer;
    } else {
      VKX_DEBUG(kLog, "OnNewSource: Locking to unknown source + negotiated peer");
      // The peer stays on the list beside the other address, so its own packets can still arrive
      // and bring the session to kLockedToPeer.
      otherSource_ = *address;
      AcceptOnly(negotiatedPeer_, &otherSource_);
      lockState_ = kLockedToOtherAndPeer;
    }
    break;
  case kLockedToOtherAndPeer:
    if (*address == negotiatedPeer_) {
      VKX_DEBUG(kLog, "OnNewSource: Locking back to the negotiated peer");
      AcceptOnly(negotiatedPeer_, nullptr);
      lockState_ = kLockedToPeer;
    } else {
      VKX_DEBUG(kLog, "OnNewSource: Source switch (resetting JB)");
    }
    break;
  case kLockedToPeer:
    VKX_DEBUG(kLog, "OnNewSource: Source switch (resetting JB)");
    break;
  default:
    break;
  }
}

void SmartRtpSession::OnSSRCCollision(vkxrtp::RTPSourceData* source,
                                      const vkxrtp::RTPIPv4Address& /*senderAddress*/,
                                      bool /*isRtp*/) {
  VKX_DEBUG(kLog, "OnSSRCCollision: SSRC= " << Hex8(source->GetSSRC()));
}

void SmartRtpSession::OnPacketsQueued() {
  // Calling an empty std::function would throw, so a session without a listener skips it.
  if (packetListener_) {
    packetListener_();
  }
}
