// The SIP user agent as the host of local conferences: a conference finds its SIP calls under
// the calls lock, holds and resumes them through the user agent, and reads their stream
// sources through the member each call keeps for it.
#pragma once

#include "conference.h"

class SipCallManager;

class SipConferenceHost final : public ConferenceCallHost {
public:
  explicit SipConferenceHost(SipCallManager& manager) : manager_(manager) {}

  int WithCall(int callId, const std::function<int(Call&)>& fn) override;
  int CallHold(int callId) override;
  int CallUnhold(int callId) override;
  VkxMedia::MediaStreamSource** MediaSourceOf(Call& call) override;

private:
  SipCallManager& manager_;
};
