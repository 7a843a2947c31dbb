/*
 * Carries events from core threads to the caller's handlers. A core thread builds a message with
 * NewMessage and setText and hands it over through PostMessage or PostEvent. The polling thread
 * runs Dispatch, which takes messages in posting order and has DispatchMessage map the type to a
 * handler slot and free the message. Ownership moves along this path: from the poster to the
 * queue, then to the dispatcher. The record of handlers is created and freed separately and is not
 * owned by the queue.
 */
#include "appl_event_queue.h"

#include "core_events.h"

#include <cstdlib>
#include <new>

// Declared without parameters although slots are called with many different signatures. It reads
// no argument and relies on a C calling convention in which the caller cleans up.
extern "C" void VkxNoOpHandler() {}

// Returns -1 for a null out and -2 when memory runs out; *out is written only on success. The
// version is stored as given and not checked.
int CreateCoreEventCallbacks(int version, CoreEventCallbacks** out) {
  if (!out) {
    return -1;
  }
  // Allocated with calloc, so the record must go back through std::free, as FreeCoreEventCallbacks
  // does, and not through delete.
  auto* record = static_cast<CoreEventCallbacks*>(std::calloc(1, sizeof(CoreEventCallbacks)));
  if (!record) {
    return -2;
  }
  // Every slot of every version gets the no-op handler, whatever version is asked for, so that
  // any delivery is safe.
  for (int slot = 1; slot <= kCallbackSlotCount; ++slot) {
    record->setSlot(slot, reinterpret_cast<void*>(&VkxNoOpHandler));
  }
  record->Version = version;
  *out = record;
  return 0;
}

int FreeCoreEventCallbacks(void* record) {
  if (!record) {
    return -1;
  }
  std::free(record);
  return 0;
}

// Uses malloc to pair with the free in FreeTexts. Null comes back both for a null text and for a
// failed allocation, so handlers may receive a null text.
char* DupText(const char* text) {
  if (!text) {
    return nullptr;
  }
  const std::size_t n = std::strlen(text) + 1;
  char* copy = static_cast<char*>(std::malloc(n));
  if (copy) {
    std::memcpy(copy, text, n);
  }
  return copy;
}

// Overwrites the word without freeing an earlier text, so set a word once per message. The word
// must lie in the range TextsOf gives for the message's type, or the copy is not released.
void sMessageData_tag::setText(int word, const char* text) {
  w[word] = reinterpret_cast<std::intptr_t>(DupText(text));
}

sMessageData_tag* NewMessage(ApplMessageType type) {
  // The braces zero every word: payload words nobody sets read as 0 or null, and freeing an unset
  // text does nothing.
  auto* message = new (std::nothrow) sMessageData_tag{};
  if (message) {
    message->w[0] = static_cast<std::intptr_t>(type);
  }
  return message;
}

namespace {

// The words of a message type that hold texts the message owns.
struct OwnedTexts {
  // The default range 0 to -1 is empty, so the freeing loop does not run for types without texts.
  int first = 0;
  int last = -1;
};

// Must agree with the text words that DispatchMessage hands out. Type 5, for instance, passes
// words 5 to 8 as texts and owns exactly those. A word listed here that holds a plain number would
// be passed to free as a pointer.
OwnedTexts TextsOf(std::intptr_t type) {
  switch (type) {
  case 0:
  case 4:
  case 45:
    return {5, 5};
  case 5:
  case 25:
    return {5, 8};
  case 13:
  case 17:
  case 18:
    return {5, 7};
  case 21:
  case 22:
    return {4, 4};
  case 35:
    return {2, 2};
  default:
    return {};
  }
}

void FreeTexts(sMessageData_tag* m) {
  const OwnedTexts t = TextsOf(m->w[0]);
  for (int word = t.first; word <= t.last; ++word) {
    std::free(reinterpret_cast<void*>(m->w[word]));
    m->w[word] = 0;
  }
}

int I(const sMessageData_tag* m, int word) {
  return static_cast<int>(m->w[word]);
}
const char* T(const sMessageData_tag* m, int word) {
  return m->text(word);
}

double ClampLevel(double level) {
  return level < -1000.0 ? -1000.0 : level;
}

} // namespace

// Word 0 decides what is owned, so the type must not change once the payload is set. An event
// message owns the object in word 2; other types own at most the words TextsOf names.
void FreeMessage(sMessageData_tag* message) {
  if (!message) {
    return;
  }
  if (message->w[0] == static_cast<std::intptr_t>(ApplMessageType::MsgEvent)) {
    delete reinterpret_cast<vkx::IEvent*>(message->w[2]);
  } else {
    FreeTexts(message);
  }
  delete message;
}

// Each case fixes the argument order and types of one handler slot, and the handler must be
// declared with the same ones, since CallSlot casts the raw pointer. Slot numbers do not follow
// type numbers. The texts live until the handler returns; one that needs them longer must copy
// them.
void DispatchMessage(const CoreEventCallbacks* cb, sMessageData_tag* m) {
  const sMessageData_tag& r = *m;
  const auto* p = &r;
  switch (r.w[0]) {
  case 0:
    CallSlot(cb, 1, I(p, 2), T(p, 5), I(p, 6), I(p, 7));
    break;
  case 1:
    CallSlot(cb, 2, I(p, 2));
    break;
  case 3:
    CallSlot(cb, 3, I(p, 2), I(p, 3), I(p, 4));
    break;
  case 4:
    // Arguments do not follow word order: word 4 goes before word 2 here and in type 5, and type
    // 18 starts with words 10 and 9.
    CallSlot(cb, 6, I(p, 4), I(p, 2), T(p, 5));
    break;
  case 5:
    CallSlot(cb, 7, I(p, 4), I(p, 2), T(p, 5), T(p, 6), T(p, 7), T(p, 8), I(p, 12));
    break;
  case 6:
    CallSlot(cb, 11, I(p, 2));
    break;
  case 7:
    CallSlot(cb, 9, I(p, 2), I(p, 4));
    break;
  case 8:
    CallSlot(cb, 8, I(p, 2), I(p, 4), I(p, 4));
    break;
  case 9:
    CallSlot(cb, 12, I(p, 2), I(p, 4));
    break;
  case 10:
    CallSlot(cb, 13, I(p, 2));
    break;
  case 11:
    CallSlot(cb, 14, I(p, 2));
    break;
  case 12:
    CallSlot(cb, 15, I(p, 2), I(p, 4));
    break;
  case 13:
    CallSlot(cb, 16, I(p, 2), T(p, 5), T(p, 6), T(p, 7));
    break;
  case 14:
    CallSlot(cb, 17, I(p, 2));
    break;
  case 15:
    CallSlot(cb, 18, I(p, 2), I(p, 4));
    break;
  case 17:
    CallSlot(cb, 26, I(p, 2), T(p, 5), T(p, 6), T(p, 7));
    break;
  case 18:
    CallSlot(cb, 27, I(p, 10), I(p, 9), I(p, 2), T(p, 5), T(p, 6), T(p, 7));
    break;
  case 19:
    CallSlot(cb, 21, I(p, 2), I(p, 4));
    break;
  case 20:
    CallSlot(cb, 10, I(p, 2), I(p, 4));
    break;
  case 21:
    CallSlot(cb, 24, I(p, 2), T(p, 4));
    break;
  case 22:
    CallSlot(cb, 25, I(p, 2), T(p, 4));
    break;
  // The doubles sit at words 4 and 6 because a double fills two words where pointers have 32 bits.
  case 23:
    // Silence reads as -inf dB; the caller gets at most -1000 (NaN passes unchanged).
    CallSlot(cb, 63, I(p, 2), ClampLevel(r.getDouble(4)), ClampLevel(r.getDouble(6)));
    break;
  // Two message types share one slot, so the handler cannot tell them apart by slot.
  case 24:
  case 28:
    CallSlot(cb, 22, I(p, 2), I(p, 4));
    break;
  case 25:
    CallSlot(cb, 23, I(p, 2), T(p, 5), T(p, 6), T(p, 7), T(p, 8));
    break;
  case 26:
    // Masked to the low byte, so the handler gets 0 to 255 even if the word was filled from a
    // negative char.
    CallSlot(cb, 19, I(p, 2), static_cast<int>(r.w[4] & 0xFF));
    break;
  case 27:
    CallSlot(cb, 20, I(p, 2), I(p, 4));
    break;
  case 29:
    CallSlot(cb, 28, I(p, 2), I(p, 3));
    break;
  case 30:
    CallSlot(cb, 64, I(p, 2), r.getDouble(4));
    break;
  case 31:
    CallSlot(cb, 65, I(p, 2), r.getDouble(4));
    break;
  case 32:
    CallSlot(cb, 66, I(p, 2), I(p, 4));
    break;
  case 33:
    CallSlot(cb, 31, I(p, 2), I(p, 3));
    break;
  case 34:
    CallSlot(cb, 32, I(p, 2), I(p, 3), I(p, 4), I(p, 5));
    break;
  case 35:
    CallSlot(cb, 33, T(p, 2));
    break;
  case 36:
    CallSlot(cb, 34, I(p, 2));
    break;
  case 37:
    CallSlot(cb, 35, I(p, 2));
    break;
  case 38:
    CallSlot(cb, 36, I(p, 2));
    break;
  case 39:
    CallSlot(cb, 37, I(p, 2), I(p, 4));
    break;
  case 40:
    CallSlot(cb, 38, I(p, 2));
    break;
  case 41:
    CallSlot(cb, 39, I(p, 2), I(p, 4));
    break;
  case 42:
    CallSlot(cb, 40, I(p, 2));
    break;
  case 43:
    CallSlot(cb, 41, I(p, 2), I(p, 3), I(p, 4));
    break;
  case 44:
    CallSlot(cb, 42, I(p, 2), I(p, 3), I(p, 4), I(p, 5), I(p, 6));
    break;
  case 45:
    CallSlot(cb, 43, I(p, 2), I(p, 6), T(p, 5), I(p, 4));
    break;
  case 46:
    CallSlot(cb, 45, I(p, 2), I(p, 6), I(p, 4));
    break;
  case 47:
    CallSlot(cb, 44, I(p, 6), I(p, 3));
    break;
  case 48:
    CallSlot(cb, 46, I(p, 2), I(p, 4), I(p, 5));
    break;
  case 49:
    CallSlot(cb, 47, I(p, 2), I(p, 4));
    break;
  case 50:
    CallSlot(cb, 49, I(p, 2));
    break;
  case 51:
    // The event calls the handlers itself; it is deleted by FreeMessage below, after its Dispatch
    // has returned.
    if (auto* event = reinterpret_cast<vkx::IEvent*>(r.w[2])) {
      event->Dispatch(const_cast<CoreEventCallbacks*>(cb));
    }
    break;
  default:
    break; // types 2, 16 and above 51 are not delivered
  }
  // Reached by the undelivered types as well, so the message is used up whatever its type. The
  // caller must not touch it afterwards.
  FreeMessage(m);
}

ApplEventQueue::~ApplEventQueue() {
  // What is still queued is freed without calling a handler.
  std::lock_guard lock(mutex_);
  for (sMessageData_tag* message : fifo_) {
    FreeMessage(message);
  }
  fifo_.clear();
}

int ApplEventQueue::PostMessage(sMessageData_tag* message) {
  if (!message) {
    return -1;
  }
  {
    std::lock_guard lock(mutex_);
    fifo_.push_back(message);
    // Stored under the mutex so that the count follows the fifo's changes in the same order;
    // stored outside, an older length could overwrite a newer one.
    queued_.store(fifo_.size(), std::memory_order_release);
  }
  // After the message is in: a poller that sees the ring finds the message.
  if (PostBell* bell = bell_.load(std::memory_order_acquire)) {
    // Rings after the lock is released. The bell is not owned, so it must outlive the posts that
    // can still reach it.
    bell->fetch_add(1, std::memory_order_release);
  }
  return 0;
}

// The event is used up in either case: on -2 it has already been deleted, so the poster must not
// delete or reuse it.
int ApplEventQueue::PostEvent(vkx::IEvent* event) {
  sMessageData_tag* message = NewMessage(ApplMessageType::MsgEvent);
  if (!message) {
    delete event;
    return -2;
  }
  message->w[2] = reinterpret_cast<std::intptr_t>(event);
  return PostMessage(message);
}

sMessageData_tag* ApplEventQueue::Take() {
  // A look without the lock keeps idle polls cheap. The fifo is tested again under the lock
  // because another taker may have emptied it in between.
  if (queued_.load(std::memory_order_acquire) == 0) {
    return nullptr;
  }
  std::lock_guard lock(mutex_);
  if (fifo_.empty()) {
    return nullptr;
  }
  sMessageData_tag* message = fifo_.front();
  fifo_.pop_front();
  queued_.store(fifo_.size(), std::memory_order_release);
  return message;
}

void ApplEventQueue::Dispatch() {
  // One message per lock acquisition: posters never wait for a slow handler, and messages
  // posted by a handler are delivered in the same drain.
  while (sMessageData_tag* message = Take()) {
    // Runs without the mutex held, so a handler may itself post to this queue.
    DispatchMessage(callbacks_, message);
  }
}

std::size_t ApplEventQueue::size() const {
  std::lock_guard lock(mutex_);
  return fifo_.size();
}
