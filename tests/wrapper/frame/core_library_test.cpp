// The core's lifecycle and the frame entries, driven as the main program drives them.
#include "../common/private_network.h"
#include "call_manager.h"
#include "core_entries.h"
#include "core_events.h"
#include "core_library.h"
#include "log.h"
#include "sip_call_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

namespace {

// The core binds the SIP port it is given; in a network of the test process's own no other test
// process (these same tests run beside them under memcheck) holds that port.
const bool gPrivateNetwork = vkxtest::EnterPrivateNetwork();

std::vector<std::string> g_order;
void MarkCustom(int value) {
  g_order.push_back("custom " + std::to_string(value));
}
void OnRinging(int id) {
  g_order.push_back("ringing " + std::to_string(id));
}

class CoreLibraryTest : public ::testing::Test {
protected:
  void SetUp() override {
    g_order.clear();
    ASSERT_EQ(entries::CreateCallbacks(10, &callbacks_), 0);
    callbacks_->setSlot(11, reinterpret_cast<void*>(&OnRinging));
  }
  void TearDown() override {
    entries::Shutdown();
    entries::FreeCallbacks(callbacks_);
  }
  CoreLibrary& core() { return CoreLibrary::Instance(); }

  CoreEventCallbacks* callbacks_ = nullptr;
};

TEST_F(CoreLibraryTest, EntriesBeforeInitAnswerNotInitialised) {
  EXPECT_EQ(entries::Shutdown(), -2);
  EXPECT_EQ(entries::PostCustomEvent(&MarkCustom, 1), -2);
  EXPECT_EQ(entries::AddCustomTimer(&MarkCustom, 1, 0), -2);
  EXPECT_EQ(entries::AddProtocol(1, 4569), -1);
  EXPECT_EQ(entries::GetProtocolPort(0, nullptr), -1);
  EXPECT_EQ(entries::GetIaxPort(nullptr), -2);
  entries::PollEvents(); // nothing to deliver, nothing happens
  EXPECT_STREQ(entries::GetRevision(), "16986");
  EXPECT_TRUE(g_order.empty());
}

TEST_F(CoreLibraryTest, InitTwiceAndShutdownTwice) {
  ASSERT_EQ(entries::Init(callbacks_, 0, 0), 0);
  EXPECT_EQ(entries::Init(callbacks_, 0, 0), -2);
  EXPECT_EQ(entries::SetUseTimeGetTime(1), -2);
  EXPECT_EQ(entries::Shutdown(), 0);
  EXPECT_EQ(entries::Shutdown(), -2);
}

TEST_F(CoreLibraryTest, ProductNameShapesTheUserAgentUntilShutdown) {
  ASSERT_EQ(entries::Init(callbacks_, 0, 0), 0);
  EXPECT_EQ(core().lastUserAgent(), "Vokira r16986");
  entries::Shutdown();
  EXPECT_EQ(entries::SetProductName(nullptr), -2);
  ASSERT_EQ(entries::SetProductName("Softphone"), 0);
  ASSERT_EQ(entries::Init(callbacks_, 0, 0), 0);
  EXPECT_EQ(core().lastUserAgent(), "Softphone r16986");
  entries::Shutdown();
  EXPECT_EQ(core().productName(), nullptr);
  ASSERT_EQ(entries::Init(callbacks_, 0, 0), 0);
  EXPECT_EQ(core().lastUserAgent(), "Vokira r16986");
}

TEST_F(CoreLibraryTest, RepeatedCyclesGiveFreshObjectsAndUniqueIds) {
  // Under memcheck every cycle costs seconds; three cycles still show a leak or a stale object
  // carried from one cycle into the next.
  const int cycles = RUNNING_ON_VALGRIND ? 3 : 10;
  std::set<int> ids;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    ASSERT_EQ(entries::Init(callbacks_, 0, 0), 0) << cycle;
    ASSERT_NE(core().callManager(), nullptr);
    EXPECT_TRUE(ids.insert(core().callManager()->defaultUser()->GetId()).second);
    entries::PollEvents();
    ASSERT_EQ(entries::Shutdown(), 0);
    EXPECT_EQ(core().callManager(), nullptr);
    EXPECT_EQ(core().sipManager(), nullptr);
  }
}

TEST_F(CoreLibraryTest, PollDrainsQueuesInTheirFixedOrder) {
  ASSERT_EQ(entries::Init(callbacks_, 0, 0), 0);
  // Posted first to the media queue, then to the SIP manager's: SIP is still delivered first.
  ASSERT_EQ(entries::PostCustomEvent(&MarkCustom, 1), 0);
  auto* ring = NewMessage(ApplMessageType::MsgCallRinging);
  ring->w[2] = 77;
  core().sipManager()->queue().PostMessage(ring);
  core().callManager()->queue().PostEvent(new vkx::CCustomEvent(&MarkCustom, 3));
  entries::PollEvents();
  EXPECT_EQ(g_order, (std::vector<std::string>{"ringing 77", "custom 1", "custom 3"}));
}

TEST_F(CoreLibraryTest, ShutdownDeliversWhatTheMediaQueueStillHolds) {
  ASSERT_EQ(entries::Init(callbacks_, 0, 0), 0);
  ASSERT_EQ(entries::PostCustomEvent(&MarkCustom, 9), 0);
  ASSERT_EQ(entries::Shutdown(), 0);
  EXPECT_EQ(g_order, (std::vector<std::string>{"custom 9"}));
  entries::PollEvents();
  EXPECT_EQ(g_order.size(), 1u);
}

TEST_F(CoreLibraryTest, CustomTimerRunsAtAPollAfterItsTime) {
  ASSERT_EQ(entries::Init(callbacks_, 0, 0), 0);
  ASSERT_EQ(entries::AddCustomTimer(&MarkCustom, 5, 0), 0);
  for (int i = 0; i < 200 && g_order.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    entries::PollEvents();
  }
  EXPECT_EQ(g_order, (std::vector<std::string>{"custom 5"}));
}

TEST_F(CoreLibraryTest, ProtocolEntries) {
  ASSERT_TRUE(gPrivateNetwork);
  ASSERT_EQ(entries::Init(callbacks_, 5062, 0), 0);
  EXPECT_EQ(entries::AddProtocol(0, 0), 0);
  EXPECT_EQ(entries::AddProtocol(2, 0), -1);
  // RTSP is added without a port of its own.
  EXPECT_EQ(entries::AddProtocol(3, 0), 0);
  EXPECT_EQ(entries::AddProtocol(3, 0), -2);
  int port = -1;
  EXPECT_EQ(entries::GetProtocolPort(3, &port), 0);
  EXPECT_EQ(port, 0);
  EXPECT_EQ(entries::GetProtocolPort(0, &port), 0);
  EXPECT_EQ(port, 5062);
  EXPECT_EQ(entries::GetProtocolPort(1, &port), -2);
  EXPECT_EQ(entries::GetProtocolPort(7, &port), -1);
  EXPECT_EQ(entries::GetIaxPort(nullptr), -1);
  EXPECT_EQ(entries::GetIaxPort(&port), -2);
  // IAX2 is: port 0 lets the system choose, and both port getters report the bound port.
  EXPECT_EQ(entries::AddProtocol(1, 0), 0);
  EXPECT_EQ(entries::AddProtocol(1, 0), -2);
  int iaxPort = -1;
  EXPECT_EQ(entries::GetProtocolPort(1, &iaxPort), 0);
  EXPECT_GT(iaxPort, 0);
  port = -1;
  EXPECT_EQ(entries::GetIaxPort(&port), 0);
  EXPECT_EQ(port, iaxPort);
}

TEST(DebugLog, WriteLogWritesOnlyWhileADebugLogRuns) {
  const auto path =
      std::filesystem::temp_directory_path() / ("vkx_log_" + std::to_string(getpid()) + ".txt");
  entries::WriteLog("before"); // level Info: nothing
  ASSERT_EQ(entries::StartDebugLog(path.c_str()), 0);
  entries::WriteLog("during");
  entries::StopDebugLog();
  entries::WriteLog("after");
  entries::WriteLog(nullptr);
  resip::Log::closeFile();
  resip::Log::setLevel(resip::Log::Info);
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  std::filesystem::remove(path);
  EXPECT_EQ(text.str().find("before"), std::string::npos);
  EXPECT_NE(text.str().find("during"), std::string::npos);
  EXPECT_NE(text.str().find("call_manager"), std::string::npos);
  EXPECT_EQ(text.str().find("after"), std::string::npos);
}

TEST(DebugLog, DefaultFileNameCarriesTheStartTime) {
  const std::string name = resip::Log::defaultFileName();
  EXPECT_EQ(name.rfind("logfile_", 0), 0u);
  EXPECT_EQ(name.size(), std::string("logfile_20261213_191500.txt").size());
}

} // namespace
