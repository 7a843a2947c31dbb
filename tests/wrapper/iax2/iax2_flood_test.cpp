// Floods of IAX2 NEWs from strangers against the core, through its entries, in the test
// process's own network namespace: forged callers on many 127.x.y.z addresses that never answer
// what we send them, refused as a phone whose lines are busy refuses them. The process keeps its
// thread count and memory, and a real caller still gets its call during the flood (with a call
// token) and right after it (without one, as iaxmodem calls).
#include "far_end.h"
#include "iax2_core_support.h"
#include "scripted_peer.h"
#include "sip_account_entries.h"
#include "sip_call_entries.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <set>

namespace {

using iaxcore::Core;
using namespace iaxtest;

const bool gPrivate = iaxcore::EnterPrivateNetwork();

int ThreadCount() {
  int n = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* e = readdir(tasks)) {
      n += e->d_name[0] != '.' ? 1 : 0;
    }
    closedir(tasks);
  }
  return n;
}

long ResidentKb() {
  long size = 0;
  long resident = 0;
  std::ifstream("/proc/self/statm") >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Strangers calling from `addresses`: each sends its NEWs from one socket, each NEW with its own
// call number, and reads nothing.
class Strangers {
public:
  explicit Strangers(const std::vector<std::string>& addresses) {
    for (const std::string& a : addresses) {
      peers_.push_back(std::make_unique<Peer>(a.c_str()));
      peers_.back()->Target(iaxcore::kIaxPort);
    }
  }
  // One NEW from each address.
  void SendRound() {
    std::vector<std::uint8_t> body = Ie16(11, 2);
    for (const auto& e : {IeText(1, "s"), IeText(2, "100"), Ie32(8, 4), Ie32(9, 4)}) {
      body.insert(body.end(), e.begin(), e.end());
    }
    for (auto& p : peers_) {
      p->Send(FullFrame(next_, 0, false, 1, 0, 0, kIax, 1, body));
    }
    next_ = next_ >= 32000 ? 2 : next_ + 1;
    sent_ += static_cast<int>(peers_.size());
  }
  int sent() const { return sent_; }

private:
  std::vector<std::unique_ptr<Peer>> peers_;
  int next_ = 2;
  int sent_ = 0;
};

std::vector<std::string> Addresses(const std::string& prefix, int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) {
    out.push_back(prefix + std::to_string(i));
  }
  return out;
}

class Iax2FloodTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(gPrivate) << vkxtest::kNoPrivateNetwork;
    core_ = std::make_unique<Core>();
    ASSERT_EQ(core_->initResult, 0);
    ASSERT_EQ(entries::AddDefaultCodec(0), 0); // PCMU
    const std::string server = "127.0.0.1:" + std::to_string(server_.peer.port());
    account_ = entries::AddUser(1, "alice", "s3cret", server.c_str(), "", "Alice", 0);
    ASSERT_GE(account_, 0);
  }
  void TearDown() override { core_.reset(); }

  // Polls once and refuses every call offered for no account, as a phone with its lines busy
  // does; returns the ids of calls offered to the account, not refused.
  std::vector<int> PollAndRefuseStrangers() {
    entries::PollEvents();
    std::vector<int> offered;
    for (const iaxcore::Event& e : Core::Events(23)) {
      if (refused_.insert(e.id).second) {
        entries::CallReject(e.id);
      }
    }
    for (const iaxcore::Event& e : Core::Events(7)) {
      offered.push_back(e.id);
    }
    return offered;
  }
  // Floods from `strangers` for `rounds` rounds, polling between them; the most threads seen.
  int Flood(Strangers& strangers, int rounds) {
    int most = 0;
    for (int i = 0; i < rounds; ++i) {
      strangers.SendRound();
      PollAndRefuseStrangers();
      most = std::max(most, ThreadCount());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return most;
  }
  // The account's next offered call; floods on from `strangers` meanwhile when given. -1 when
  // none came.
  int NextOffer(Strangers* strangers) {
    const std::size_t before = Core::Events(7).size();
    for (int i = 0; i < 1000; ++i) {
      if (strangers) {
        strangers->SendRound();
      }
      auto offered = PollAndRefuseStrangers();
      if (offered.size() > before) {
        EXPECT_EQ(Core::Events(7).back().a, account_);
        return offered.back();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  // The offered `call` is accepted and up once its caller acknowledges ACCEPT and ANSWER; the
  // caller then hangs up.
  void Answer(FarEnd& caller, int call) {
    ASSERT_GE(call, 0) << "the caller's NEW became no call";
    ASSERT_EQ(entries::CallAccept(call), 0);
    ASSERT_TRUE(caller.ExpectAndAck(kIax, 7)) << "ACCEPT";
    ASSERT_TRUE(caller.ExpectAndAck(kControl, 4)) << "ANSWER";
    ASSERT_TRUE(core_->WaitEvent(8, call));
    ASSERT_TRUE(caller.HangUp(16, [&](int ms) { return core_->WaitEvent(15, call, 1, ms); }));
  }

  std::unique_ptr<Core> core_;
  FarEnd server_{90};
  int account_ = -1;
  std::set<int> refused_;
};

// 40 forged addresses flood NEWs: no thread per NEW and no lasting memory; during the flood a
// caller with call tokens gets its call at once, and right after it a caller without them.
TEST_F(Iax2FloodTest, AFloodFromManyAddressesTakesNoThreadsAndLeavesRoomForRealCalls) {
  core_->PollFor(200);
  const int threads = ThreadCount();
  const long resident = ResidentKb();
  Strangers strangers(Addresses("127.0.1.", 40));
  const int most = Flood(strangers, 100);
  EXPECT_EQ(strangers.sent(), 4000);
  // Destination 0's thread and the nursery's start with the first NEW; beyond them, one to
  // spare as before: none per NEW.
  EXPECT_LE(most, threads + 3) << "threads while 4000 NEWs came in";
  EXPECT_LT(ResidentKb() - resident, 32 * 1024) << "kB more resident after the flood";

  FarEnd withToken(91, "127.0.0.5");
  ASSERT_TRUE(withToken.SendNewWithToken("alice", "5550100", 4));
  ASSERT_NO_FATAL_FAILURE(Answer(withToken, NextOffer(&strangers)));

  FarEnd withoutToken(92, "127.0.0.6");
  withoutToken.SendNew("alice", "5550101", 4, 4);
  ASSERT_NO_FATAL_FAILURE(Answer(withoutToken, NextOffer(nullptr)));
}

// Hundreds of NEWs from one forged address: its calls without tokens are refused as out of
// circuits only for the seconds its strangers' NEWs are pending, never for a minute, and a call
// with a token from that same address is taken during the flood.
TEST_F(Iax2FloodTest, AFloodFromOneAddressBlocksItsCallsOnlyForSeconds) {
  Strangers strangers({"127.0.2.1"});
  Flood(strangers, 400);
  FarEnd withToken(93, "127.0.2.1");
  ASSERT_TRUE(withToken.SendNewWithToken("alice", "5550102", 4));
  ASSERT_NO_FATAL_FAILURE(Answer(withToken, NextOffer(&strangers)));

  // After the flood, a caller from that address without tokens tries once a second, each time
  // with a new call, as a caller whose NEW was refused tries again.
  std::unique_ptr<FarEnd> withoutToken;
  bool offered = false;
  const std::size_t before = Core::Events(7).size();
  for (int attempt = 0; attempt < 15 && !offered; ++attempt) {
    withoutToken = std::make_unique<FarEnd>(100 + attempt, "127.0.2.1");
    withoutToken->SendNew("alice", "5550103", 4, 4);
    offered = core_->PollUntil([&] { return Core::Events(7).size() > before; }, 1000);
  }
  ASSERT_TRUE(offered) << "still refused 15 s after the flood";
  ASSERT_NO_FATAL_FAILURE(Answer(*withoutToken, Core::Events(7).back().id));
}

} // namespace
