// The registry of local audio conferences by id: the target of the conference entries.
#pragma once

#include "conference.h"

#include <map>
#include <memory>
#include <mutex>

class ApplEventQueue;

class ConferenceManager {
public:
  // `queue` receives the conferences' messages (the SIP user agent's queue); `host` finds,
  // holds and resumes calls, and may be set later (null: no call can join).
  explicit ConferenceManager(ApplEventQueue* queue = nullptr, ConferenceCallHost* host = nullptr);
  ~ConferenceManager();
  ConferenceManager(const ConferenceManager&) = delete;
  ConferenceManager& operator=(const ConferenceManager&) = delete;

  void SetCallHost(ConferenceCallHost* host);

  int CreateConference(int inputDevice, int outputDevice);
  int DestroyConference(int conferenceId);
  int StartConference(int conferenceId);
  int StopConference(int conferenceId);
  int HoldConference(int conferenceId);
  int UnholdConference(int conferenceId);
  int AddCall(int conferenceId, int callId);
  int RemoveCall(int conferenceId, int callId);
  int MuteCall(int conferenceId, int callId);
  int UnmuteCall(int conferenceId, int callId);
  int SetConferenceInputDevice(int conferenceId, int device);
  int SetConferenceOutputDevice(int conferenceId, int device);
  // 1 or 0; -1 when the conference does not exist.
  int HasCall(int conferenceId, int callId);
  // The number of peers less the local device peer; -2 for an unknown conference.
  int GetPeerCount(int conferenceId);
  Conference* FindConference(int conferenceId);

private:
  template <typename Fn> int With(int conferenceId, Fn fn);

  std::recursive_mutex mutex_;
  std::map<int, std::unique_ptr<Conference>> conferences_;
  ApplEventQueue* queue_;
  ConferenceCallHost* host_;
};
