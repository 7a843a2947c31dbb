// The caller's event record, the fixed-size event message and the queues that carry events
// from core threads to the caller's polling thread. No core thread ever calls the caller.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <mutex>

// The caller-owned record of event handlers: word 0 the interface version, words 1 to 79 the
// handler slots (pointer-sized words; slot n is word n).
inline constexpr int kCallbackSlotCount = 79;
inline constexpr int kCallbackVersion = 10;

struct CoreEventCallbacks {
  std::intptr_t Version;
  void* Slots[kCallbackSlotCount];

  void* slot(int n) const { return Slots[n - 1]; }
  void setSlot(int n, void* fn) { Slots[n - 1] = fn; }
};
static_assert(sizeof(CoreEventCallbacks) == 80 * sizeof(void*));

// Calls handler slot `slot` with exactly the given argument types; an unset slot is skipped.
template <typename... Args>
void CallSlot(const CoreEventCallbacks* callbacks, int slot, Args... args) {
  if (!callbacks) {
    return;
  }
  using Fn = void (*)(Args...);
  if (void* raw = callbacks->slot(slot)) {
    reinterpret_cast<Fn>(raw)(args...);
  }
}

// The do-nothing handler every slot holds until the caller sets its own.
extern "C" void VkxNoOpHandler();

// Entry CreateCallbacks: allocates a record with every slot set to the no-op handler.
int CreateCoreEventCallbacks(int version, CoreEventCallbacks** out);
// Entry FreeCallbacks.
int FreeCoreEventCallbacks(void* record);

enum class ApplMessageType : std::intptr_t {
  MsgUserRegistrationSuccess = 0,
  MsgUserUnregistrationSuccess = 1,
  MsgUserRegistrationFailure = 3,
  MsgCallCreate = 4,
  MsgIncomingUserCall = 5,
  MsgCallRinging = 6,
  MsgEarlyMedia = 7,
  MsgCallAccept = 8,
  MsgCallRejected = 9,
  MsgCallHold = 10,
  MsgCallUnhold = 11,
  MsgCallHangup = 12,
  MsgCallTransfer = 13,
  MsgCallTransferSucceeded = 14,
  MsgCallTransferFailure = 15,
  MsgCallRedirect = 17,
  MsgCallReplace = 18,
  MsgCallCodecInfo = 19,
  MsgCallCodecNegotiated = 20,
  MsgCallRecvURL = 21,
  MsgCallRecvText = 22,
  MsgAudioLevels = 23,
  MsgCallFailure = 24,
  MsgIncomingCall = 25,
  MsgDtmfReceived = 26,
  MsgCallDTMFResult = 27,
  MsgCallFailureAlt = 28,
  MsgCallLeftConference = 29,
  MsgInputVolumeChanged = 30,
  MsgOutputVolumeChanged = 31,
  MsgAudioMeterNotice = 32,
  MsgNetworkTypeDiscovered = 33,
  MsgPortResolved = 34,
  MsgCoreLogLine = 35,
  MsgFaxIncomingOffer = 36,
  MsgFaxOfferAnswered = 37,
  MsgFaxStarted = 38,
  MsgFaxRemoteId = 39,
  MsgFaxPage = 40,
  MsgFaxError = 41,
  MsgFaxDone = 42,
  MsgFaxImageProgress = 43,
  MsgFaxImgLoaded = 44,
  MsgPeerDialogAdded = 45,
  MsgPeerDialogRemoved = 46,
  MsgPeerDialogChanged = 47,
  MsgVideoStarted = 48,
  MsgVideoStopped = 49,
  MsgReserved49 = 50,
  MsgEvent = 51,
};

// One event message: fourteen pointer-sized words. Word 0 is the type, words 2 to 13 the
// payload. A double takes the first of its two words (bit copy). Text words hold heap copies
// made with DupText that the message owns.
struct sMessageData_tag {
  std::intptr_t w[14];

  void setDouble(int word, double value) { std::memcpy(&w[word], &value, sizeof value); }
  double getDouble(int word) const {
    double value;
    std::memcpy(&value, &w[word], sizeof value);
    return value;
  }
  void setText(int word, const char* text);
  const char* text(int word) const { return reinterpret_cast<const char*>(w[word]); }
};

// A zero-filled message of the given type.
sMessageData_tag* NewMessage(ApplMessageType type);
// Frees a message and every text that its type owns, without calling a handler.
void FreeMessage(sMessageData_tag* message);
// Heap copy of a text for a message word (null stays null); freed by the dispatcher.
char* DupText(const char* text);

namespace vkx {
class IEvent;
}

// Counts the posts of every queue that rings it: one read tells a poller whether any of them got
// something since its last look.
using PostBell = std::atomic<std::uint64_t>;

class ApplEventQueue {
public:
  explicit ApplEventQueue(CoreEventCallbacks* callbacks) : callbacks_(callbacks) {}
  ~ApplEventQueue();
  ApplEventQueue(const ApplEventQueue&) = delete;
  ApplEventQueue& operator=(const ApplEventQueue&) = delete;

  // Ownership of the message passes to the queue. -1 for null. Any thread.
  int PostMessage(sMessageData_tag* message);
  // Wraps the event in a type-51 message; the event becomes the queue's. Any thread.
  int PostEvent(vkx::IEvent* event);
  // Delivers every queued message (also those posted meanwhile) on the polling thread.
  void Dispatch();

  CoreEventCallbacks* callbacks() const { return callbacks_; }
  std::size_t size() const;
  // From now on each post also rings `bell`, once its message is in the queue (null: none). A
  // message posted before is not rung for: the poller's first pass must look at the queue.
  void RingOnPost(PostBell* bell) { bell_.store(bell, std::memory_order_release); }

private:
  sMessageData_tag* Take();

  CoreEventCallbacks* callbacks_;
  mutable std::mutex mutex_;
  std::deque<sMessageData_tag*> fifo_;
  // The fifo's length, changed under the mutex: the poll of an empty queue, twenty times a
  // second on an idle program, reads it and takes no lock. A message posted after that read
  // is delivered by the next poll, as one posted just after an empty take always was.
  std::atomic<std::size_t> queued_{0};
  std::atomic<PostBell*> bell_{nullptr};
};

// Delivers one message to its handler slot and frees it (and its texts).
void DispatchMessage(const CoreEventCallbacks* callbacks, sMessageData_tag* message);
