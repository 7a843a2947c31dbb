#include "iax2_datum.h"

#include <time.h>

#include <cstring>
#include <new>

namespace {

std::int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::uint8_t* CopyBytes(const void* bytes, int length) {
  if (length <= 0) {
    return nullptr;
  }
  auto* copy = new (std::nothrow) std::uint8_t[static_cast<std::size_t>(length)];
  if (copy) {
    std::memcpy(copy, bytes, static_cast<std::size_t>(length));
  }
  return copy;
}

// A datum holding its own copy of `length` bytes; null for impossible arguments or without
// memory.
Iax2Datum* NewOwnedDatum(const std::uint8_t* bytes, int length) {
  if (length < 0 || (length > 0 && !bytes)) {
    return nullptr;
  }
  auto* datum = new (std::nothrow) Iax2Datum;
  if (!datum) {
    return nullptr;
  }
  if (length > 0) {
    datum->payload = CopyBytes(bytes, length);
    if (!datum->payload) {
      delete datum;
      return nullptr;
    }
  }
  datum->owned = true;
  datum->length = length;
  return datum;
}

} // namespace

Iax2Clock* iax2_clock_create(std::uint32_t base) {
  auto* clock = new (std::nothrow) Iax2Clock;
  if (clock) {
    clock->base = base;
    clock->zeroMs = MonotonicMs();
  }
  return clock;
}

Iax2Clock* iax2_clock_clone(const Iax2Clock*) {
  return iax2_clock_create(1);
}

void iax2_clock_reset(Iax2Clock* clock) {
  if (clock) {
    clock->zeroMs = MonotonicMs();
  }
}

std::uint32_t iax2_clock_now(const Iax2Clock* clock) {
  if (!clock) {
    return 0;
  }
  const auto elapsed = static_cast<std::uint64_t>(MonotonicMs() - clock->zeroMs);
  return static_cast<std::uint32_t>((elapsed + clock->base) & 0x7FFFFFFFu);
}

void iax2_clock_free(Iax2Clock* clock) {
  delete clock;
}

Iax2Datum* iax2_datum_from_packet(const std::uint8_t* bytes, int length, const sockaddr_in& from) {
  Iax2Datum* datum = NewOwnedDatum(bytes, length);
  if (!datum) {
    return nullptr;
  }
  datum->addr = from;
  return datum;
}

Iax2Datum* iax2_datum_create(int length, int event, int fromClient, std::uint32_t format,
                             std::uint32_t timestampMs, const std::uint8_t* bytes) {
  Iax2Datum* datum = NewOwnedDatum(bytes, length);
  if (!datum) {
    return nullptr;
  }
  datum->event = event;
  datum->fromClient = fromClient != 0;
  datum->format = format;
  datum->time = timestampMs;
  return datum;
}

Iax2Datum* iax2_datum_ctrl(int event, const void* payload, int length, bool copy, bool fromClient) {
  if (length < 0 || (length > 0 && !payload)) {
    return nullptr;
  }
  auto* datum = new (std::nothrow) Iax2Datum;
  if (!datum) {
    return nullptr;
  }
  datum->type = kIax2Ctrl;
  datum->event = event;
  datum->fromClient = fromClient;
  datum->length = length;
  if (length > 0) {
    if (copy) {
      datum->payload = CopyBytes(payload, length);
      if (!datum->payload) {
        delete datum;
        return nullptr;
      }
      datum->owned = true;
    } else {
      datum->payload = static_cast<std::uint8_t*>(const_cast<void*>(payload));
    }
  }
  return datum;
}

void iax2_datum_free(Iax2Datum* datum) {
  if (!datum) {
    return;
  }
  if (datum->owned) {
    delete[] datum->payload;
  }
  if (datum->ownsPeer) {
    if (datum->cdsc && datum->releasePeer) {
      datum->releasePeer(datum->cdsc);
    }
    iax2_clock_free(datum->clock);
  }
  delete datum;
}

void iax2_datum_free_list(Iax2Datum* head) {
  while (head) {
    Iax2Datum* next = head->next;
    iax2_datum_free(head);
    head = next;
  }
}

Iax2DatumQueue* iax2_queue_create(std::size_t cap) {
  auto* queue = new (std::nothrow) Iax2DatumQueue;
  if (queue) {
    queue->cap = cap;
  }
  return queue;
}

void iax2_queue_free(Iax2DatumQueue* queue) {
  if (!queue) {
    return;
  }
  iax2_datum_free_list(queue->head);
  delete queue;
}

int iax2_queue_append(Iax2DatumQueue* queue, Iax2Datum* datum) {
  if (!queue || !datum) {
    return 0;
  }
  std::shared_ptr<Iax2Wake> wake;
  {
    std::lock_guard guard(queue->lock);
    if (queue->cap && queue->count >= queue->cap) {
      return 0;
    }
    datum->next = nullptr;
    if (queue->tail) {
      queue->tail->next = datum;
    } else {
      queue->head = datum;
    }
    queue->tail = datum;
    ++queue->count;
    wake = queue->wake;
  }
  iax2_wake_notify(wake.get());
  return 1;
}

bool iax2_queue_set_wake(Iax2DatumQueue* queue, const std::shared_ptr<Iax2Wake>& wake) {
  if (!queue) {
    return false;
  }
  std::lock_guard guard(queue->lock);
  if (queue->wake == wake) {
    return false;
  }
  queue->wake = wake;
  return true;
}

void iax2_wake_notify(Iax2Wake* wake) {
  if (!wake) {
    return;
  }
  {
    std::lock_guard guard(wake->lock);
    wake->pending = true;
  }
  wake->cv.notify_one();
  if (wake->onNotify) {
    wake->onNotify();
  }
}

bool iax2_wake_clear(Iax2Wake* wake) {
  if (!wake) {
    return false;
  }
  std::lock_guard guard(wake->lock);
  const bool was = wake->pending;
  wake->pending = false;
  return was;
}

bool iax2_wake_wait(Iax2Wake* wake, std::chrono::milliseconds timeout, bool forever) {
  if (!wake) {
    return false;
  }
  std::unique_lock guard(wake->lock);
  ++wake->sleepers;
  bool notified = true;
  if (forever) {
    wake->cv.wait(guard, [wake] { return wake->pending; });
  } else {
    notified = wake->cv.wait_for(guard, timeout, [wake] { return wake->pending; });
  }
  --wake->sleepers;
  return notified;
}

bool iax2_wake_sleeping(Iax2Wake* wake) {
  if (!wake) {
    return false;
  }
  std::lock_guard guard(wake->lock);
  return wake->sleepers > 0;
}

Iax2Datum* iax2_queue_take_all(Iax2DatumQueue* queue) {
  if (!queue) {
    return nullptr;
  }
  std::lock_guard guard(queue->lock);
  Iax2Datum* head = queue->head;
  queue->head = queue->tail = nullptr;
  queue->count = 0;
  return head;
}

std::size_t iax2_queue_count(Iax2DatumQueue* queue) {
  if (!queue) {
    return 0;
  }
  std::lock_guard guard(queue->lock);
  return queue->count;
}
