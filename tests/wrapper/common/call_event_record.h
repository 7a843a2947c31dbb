// The core's call events as the call tests see them: every callback below records its slot,
// the account or call id and one value, in arrival order, for the test to look through.
// Tests that need more (texts, headers, keys) add their own callbacks and use Record.
#pragma once

#include <mutex>
#include <string>
#include <vector>

namespace calltest {

struct CallEvent {
  int slot;
  int id; // account or call id, as the slot gives it
  int value;
  std::string text;
};

inline std::mutex gMutex;
inline std::vector<CallEvent> gEvents;

inline void Record(int slot, int id, int value, const char* text = nullptr) {
  std::lock_guard lock(gMutex);
  gEvents.push_back({slot, id, value, text ? text : ""});
}

inline void OnRegistered(int id, const char*, int, int) {
  Record(1, id, 0);
}
inline void OnRegistrationFailed(int id, int, int cause) {
  Record(3, id, cause);
}
inline void OnCreate(int, int callId, const char*) {
  Record(6, callId, 0);
}
inline void OnIncoming(int, int callId, const char*, const char*, const char*, const char*, int v) {
  Record(7, callId, v);
}
inline void OnAccept(int callId, int v, int) {
  Record(8, callId, v);
}
inline void OnEarly(int callId, int codec) {
  Record(9, callId, codec);
}
inline void OnCodec(int callId, int codec) {
  Record(10, callId, codec);
}
inline void OnRinging(int callId) {
  Record(11, callId, 0);
}
inline void OnRejected(int callId, int cause) {
  Record(12, callId, cause);
}
inline void OnHold(int callId) {
  Record(13, callId, 0);
}
inline void OnUnhold(int callId) {
  Record(14, callId, 0);
}
inline void OnHangup(int callId, int cause) {
  Record(15, callId, cause);
}
inline void OnTransferSucceeded(int callId) {
  Record(17, callId, 0);
}
inline void OnTransferFailed(int callId, int cause) {
  Record(18, callId, cause);
}
inline void OnFailure(int callId, int cause) {
  Record(22, callId, cause);
}
inline void OnFaxOffer(int callId) {
  Record(34, callId, 0);
}

} // namespace calltest
