// The core started through its entries inside the test process's own network namespace (fixed
// ports, and host names that cannot resolve because nothing outside loopback exists), with
// the account and call events recorded as they reach the callback slots.
#pragma once

#include "../common/private_network.h"
#include "../common/test_prerequisites.h"
#include "appl_event_queue.h"
#include "core_entries.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace iaxcore {

inline constexpr int kSipPort = 5060;
inline constexpr int kIaxPort = 4569;

// Called once before any thread starts.
using vkxtest::EnterPrivateNetwork;

// One recorded callback. `id` holds the account for slots 1 to 4 and the call for the later ones,
// while the meaning of `a`, `b` and `text` depends on the slot: for slot 8, `a` is the codec and
// `b` tells whether the peer answered.
struct Event {
  int slot;
  int id;
  int a;
  int b;
  std::string text;
};

// Guards gEvents. It must not be held while the core is polled: a callback run from there enters
// Add, which takes the same non-recursive mutex.
inline std::mutex gMutex;
// Kept in order of arrival, so index 0 of a filtered list is the oldest match. It is global
// because the callbacks are plain functions with no context argument.
inline std::vector<Event> gEvents;

inline void Add(Event e) {
  std::lock_guard lock(gMutex);
  gEvents.push_back(std::move(e));
}

// A null string is recorded as empty, since building a std::string from a null pointer is
// undefined.
inline void OnRegistered(int id, const char* aor, int a, int b) {
  Add({1, id, a, b, aor ? aor : ""});
}
inline void OnUnregistered(int id) {
  Add({2, id, 0, 0, {}});
}
inline void OnRegistrationFailed(int id, int registering, int cause) {
  Add({3, id, registering, cause, {}});
}
inline void OnRetrying(int id, int kind, int delay) {
  Add({4, id, kind, delay, {}});
}
// The callback passes the account first, but the event is filed under the call, so that Events(6,
// call) finds it; the account moves to `a`.
inline void OnCreate(int userId, int callId, const char* text) {
  Add({6, callId, userId, 0, text ? text : ""});
}
// Name and number share one text, as in "Bob|5550100"; the bar stays even when both are null.
inline void OnIncoming(int userId, int callId, const char* name, const char* number, const char*,
                       const char*, int autoAnswer) {
  Add({7, callId, userId, autoAnswer,
       std::string(name ? name : "") + "|" + (number ? number : "")});
}
inline void OnAccept(int callId, int codec, int byPeer) {
  Add({8, callId, codec, byPeer, {}});
}
inline void OnCodec(int callId, int codec) {
  Add({10, callId, codec, 0, {}});
}
inline void OnRinging(int callId) {
  Add({11, callId, 0, 0, {}});
}
inline void OnHold(int callId) {
  Add({13, callId, 0, 0, {}});
}
inline void OnUnhold(int callId) {
  Add({14, callId, 0, 0, {}});
}
inline void OnHangup(int callId, int cause) {
  Add({15, callId, cause, 0, {}});
}
// The "@" is always written: number 500 with context sales gives "500@sales", and without a
// context "500@".
inline void OnTransferStarted(int callId, const char* number, const char*, const char* context) {
  Add({16, callId, 0, 0, std::string(number ? number : "") + "@" + (context ? context : "")});
}
inline void OnTransferSucceeded(int callId) {
  Add({17, callId, 0, 0, {}});
}
inline void OnTransferFailed(int callId, int cause) {
  Add({18, callId, cause, 0, {}});
}
inline void OnDtmf(int callId, int key) {
  Add({19, callId, key, 0, {}});
}
inline void OnDtmfResult(int callId, int result) {
  Add({20, callId, result, 0, {}});
}
inline void OnFailure(int callId, int cause) {
  Add({22, callId, cause, 0, {}});
}
// Same text form as slot 7, but no account comes with this callback, so `a` is -1.
inline void OnIncomingDefault(int callId, const char* name, const char* number, const char*,
                              const char*) {
  Add({23, callId, -1, 0, std::string(name ? name : "") + "|" + (number ? number : "")});
}

class Core {
public:
  Core() {
    {
      // Events left by an earlier Core would satisfy the waits of the next test, so they go before
      // Init can produce new ones.
      std::lock_guard lock(gMutex);
      gEvents.clear();
    }
    entries::CreateCallbacks(kCallbackVersion, &cb_);
    // Each number must equal the slot its handler passes to Add. The casts to void* erase the
    // signatures, so the compiler cannot notice a handler placed in the wrong slot.
    const std::pair<int, void*> slots[] = {{1, reinterpret_cast<void*>(&OnRegistered)},
                                           {2, reinterpret_cast<void*>(&OnUnregistered)},
                                           {3, reinterpret_cast<void*>(&OnRegistrationFailed)},
                                           {4, reinterpret_cast<void*>(&OnRetrying)},
                                           {6, reinterpret_cast<void*>(&OnCreate)},
                                           {7, reinterpret_cast<void*>(&OnIncoming)},
                                           {8, reinterpret_cast<void*>(&OnAccept)},
                                           {10, reinterpret_cast<void*>(&OnCodec)},
                                           {11, reinterpret_cast<void*>(&OnRinging)},
                                           {13, reinterpret_cast<void*>(&OnHold)},
                                           {14, reinterpret_cast<void*>(&OnUnhold)},
                                           {15, reinterpret_cast<void*>(&OnHangup)},
                                           {16, reinterpret_cast<void*>(&OnTransferStarted)},
                                           {17, reinterpret_cast<void*>(&OnTransferSucceeded)},
                                           {18, reinterpret_cast<void*>(&OnTransferFailed)},
                                           {19, reinterpret_cast<void*>(&OnDtmf)},
                                           {20, reinterpret_cast<void*>(&OnDtmfResult)},
                                           {22, reinterpret_cast<void*>(&OnFailure)},
                                           {23, reinterpret_cast<void*>(&OnIncomingDefault)}};
    for (const auto& [slot, fn] : slots) {
      cb_->setSlot(slot, fn);
    }
    // The table is filled before Init receives it, so events raised during start-up are recorded
    // too. A constructor returns nothing, hence the result is kept for the test to check.
    initResult = entries::Init(cb_, kSipPort, static_cast<short>(kIaxPort));
  }
  // The core was given the table in Init, so it is shut down before the table is freed.
  ~Core() {
    entries::Shutdown();
    entries::FreeCallbacks(cb_);
  }
  // A copy would shut the core down and free the same table twice.
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // Polls the core until `done` holds or the time is up.
  bool PollUntil(const std::function<bool()>& done, int timeoutMs) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
      entries::PollEvents();
      if (done()) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // One last poll after the deadline catches an event that arrived during the final sleep, and
    // gives a timeout of 0 one full attempt.
    entries::PollEvents();
    return done();
  }
  // Polls for `ms` regardless.
  void PollFor(int ms) {
    // The condition never holds, so the whole time is spent; tests use this to show that no
    // further event follows.
    PollUntil([] { return false; }, ms);
  }
  // Returns a copy, so callers can read it without the lock. An `id` of -1 matches every id, which
  // also applies to a call variable still at its initial -1.
  static std::vector<Event> Events(int slot, int id = -1) {
    std::lock_guard lock(gMutex);
    std::vector<Event> out;
    for (const Event& e : gEvents) {
      if (e.slot == slot && (id == -1 || e.id == id)) {
        out.push_back(e);
      }
    }
    return out;
  }
  bool WaitEvent(int slot, int id = -1, std::size_t count = 1, int timeoutMs = 10000) {
    // Counts all matches since the list was last cleared, not just new ones: to wait for a second
    // event of the same kind, pass a count of 2.
    return PollUntil([&] { return Events(slot, id).size() >= count; }, timeoutMs);
  }

  int initResult = -1;

private:
  CoreEventCallbacks* cb_ = nullptr;
};

} // namespace iaxcore
