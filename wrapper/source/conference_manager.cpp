#include "conference_manager.h"

#include "object_id.h"

ConferenceManager::ConferenceManager(ApplEventQueue* queue, ConferenceCallHost* host)
    : queue_(queue), host_(host) {}

ConferenceManager::~ConferenceManager() {
  std::lock_guard lock(mutex_);
  conferences_.clear();
}

void ConferenceManager::SetCallHost(ConferenceCallHost* host) {
  std::lock_guard lock(mutex_);
  host_ = host;
}

template <typename Fn> int ConferenceManager::With(int conferenceId, Fn fn) {
  std::lock_guard lock(mutex_);
  auto it = conferences_.find(conferenceId);
  if (it == conferences_.end()) {
    return -2;
  }
  return fn(*it->second);
}

int ConferenceManager::CreateConference(int inputDevice, int outputDevice) {
  std::lock_guard lock(mutex_);
  const int id = vkx::NextObjectId();
  try {
    conferences_[id] = std::make_unique<Conference>(id, inputDevice, outputDevice, host_, queue_);
  } catch (const std::bad_alloc&) {
    return -1;
  }
  return id;
}

int ConferenceManager::DestroyConference(int conferenceId) {
  std::unique_ptr<Conference> conference;
  {
    std::lock_guard lock(mutex_);
    auto it = conferences_.find(conferenceId);
    if (it == conferences_.end()) {
      return -2;
    }
    conference = std::move(it->second);
    conferences_.erase(it);
  }
  conference.reset();
  return 0;
}

int ConferenceManager::StartConference(int id) {
  return With(id, [](Conference& c) { return c.Start(); });
}
int ConferenceManager::StopConference(int id) {
  return With(id, [](Conference& c) { return c.Stop(); });
}
int ConferenceManager::HoldConference(int id) {
  return With(id, [](Conference& c) { return c.Hold(); });
}
int ConferenceManager::UnholdConference(int id) {
  return With(id, [](Conference& c) { return c.Unhold(); });
}
int ConferenceManager::AddCall(int id, int callId) {
  return With(id, [&](Conference& c) { return c.AddCall(callId); });
}
int ConferenceManager::RemoveCall(int id, int callId) {
  return With(id, [&](Conference& c) { return c.RemoveCall(callId); });
}
int ConferenceManager::MuteCall(int id, int callId) {
  return With(id, [&](Conference& c) { return c.MuteCall(callId); });
}
int ConferenceManager::UnmuteCall(int id, int callId) {
  return With(id, [&](Conference& c) { return c.UnmuteCall(callId); });
}
int ConferenceManager::SetConferenceInputDevice(int id, int device) {
  return With(id, [&](Conference& c) {
    c.SetInputDevice(device);
    return 0;
  });
}
int ConferenceManager::SetConferenceOutputDevice(int id, int device) {
  return With(id, [&](Conference& c) {
    c.SetOutputDevice(device);
    return 0;
  });
}

int ConferenceManager::HasCall(int id, int callId) {
  const int result = With(id, [&](Conference& c) { return c.HasCall(callId); });
  return result == -2 ? -1 : result;
}

int ConferenceManager::GetPeerCount(int id) {
  return With(id, [](Conference& c) { return c.peerCount() - (c.hasDevicePeer() ? 1 : 0); });
}

Conference* ConferenceManager::FindConference(int id) {
  std::lock_guard lock(mutex_);
  auto it = conferences_.find(id);
  return it == conferences_.end() ? nullptr : it->second.get();
}
