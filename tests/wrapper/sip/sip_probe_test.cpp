// The account probe against kamailio as a real registrar: the transport that registers is
// found and its binding removed again; bad settings and a dead registrar fail the probe.
#include "../common/core_polling.h"
#include "appl_event_queue.h"
#include "core_entries.h"
#include "error_registry.h"
#include "kamailio_registrar.h"
#include "sip_peer_harness.h"
#include "sip_probe_entries.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace sipharness;

namespace {

// Starts probes in the core on port 5060 against a kamailio registrar on port 5070 and checks both
// sides: the events the core reports and the REGISTERs the registrar saw. The callbacks all go
// through Record into gEvents, and EventsOf picks out one probe by its id in order of arrival, so
// several probes can share a core. A test starts the registrar first, then the core, then the
// probe, and polls until the result is there.
constexpr int kCorePort = 5060;
constexpr int kRegistrarPort = 5070;

// The meaning of a depends on slot: the state for 76 and 77, the transport for 78, the cause for
// 79. Only slot 76 uses b, for its cause; the others store 0.
struct ProbeEvent {
  int slot;
  int id;
  int a;
  int b;
};

// Guards gEvents between the callbacks that append and the tests that copy.
std::mutex gMutex;
std::vector<ProbeEvent> gEvents;

void Record(int slot, int id, int a, int b) {
  std::lock_guard lock(gMutex);
  gEvents.push_back({slot, id, a, b});
}
void OnProbeError(int id, int state, int cause) {
  Record(76, id, state, cause);
}
void OnProbeState(int id, int state) {
  Record(77, id, state, 0);
}
void OnProbeSuccess(int id, int transport) {
  Record(78, id, transport, 0);
}
void OnProbeFailed(int id, int cause) {
  Record(79, id, cause, 0);
}

std::vector<ProbeEvent> EventsOf(int id) {
  std::lock_guard lock(gMutex);
  std::vector<ProbeEvent> out;
  for (const ProbeEvent& e : gEvents) {
    if (e.id == id) {
      out.push_back(e);
    }
  }
  return out;
}

// Looks for the failure event only, so it suits probes that are expected to fail. For a probe that
// succeeds it stays false and a wait on it would run into its timeout.
bool Ended(int id) {
  for (const ProbeEvent& e : EventsOf(id)) {
    if (e.slot == 79) {
      return true;
    }
  }
  return false;
}

// The core with the probe slots recorded.
class ProbeSession {
public:
  ProbeSession() {
    {
      // Probes are told apart by id alone, so events of an earlier core must not remain: an equal
      // id would mix the two.
      std::lock_guard lock(gMutex);
      gEvents.clear();
    }
    entries::CreateCallbacks(kCallbackVersion, &cb_);
    cb_->setSlot(76, reinterpret_cast<void*>(&OnProbeError));
    cb_->setSlot(77, reinterpret_cast<void*>(&OnProbeState));
    cb_->setSlot(78, reinterpret_cast<void*>(&OnProbeSuccess));
    cb_->setSlot(79, reinterpret_cast<void*>(&OnProbeFailed));
    initResult_ = entries::Init(cb_, kCorePort, 0);
  }
  ~ProbeSession() {
    // The core still has the callback table, so it is shut down before the table is freed.
    entries::Shutdown();
    entries::FreeCallbacks(cb_);
  }
  ProbeSession(const ProbeSession&) = delete;
  ProbeSession& operator=(const ProbeSession&) = delete;
  int initResult() const { return initResult_; }

  bool PollUntil(const std::function<bool()>& pred, int timeoutMs) {
    return calltest::PollEventsUntil(pred, timeoutMs);
  }

private:
  CoreEventCallbacks* cb_ = nullptr;
  int initResult_ = -1;
};

std::string Domain(int port) {
  return "127.0.0.1:" + std::to_string(port);
}

// Writes each event as slot(a,b) for failure messages, for example 77(1,0) 77(2,0).
std::string Describe(const std::vector<ProbeEvent>& events) {
  std::string out;
  for (const ProbeEvent& e : events) {
    out += std::to_string(e.slot) + "(" + std::to_string(e.a) + "," + std::to_string(e.b) + ") ";
  }
  return out;
}

// No ProbeSession is alive here, so the entry must refuse and leave the caller's id as it was. The
// 77 is just a value that would show a write.
TEST(ProbeEntry, RefusedBeforeInit) {
  int id = 77;
  EXPECT_EQ(entries::StartProbe("example.org", "", "alice", "", "pw", &id), -2);
  EXPECT_EQ(id, 77);
}

class ProbeTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(InPrivateNetwork());
    dir_ = MakeTempDir();
    entries::StartDebugLog((dir_ + "/core.log").c_str());
  }

  void StartRegistrar(bool udpOnly) {
    // Knows the single account alice. The UDP choice has to be made before Start.
    registrar_ = std::make_unique<KamailioRegistrar>(
        dir_, kRegistrarPort, std::vector<KamailioRegistrar::Account>{{"alice", "alice-pw"}});
    registrar_->SetUdpOnly(udpOnly);
    ASSERT_TRUE(registrar_->Start()) << registrar_->Log();
  }

  int Probe(const std::string& domain, const std::string& proxy, const std::string& user,
            const std::string& password) {
    // Starts at -1 so that the check below proves the entry wrote an id. A start result of 0 does
    // not mean the settings are good: bad ones are accepted here too and reported later as events.
    int id = -1;
    EXPECT_EQ(
        entries::StartProbe(domain.c_str(), proxy.c_str(), user.c_str(), "", password.c_str(), &id),
        0);
    EXPECT_GT(id, 0);
    return id;
  }

  std::string dir_;
  std::unique_ptr<KamailioRegistrar> registrar_;
};

// Without a TLS transport the TLS attempt fails; the first transport the registrar speaks
// registers, and its binding is removed again.
TEST_F(ProbeTest, FindsTheRegistrarsTransportAndRemovesTheBinding) {
  struct Case {
    bool udpOnly;
    std::vector<int> failedStates;
    int transport;
    const char* proto;
  };
  // The probe tries TLS in state 2, TCP in state 3 and UDP in state 4. With TCP available only
  // state 2 fails and transport 1 is reported; on UDP only, states 2 and 3 fail and transport 0 is
  // reported.
  for (const Case& c : {Case{false, {2}, 1, "tcp"}, Case{true, {2, 3}, 0, "udp"}}) {
    SCOPED_TRACE(std::string("registrar on ") + (c.udpOnly ? "UDP only" : "UDP and TCP") +
                 ", logs in " + dir_);
    StartRegistrar(c.udpOnly);
    ProbeSession core;
    ASSERT_EQ(core.initResult(), 0);
    const int id = Probe(Domain(kRegistrarPort), "", "alice", "alice-pw");
    // Waits on what the registrar counted, not on the success event, so the events are read only
    // after the server side has caught up.
    ASSERT_TRUE(
        core.PollUntil([&] { return registrar_->CountRegisters("alice", true) == 1; }, 20000))
        << registrar_->Log() << Describe(EventsOf(id));

    std::vector<int> states, failed;
    int successes = 0;
    for (const ProbeEvent& e : EventsOf(id)) {
      if (e.slot == 77) {
        states.push_back(e.a);
      } else if (e.slot == 76) {
        failed.push_back(e.a);
      } else if (e.slot == 78) {
        ++successes;
        EXPECT_EQ(e.a, c.transport);
      }
      EXPECT_NE(e.slot, 79) << "the probe failed";
    }
    EXPECT_EQ(successes, 1);
    EXPECT_EQ(failed, c.failedStates);
    std::vector<int> expected{1, 2};
    // The state that succeeds follows the last one that failed. One failure gives the bound 1 + 1
    // + 1 = 3 and the states 1, 2, 3; two failures give the bound 4 and the states 1, 2, 3, 4.
    for (int s = 3; s <= 1 + static_cast<int>(c.failedStates.size()) + 1; ++s) {
      expected.push_back(s);
    }
    EXPECT_EQ(states, expected);
    EXPECT_EQ(registrar_->CountRegisters("alice", false), 1) << registrar_->Log();
    const auto regs = registrar_->Registrations();
    // front() on an empty list is undefined, so the test must stop here if nothing registered.
    ASSERT_FALSE(regs.empty());
    EXPECT_NE(regs.front().find(c.proto), std::string::npos) << regs.front();
    // The next round starts another registrar on the same port, so this one has to be gone first.
    registrar_.reset();
  }
}

// Settings that cannot make a REGISTER fail the probe at once, with the cause of the check.
TEST_F(ProbeTest, BadSettingsFailBeforeAnyRegister) {
  // The registrar runs although no probe should reach it, which is what gives the empty
  // registration list at the end its meaning.
  StartRegistrar(false);
  ProbeSession core;
  ASSERT_EQ(core.initResult(), 0);
  struct Case {
    const char* domain;
    const char* proxy;
    const char* user;
    int index;
  };
  // The cases keep pointers into this string, so it must outlive the loop and stay unchanged.
  const std::string domain = Domain(kRegistrarPort);
  for (const Case& c : {Case{domain.c_str(), "", "", 30}, Case{"", "", "alice", 31},
                        Case{domain.c_str(), "proxy:notaport", "alice", 33}}) {
    SCOPED_TRACE(std::string("domain=") + c.domain + " proxy=" + c.proxy + " user=" + c.user);
    const int id = Probe(c.domain, c.proxy, c.user, "alice-pw");
    ASSERT_TRUE(core.PollUntil([&] { return Ended(id); }, 5000));
    const auto events = EventsOf(id);
    // Exactly two events, state 1 and then the failure: no transport is tried, so there is no slot
    // 76 in between.
    ASSERT_EQ(events.size(), 2u) << Describe(events);
    EXPECT_EQ(events[0].slot, 77);
    EXPECT_EQ(events[0].a, 1);
    EXPECT_EQ(events[1].slot, 79);
    EXPECT_EQ(events[1].a, vkx::InternalErrorCause(c.index));
  }
  // The loop compares against the same function the expected values come from, so one cause is
  // pinned to a literal number here.
  EXPECT_EQ(vkx::InternalErrorCause(30), 28);
  EXPECT_TRUE(registrar_->Registrations().empty()) << registrar_->Log();
}

// Refused credentials and a registrar that is not there: every transport fails, and the
// probe ends with "All protocols failed".
TEST_F(ProbeTest, EveryTransportFailing) {
  StartRegistrar(false);
  ProbeSession core;
  ASSERT_EQ(core.initResult(), 0);
  struct Case {
    int port;
    const char* password;
  };
  // The first case reaches the registrar without a password. The second uses port 5072, where this
  // test starts no registrar.
  for (const Case& c : {Case{kRegistrarPort, ""}, Case{kRegistrarPort + 2, "alice-pw"}}) {
    SCOPED_TRACE("port " + std::to_string(c.port) + " password '" + c.password + "'");
    const int id = Probe(Domain(c.port), "", "alice", c.password);
    // Allows a minute because the three transports are tried in turn and each has to fail before
    // the probe ends.
    ASSERT_TRUE(core.PollUntil([&] { return Ended(id); }, 60000)) << Describe(EventsOf(id));
    std::vector<int> failed;
    for (const ProbeEvent& e : EventsOf(id)) {
      EXPECT_NE(e.slot, 78);
      if (e.slot == 76) {
        failed.push_back(e.a);
      }
      if (e.slot == 79) {
        EXPECT_EQ(e.a, vkx::InternalErrorCause(34));
      }
    }
    // One failure for each of the states 2, 3 and 4, in that order, whatever the reason for
    // failing was.
    EXPECT_EQ(failed, (std::vector<int>{2, 3, 4})) << Describe(EventsOf(id));
  }
  // One registrar serves the whole loop, so this covers both cases.
  EXPECT_EQ(registrar_->CountRegisters("alice", false), 0);
}

} // namespace
