// The RTP session of every RTP stream: once the first source shows up it accepts datagrams
// only from the negotiated peer and, when the first source came from elsewhere (a relay or a
// NAT), from that address too.
#pragma once

#include "rtp_session.h"

#include <atomic>
#include <functional>
#include <mutex>

class SmartRtpSession : public vkxrtp::RTPSession {
public:
  enum LockState { kNoPeer = 0, kPeerKnown = 1, kLockedToOtherAndPeer = 2, kLockedToPeer = 3 };

  SmartRtpSession() = default;
  ~SmartRtpSession() override;

  // Set by the stream source right after the session is created.
  void SetNegotiatedPeer(const vkxrtp::RTPIPv4Address& peer);
  void SetLockState(int state) { lockState_.store(state); }
  int GetLockState() const { return lockState_.load(); }
  vkxrtp::RTPIPv4Address GetNegotiatedPeer() const;
  vkxrtp::RTPIPv4Address GetOtherSource() const;
  // Called on the poll thread whenever received packets wait to be taken; set before the
  // session is created and kept for its life.
  void SetPacketListener(std::function<void()> listener) { packetListener_ = std::move(listener); }

protected:
  void OnNewSource(vkxrtp::RTPSourceData* source) override;
  void OnSSRCCollision(vkxrtp::RTPSourceData* source, const vkxrtp::RTPIPv4Address& senderAddress,
                       bool isRtp) override;
  void OnPacketsQueued() override;

private:
  void AcceptOnly(const vkxrtp::RTPIPv4Address& a, const vkxrtp::RTPIPv4Address* b);

  mutable std::mutex addressMutex_;
  vkxrtp::RTPIPv4Address negotiatedPeer_;
  vkxrtp::RTPIPv4Address otherSource_;
  std::atomic<int> lockState_{kNoPeer};
  std::function<void()> packetListener_;
};
