// Registration against kamailio as a real registrar: two accounts side by side, the stack's
// own refreshes, un-REGISTER, and re-registration when the registrar's TCP connection drops.
#include "../common/thread_wakeups.h"
#include "appl_event_queue.h"
#include "core_entries.h"
#include "core_library.h"
#include "kamailio_registrar.h"
#include "sip_account_entries.h"
#include "sip_call_manager.h"
#include "sip_peer_harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

using namespace sipharness;

namespace {

constexpr int kCorePort = 5060;
constexpr int kRegistrarPort = 5070;

// Wake-ups of the named threads over `seconds` of doing nothing.
long long IdleWakeups(const std::string& name, int seconds) {
  const long long before = ThreadWakeups(name);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  return ThreadWakeups(name) - before;
}

int CountSlot(int userId, int slot) {
  int n = 0;
  for (const Event& e : EventLog::Instance().ForUser(userId)) {
    n += e.slot == slot ? 1 : 0;
  }
  return n;
}

class RegistrarTest : public ::testing::TestWithParam<std::string> {
protected:
  void SetUp() override {
    ASSERT_TRUE(InPrivateNetwork());
    dir_ = MakeTempDir();
    registrar_ = std::make_unique<KamailioRegistrar>(
        dir_, kRegistrarPort,
        std::vector<KamailioRegistrar::Account>{{"alice", "alice-pw"}, {"bob", "bob-pw"}});
    ASSERT_TRUE(registrar_->Start()) << registrar_->Log();
    entries::StartDebugLog((dir_ + "/core.log").c_str());
    core_ = std::make_unique<CoreSession>(kCorePort);
    ASSERT_EQ(core_->initResult(), 0);
  }

  void TearDown() override {
    core_.reset();
    registrar_.reset();
  }

  int AddAccount(const char* user, const char* password, int expiry) {
    const std::string domain = "127.0.0.1:" + std::to_string(kRegistrarPort);
    const int id = entries::AddUser(0, user, password, "", domain.c_str(), user, 0);
    EXPECT_GE(id, 0);
    EXPECT_EQ(entries::SetUserTransport(id, GetParam() == "TCP" ? 1 : 0), 0);
    if (expiry > 0) {
      EXPECT_EQ(entries::SetUserRegistrationExpiry(id, expiry), 0);
    }
    return id;
  }

  std::string dir_;
  std::unique_ptr<KamailioRegistrar> registrar_;
  std::unique_ptr<CoreSession> core_;
};

TEST_P(RegistrarTest, TwoAccountsRegisterRefreshAndUnregister) {
  SCOPED_TRACE("logs in " + dir_);
  const int alice = AddAccount("alice", "alice-pw", 6);
  const int bob = AddAccount("bob", "bob-pw", 6);
  ASSERT_EQ(entries::RegisterUser(alice), 0);
  ASSERT_EQ(entries::RegisterUser(bob), 0);
  ASSERT_TRUE(
      core_->PollUntil([&] { return CountSlot(alice, 1) == 1 && CountSlot(bob, 1) == 1; }, 10000))
      << registrar_->Log();

  // The stack refreshes both bindings before they run out, without new messages (at a random
  // time between a quarter and three quarters of the granted lifetime, up to 16 s here).
  ASSERT_TRUE(core_->PollUntil(
      [&] {
        return registrar_->CountRegisters("alice", false) >= 2 &&
               registrar_->CountRegisters("bob", false) >= 2;
      },
      25000))
      << registrar_->Log();
  EXPECT_EQ(CountSlot(alice, 1), 1);
  EXPECT_EQ(CountSlot(bob, 1), 1);

  ASSERT_EQ(entries::UnregisterUser(alice), 0);
  ASSERT_EQ(entries::UnregisterUser(bob), 0);
  ASSERT_TRUE(
      core_->PollUntil([&] { return CountSlot(alice, 2) == 1 && CountSlot(bob, 2) == 1; }, 10000));
  EXPECT_EQ(registrar_->CountRegisters("alice", true), 1) << registrar_->Log();
  EXPECT_EQ(registrar_->CountRegisters("bob", true), 1);
  for (const int id : {alice, bob}) {
    EXPECT_EQ(CountSlot(id, 3), 0) << "no failure for account " << id;
  }
}

TEST_P(RegistrarTest, WrongPasswordFailsWithoutRetry) {
  const int mallory = AddAccount("alice", "not-the-password", 0);
  ASSERT_EQ(entries::RegisterUser(mallory), 0);
  ASSERT_TRUE(core_->PollUntil([&] { return CountSlot(mallory, 3) == 1; }, 10000))
      << registrar_->Log();
  core_->PollFor(2500); // a retry would come after 2 s
  EXPECT_EQ(CountSlot(mallory, 3), 1);
  EXPECT_EQ(CountSlot(mallory, 4), 0);
  EXPECT_EQ(CountSlot(mallory, 1), 0);
}

// A registered program with nothing to do sleeps: the SIP thread waits for the stack's next
// timer (the refresh, an hour away) instead of looking every 50 ms, the level meter, with
// no handler for its events and no call, looks now and then instead of twice a second, the
// stack's name-lookup relay waits for a query instead of looking every 100 ms, and the audio
// thread waits for a request instead of looking every 100 ms. The bounds are far above what a
// sleeping thread does and far below the 20, 2, 10 and 10 wake-ups a second of threads that
// poll.
TEST_P(RegistrarTest, IdleRegisteredProgramHardlyWakes) {
  SCOPED_TRACE("logs in " + dir_);
  const int alice = AddAccount("alice", "alice-pw", 0);
  ASSERT_EQ(entries::RegisterUser(alice), 0);
  ASSERT_TRUE(core_->PollUntil([&] { return CountSlot(alice, 1) == 1; }, 10000))
      << registrar_->Log();
  ASSERT_GE(ThreadWakeups("vkx-sip"), 0);
  core_->PollFor(200); // the answer's own work is over
  constexpr int kSeconds = 3;
  ASSERT_NO_FATAL_FAILURE(ExpectThreadsHardlyWake({{"vkx-sip", "sip_wakeups", 2 * kSeconds},
                                                   {"vkx-meter", "meter_wakeups", 2},
                                                   {"vkx-dns-relay", "dns_relay_wakeups", 2},
                                                   {"vkx-audio", "audio_wakeups", 2}},
                                                  kSeconds));

  // Still awake for work: a command is carried out at once, and the binding stays.
  ASSERT_EQ(entries::UnregisterUser(alice), 0);
  ASSERT_TRUE(core_->PollUntil([&] { return CountSlot(alice, 2) == 1; }, 5000));
  EXPECT_EQ(registrar_->CountRegisters("alice", true), 1) << registrar_->Log();
}

INSTANTIATE_TEST_SUITE_P(Transports, RegistrarTest, ::testing::Values("UDP", "TCP"));

// A handler for its volume events alone does not keep the meter looking twice a second: with
// no mixer on any stream's card (the tests' sound configuration opens no device, the core runs
// on its virtual clock) the volumes and the boost cannot change, and the meter sleeps. (With a
// mixer it looks every 500 ms; no sound card here has one.)
TEST(LevelMeterWakeups, AHandlerWithoutAMixerLetsTheMeterSleep) {
  ASSERT_TRUE(InPrivateNetwork());
  CoreEventCallbacks* cb = nullptr;
  ASSERT_EQ(entries::CreateCallbacks(kCallbackVersion, &cb), 0);
  cb->setSlot(64, reinterpret_cast<void*>(+[](int, double) {}));
  ASSERT_EQ(entries::Init(cb, kCorePort, 0), 0);
  const long long meter = IdleWakeups("vkx-meter", 3);
  entries::Shutdown();
  entries::FreeCallbacks(cb);
  EXPECT_LE(meter, 1) << "level meter wake-ups in 3 s (6 for a meter looking every 500 ms)";
}

// `count` accounts "<prefix>1000", "<prefix>1001", ... with passwords "pw0", "pw1", ...
std::vector<KamailioRegistrar::Account> NumberedAccounts(const std::string& prefix, int count) {
  std::vector<KamailioRegistrar::Account> accounts;
  for (int i = 0; i < count; ++i) {
    accounts.push_back({prefix + std::to_string(1000 + i), "pw" + std::to_string(i)});
  }
  return accounts;
}

// Adds every account at the registrar on 127.0.0.1; their ids, in order, go to `ids`.
void AddAccountsAtRegistrar(const std::vector<KamailioRegistrar::Account>& accounts,
                            std::vector<int>* ids) {
  const std::string domain = "127.0.0.1:" + std::to_string(kRegistrarPort);
  for (const auto& a : accounts) {
    const int id =
        entries::AddUser(0, a.user.c_str(), a.password.c_str(), "", domain.c_str(), "", 0);
    ASSERT_GE(id, 0);
    ids->push_back(id);
  }
}

// Many accounts registering at once over UDP: the registrar's answers come back in a burst
// and must all be queued at our socket, not dropped (a dropped answer is only recovered by a
// retransmission half a second later): the answers to the first REGISTERs arrive while the
// SIP thread still sends the rest. Each account is registered by exactly one accepted
// REGISTER.
class ManyAccountsTest : public ::testing::TestWithParam<bool> {};

TEST_P(ManyAccountsTest, BurstOfAnswersIsNotDropped) {
  ASSERT_TRUE(InPrivateNetwork());
  // More answers than the kernel's default receive buffer holds (about 160 on loopback).
  constexpr int kAccounts = 400;
  const std::string dir = MakeTempDir();
  SCOPED_TRACE("logs in " + dir);
  const auto accounts = NumberedAccounts("u", kAccounts);
  KamailioRegistrar registrar(dir, kRegistrarPort, accounts);
  registrar.SetUdpOnly(true);
  // Workers enough to answer faster than one SIP thread reads.
  registrar.SetChildren(8);
  registrar.SetChallenge(GetParam());
  ASSERT_TRUE(registrar.Start()) << registrar.Log();
  CoreSession core(kCorePort);
  ASSERT_EQ(core.initResult(), 0);
  std::vector<int> ids;
  ASSERT_NO_FATAL_FAILURE(AddAccountsAtRegistrar(accounts, &ids));
  // Debug lines copy every answer they print: off here, only the handlers' needs count.
  entries::StopDebugLog();
  SipCallManager* manager = CoreLibrary::Instance().sipManager();
  ASSERT_NE(manager, nullptr);
  const unsigned long long copiedBefore = manager->RegistrationAnswersCopied();
  for (const int id : ids) {
    ASSERT_EQ(entries::RegisterUser(id), 0);
  }
  const auto registered = [&] {
    int n = 0;
    for (const int id : ids) {
      n += CountSlot(id, 1) > 0 ? 1 : 0;
    }
    return n;
  };
  ASSERT_TRUE(core.PollUntil([&] { return registered() == kAccounts; }, 30000))
      << registered() << " of " << kAccounts << " registered";
  // Only the final answer of each registration is copied out of the stack for the handlers:
  // a challenge is answered from the account's credentials without a copy.
  EXPECT_LE(manager->RegistrationAnswersCopied() - copiedBefore,
            static_cast<unsigned long long>(kAccounts));
  // The kernel's drop counter of our socket tells a lost answer apart from a retransmission
  // that a loaded machine's timers may still cause (the registrar may then see an account's
  // REGISTER twice, which is not the fault looked for here).
  EXPECT_EQ(UdpSocketDrops(kCorePort), 0) << "answers dropped at our socket";
  for (const auto& a : accounts) {
    EXPECT_GE(registrar.CountRegisters(a.user, false), 1) << a.user;
  }
  for (const int id : ids) {
    EXPECT_EQ(CountSlot(id, 3), 0) << "no failure for account " << id;
  }
}

// A UDP registrar that knows the accounts and our core beside it, the debug log off; the SIP
// thread's page faults are counted from where the test starts them.
class SipThreadFaultsTest : public ::testing::Test {
protected:
  void Start(const std::vector<KamailioRegistrar::Account>& accounts) {
    ASSERT_TRUE(InPrivateNetwork());
    registrar_ = std::make_unique<KamailioRegistrar>(dir_, kRegistrarPort, accounts);
    registrar_->SetUdpOnly(true);
    ASSERT_TRUE(registrar_->Start()) << registrar_->Log();
    entries::StopDebugLog();
    core_ = std::make_unique<CoreSession>(kCorePort);
    ASSERT_EQ(core_->initResult(), 0);
  }

  // Registers the account and waits for its success.
  void RegisterOne(int id) {
    ASSERT_EQ(entries::RegisterUser(id), 0);
    ASSERT_TRUE(core_->PollUntil([&] { return CountSlot(id, 1) > 0; }, 10000));
  }

  void StartCounting() {
    faultsBefore_ = ThreadMinorFaults("vkx-sip");
    ASSERT_GE(faultsBefore_, 0) << "no SIP thread";
  }

  // The SIP thread's faults since StartCounting, kept as the test's property.
  long long Faults() {
    const long long faults = ThreadMinorFaults("vkx-sip") - faultsBefore_;
    RecordProperty("sip_thread_minor_faults", static_cast<int>(faults));
    return faults;
  }

  const std::string dir_ = MakeTempDir();
  std::unique_ptr<KamailioRegistrar> registrar_;
  std::unique_ptr<CoreSession> core_;
  long long faultsBefore_ = 0;
};

// A burst of registrations keeps the stack's handles and messages on the SIP thread's heap:
// its room is mapped when the thread starts, not a page at a time in the middle of the burst
// (a page fault costs tens of microseconds on a virtual machine: 7-8 of them per account were
// most of the thread's work per registration).
TEST_F(SipThreadFaultsTest, BurstOfRegistrationsFindsItsMemoryMapped) {
  constexpr int kAccounts = 100;
  SCOPED_TRACE("logs in " + dir_);
  const auto accounts = NumberedAccounts("m", kAccounts);
  ASSERT_NO_FATAL_FAILURE(Start(accounts));
  std::vector<int> ids;
  ASSERT_NO_FATAL_FAILURE(AddAccountsAtRegistrar(accounts, &ids));
  // The first account registered shows the SIP thread at work, its start-up behind it.
  ASSERT_NO_FATAL_FAILURE(RegisterOne(ids.front()));
  ASSERT_NO_FATAL_FAILURE(StartCounting());
  for (std::size_t i = 1; i < ids.size(); ++i) {
    ASSERT_EQ(entries::RegisterUser(ids[i]), 0);
  }
  ASSERT_TRUE(core_->PollUntil(
      [&] {
        for (const int id : ids) {
          if (CountSlot(id, 1) == 0) {
            return false;
          }
        }
        return true;
      },
      30000));
  EXPECT_LT(Faults(), kAccounts) << "the SIP thread met fresh memory while registering";
}

// The heap room for many accounts grows with their number; each growth maps only the new room:
// the room taken before stays mapped (a page given back and mapped again costs a fault, and
// under a hypervisor far more).
TEST_F(SipThreadFaultsTest, AddingAccountsMapsTheirHeapRoomOnce) {
  constexpr int kAccounts = 128;
  SCOPED_TRACE("logs in " + dir_);
  const auto accounts = NumberedAccounts("g", kAccounts);
  ASSERT_NO_FATAL_FAILURE(Start(accounts));
  std::vector<int> ids;
  // One account registered first: the SIP thread's start-up is behind it.
  ASSERT_NO_FATAL_FAILURE(AddAccountsAtRegistrar({accounts.front()}, &ids));
  ASSERT_NO_FATAL_FAILURE(RegisterOne(ids.front()));
  ASSERT_NO_FATAL_FAILURE(StartCounting());
  ASSERT_NO_FATAL_FAILURE(AddAccountsAtRegistrar({accounts.begin() + 1, accounts.end()}, &ids));
  // Registered after the room was taken: the thread does its work in turn.
  ASSERT_NO_FATAL_FAILURE(RegisterOne(ids.back()));
  // The room for 128 accounts is 5 MB (1,280 pages), taken as the accounts came in steps of
  // 16: mapping the earlier steps again would cost thousands of faults.
  EXPECT_LT(Faults(), 1600) << "room already taken was mapped again";
}

INSTANTIATE_TEST_SUITE_P(Challenge, ManyAccountsTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Digest" : "NoChallenge"; });

// Thousands of accounts registering at once cost per account what a few hundred do: each is
// registered by its challenged REGISTER and the one answering the challenge. When either side
// slows down with the number of accounts, answers come later than the half second after which
// a REGISTER is sent again, and every resent request slows both sides further (at 2,000
// accounts against a registrar that looked each account up among all of them: 19,000 requests
// sent again and 30 s instead of about one).
TEST(RegistrationAtScale, TwoThousandAccountsRegisterWithoutRequestsSentAgain) {
  ASSERT_TRUE(InPrivateNetwork());
  constexpr int kAccounts = 2000;
  const std::string dir = MakeTempDir();
  SCOPED_TRACE("logs in " + dir);
  const auto accounts = NumberedAccounts("s", kAccounts);
  KamailioRegistrar registrar(dir, kRegistrarPort, accounts);
  registrar.SetUdpOnly(true);
  registrar.SetChildren(8);
  registrar.SetChallenge(true);
  ASSERT_TRUE(registrar.Start()) << registrar.Log();
  CoreSession core(kCorePort);
  ASSERT_EQ(core.initResult(), 0);
  entries::StopDebugLog();
  std::vector<int> ids;
  ASSERT_NO_FATAL_FAILURE(AddAccountsAtRegistrar(accounts, &ids));
  for (const int id : ids) {
    ASSERT_EQ(entries::RegisterUser(id), 0);
  }
  const auto registered = [&] {
    return static_cast<int>(
        std::count_if(ids.begin(), ids.end(), [](int id) { return CountSlot(id, 1) > 0; }));
  };
  ASSERT_TRUE(core.PollUntil([&] { return registered() == kAccounts; }, 60000))
      << registered() << " of " << kAccounts << " registered";
  // The registrar logs each REGISTER that passed the challenge, a resent one too. A loaded
  // machine may delay a few answers past the half second: a twentieth of the accounts is room.
  const std::size_t accepted = registrar.Registrations().size();
  RecordProperty("accepted_registers", static_cast<int>(accepted));
  EXPECT_LE(accepted, static_cast<std::size_t>(kAccounts + kAccounts / 20))
      << "REGISTERs were sent again";
  for (const int id : ids) {
    entries::UnregisterUser(id);
  }
}

// Losing the registrar's TCP connection (the registrar restarts and forgets its bindings)
// registers the TCP accounts again at once. The stack's notice of the closed connection is
// seen with the debug log on or off.
void ExpectDroppedTcpConnectionReRegisters(bool debugLog) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  SCOPED_TRACE("logs in " + dir);
  KamailioRegistrar registrar(dir, kRegistrarPort, {{"alice", "alice-pw"}, {"bob", "bob-pw"}});
  ASSERT_TRUE(registrar.Start()) << registrar.Log();
  if (debugLog) {
    entries::StartDebugLog((dir + "/core.log").c_str());
  } else {
    entries::StopDebugLog();
  }
  CoreSession core(kCorePort);
  const std::string domain = "127.0.0.1:" + std::to_string(kRegistrarPort);
  const int alice = entries::AddUser(0, "alice", "alice-pw", "", domain.c_str(), "Alice", 0);
  const int bob = entries::AddUser(0, "bob", "bob-pw", "", domain.c_str(), "Bob", 0);
  ASSERT_EQ(entries::SetUserTransport(alice, 1), 0);
  ASSERT_EQ(entries::SetUserTransport(bob, 1), 0);
  ASSERT_EQ(entries::RegisterUser(alice), 0);
  ASSERT_EQ(entries::RegisterUser(bob), 0);
  ASSERT_TRUE(
      core.PollUntil([&] { return CountSlot(alice, 1) == 1 && CountSlot(bob, 1) == 1; }, 10000))
      << registrar.Log();

  registrar.Stop();
  ASSERT_TRUE(registrar.Start()) << registrar.Log();
  // A one-hour registration: any new REGISTER is the answer to the lost connection.
  ASSERT_TRUE(core.PollUntil(
      [&] {
        return registrar.CountRegisters("alice", false) >= 2 &&
               registrar.CountRegisters("bob", false) >= 2 && CountSlot(alice, 1) == 2 &&
               CountSlot(bob, 1) == 2;
      },
      15000))
      << registrar.Log() << ReadFile(dir + "/core.log").size();
}

TEST(RegistrarConnection, DroppedTcpConnectionReRegisters) {
  ExpectDroppedTcpConnectionReRegisters(true);
}

TEST(RegistrarConnection, DroppedTcpConnectionReRegistersWithoutDebugLog) {
  ExpectDroppedTcpConnectionReRegisters(false);
}

// The state letter and the parent of process `pid`, from its stat line; state 0 once it is gone.
std::pair<char, pid_t> StateAndParent(pid_t pid) {
  std::string stat;
  std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/stat"), stat);
  // After the command's closing parenthesis: state ppid ...
  const std::size_t close = stat.rfind(')');
  std::istringstream fields(close == std::string::npos ? std::string() : stat.substr(close + 1));
  char state = 0;
  pid_t parent = 0;
  fields >> state >> parent;
  return {state, parent};
}

bool Running(pid_t pid) {
  const char state = StateAndParent(pid).first;
  return state != 0 && state != 'Z';
}

// The running processes of this namespace whose parent is `parent`.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  std::vector<pid_t> found;
  if (DIR* proc = opendir("/proc")) {
    while (const dirent* entry = readdir(proc)) {
      const pid_t pid = std::atoi(entry->d_name);
      if (pid > 0 && StateAndParent(pid).second == parent && Running(pid)) {
        found.push_back(pid);
      }
    }
    closedir(proc);
  }
  return found;
}

// A registrar whose main process does not end when asked (a loaded machine: kamailio's own
// shutdown takes its time) is killed, and its workers with it: killing the main process alone
// left them running for good.
TEST(RegistrarProcess, StoppedRegistrarLeavesNoWorkerRunning) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  KamailioRegistrar registrar(dir, kRegistrarPort, {{"alice", "alice-pw"}});
  ASSERT_TRUE(registrar.Start()) << registrar.Log();
  pid_t main = 0;
  std::vector<pid_t> workers;
  for (int i = 0; i < 100 && workers.empty(); ++i) {
    main = std::atoi(ReadFile(dir + "/kamailio.pid").c_str());
    workers = main > 0 ? ChildrenOf(main) : std::vector<pid_t>{};
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(workers.empty()) << "no workers of kamailio's main process " << main;
  ASSERT_EQ(kill(main, SIGSTOP), 0); // it cannot act on the request to end
  registrar.Stop();
  const auto running = [&] { return std::count_if(workers.begin(), workers.end(), Running); };
  for (int i = 0; i < 100 && running() > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(running(), 0) << "of " << workers.size() << " workers still running";
}

} // namespace
