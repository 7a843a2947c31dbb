// What the tests of the core against another user agent share: a test folder in the process's
// private network namespace, the core started there with the test's call handlers and its debug
// log in that folder, events delivered the way the program polls them, and the core shut down
// again at the end.
#pragma once

#include "../common/call_event_record.h"
#include "../common/core_polling.h"
#include "core_entries.h"
#include "core_library.h"
#include "sip_peer_harness.h"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <utility>

namespace calltest {

class PeerCallFixture : public ::testing::Test {
protected:
  // The private network and the test folder `dir_`; the recorded events are cleared.
  void PrepareTest() {
    ASSERT_TRUE(sipharness::InPrivateNetwork());
    dir_ = sipharness::MakeTempDir();
    std::lock_guard lock(gMutex);
    gEvents.clear();
  }

  // The core on `sipPort`, its debug log in `dir_`, with `slots` (slot number, handler) filled.
  void StartCore(std::initializer_list<std::pair<int, void*>> slots, int sipPort) {
    entries::StartDebugLog((dir_ + "/core.log").c_str());
    entries::CreateCallbacks(kCallbackVersion, &cb_);
    for (const auto& [slot, fn] : slots) {
      cb_->setSlot(slot, fn);
    }
    ASSERT_EQ(entries::Init(cb_, sipPort, 0), 0);
    initialised_ = true;
  }

  // The core down and its callback record gone (the peers end before, as they may still call).
  void StopCore() {
    if (initialised_) {
      entries::Shutdown();
    }
    if (cb_) {
      entries::FreeCallbacks(cb_);
    }
  }

  bool PollUntil(const std::function<bool()>& pred, int timeoutMs) {
    return PollEventsUntil(pred, timeoutMs);
  }
  void PollFor(int ms) {
    PollUntil([] { return false; }, ms);
  }

  std::string dir_;
  CoreEventCallbacks* cb_ = nullptr;
  bool initialised_ = false;
};

} // namespace calltest
