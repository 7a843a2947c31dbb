// The one record that carries every IAX2 frame, command and event between the network reader,
// the engine contexts and the client layer, the locked FIFO that moves it between threads, and
// the 31-bit millisecond clock that engine timestamps come from.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

struct Iax2Cdsc;

enum Iax2DatumType { kIax2Normal = 0, kIax2Ctrl = 1 };

// Event code of voice that the media source hands to the engine.
inline constexpr int kIax2DatumVoice = 78;

// A clock whose zero is its last reset; `base` is added to every reading (a cloned clock reads
// one millisecond ahead, so that its first timestamp is never 0).
struct Iax2Clock {
  std::uint32_t base = 0;
  std::int64_t zeroMs = 0;
};

Iax2Clock* iax2_clock_create(std::uint32_t base);
Iax2Clock* iax2_clock_clone(const Iax2Clock* clock);
void iax2_clock_reset(Iax2Clock* clock);
// Milliseconds since the last reset plus the base, 31 bits, wrapping.
std::uint32_t iax2_clock_now(const Iax2Clock* clock);
void iax2_clock_free(Iax2Clock* clock);

struct Iax2Datum {
  int type = kIax2Normal;
  // NORMAL: the peer's address.
  sockaddr_in addr{};
  // CTRL: a descriptor handed to the client (NEW, RELCDSCCMD) and the NEW's clock. While
  // `ownsPeer` is set, freeing the datum frees both, the descriptor through `releasePeer` (set
  // by whoever hands the datum its peer): a NEW that nobody took leaves nothing behind.
  Iax2Cdsc* cdsc = nullptr;
  Iax2Clock* clock = nullptr;
  bool ownsPeer = false;
  void (*releasePeer)(Iax2Cdsc* cdsc) = nullptr;
  // Event code: 78 voice from the client, 47 a full voice frame for the client, 0 a received
  // packet or mini frame; for CTRL the command or event.
  int event = 0;
  std::uint8_t* payload = nullptr;
  int length = 0;
  bool owned = false;
  bool acked = false;       // frames waiting in a transmit queue
  std::uint32_t time = 0;   // send time of a queued frame, or the voice timestamp
  std::uint32_t format = 0; // voice format bit
  int value = 0;            // CTRL: DTMF character, media subclass, or the withdrawn event of glare
  bool fromClient = false;
  Iax2Datum* next = nullptr;
};

// A NORMAL datum holding a copy of a received packet and its source address.
Iax2Datum* iax2_datum_from_packet(const std::uint8_t* bytes, int length, const sockaddr_in& from);
// A NORMAL datum owning a copy of `length` bytes (voice of the media source); null when memory
// runs out or the arguments cannot describe a payload.
Iax2Datum* iax2_datum_create(int length, int event, int fromClient, std::uint32_t format,
                             std::uint32_t timestampMs, const std::uint8_t* bytes);
// A CTRL datum; the payload is copied when `copy` is set, else referenced without ownership.
Iax2Datum* iax2_datum_ctrl(int event, const void* payload, int length, bool copy,
                           bool fromClient = false);
void iax2_datum_free(Iax2Datum* datum);
// Frees a chain linked through `next`.
void iax2_datum_free_list(Iax2Datum* head);

// What a worker sleeps on between passes: a datum appended to any queue that carries the
// wake-up, or a stop, sets `pending` and ends the wait. The worker clears `pending` before it
// looks at its queues, so an append that comes after the look is never missed.
struct Iax2Wake {
  std::mutex lock;
  std::condition_variable cv;
  bool pending = false;
  int sleepers = 0; // threads inside iax2_wake_wait
  // Runs in the notifying thread at every notify, when set (only before the wake is shared):
  // a worker that starts with its first wake-up instead of sleeping from the start.
  std::function<void()> onNotify;
};

void iax2_wake_notify(Iax2Wake* wake);
// Clears the pending flag; true when it was set.
bool iax2_wake_clear(Iax2Wake* wake);
// Waits until notified or `timeout` passed (forever when `forever`); true when notified.
bool iax2_wake_wait(Iax2Wake* wake, std::chrono::milliseconds timeout, bool forever);
// Whether a thread sleeps in iax2_wake_wait on `wake` right now.
bool iax2_wake_sleeping(Iax2Wake* wake);

// A FIFO of datums with its own lock. The count is capped so that a flood cannot grow it
// without bound: an append beyond the cap is refused and the caller keeps the datum.
struct Iax2DatumQueue {
  std::mutex lock;
  std::size_t count = 0;
  std::size_t cap = 0;
  Iax2Datum* head = nullptr;
  Iax2Datum* tail = nullptr;
  // The worker that takes from this queue; shared, so that a queue outliving its worker
  // never notifies freed memory.
  std::shared_ptr<Iax2Wake> wake;
};

inline constexpr std::size_t kIax2QueueCap = 4096;

Iax2DatumQueue* iax2_queue_create(std::size_t cap = kIax2QueueCap);
void iax2_queue_free(Iax2DatumQueue* queue);
// 1 when appended, 0 when refused (the datum stays the caller's).
int iax2_queue_append(Iax2DatumQueue* queue, Iax2Datum* datum);
// Detaches the whole list; null when empty.
Iax2Datum* iax2_queue_take_all(Iax2DatumQueue* queue);
std::size_t iax2_queue_count(Iax2DatumQueue* queue);
// Makes every later append notify `wake` (null: none); true when `wake` was not already set.
bool iax2_queue_set_wake(Iax2DatumQueue* queue, const std::shared_ptr<Iax2Wake>& wake);
