// The core's lifecycle and the frame entries, driven as the main program drives them.
#include "../common/private_network.h"
#include "audio_entries.h"
#include "call_manager.h"
#include "core_entries.h"
#include "core_events.h"
#include "core_library.h"
#include "log.h"
#include "sip_call_manager.h"

#include <gtest/gtest.h>
#include <portaudio.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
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

// Init opens the sound driver (listing the devices) beside the building of the signalling
// stacks. Whatever the sound configuration, Init answers only once the driver is open: the
// device entries answer at once, and a driver that cannot open leaves no stack and no bound
// port behind. Each row is a sound configuration in a HOME of the test's own.
struct SoundSetup {
  const char* Name;
  const char* Asoundrc; // nullptr: no file; "$HOME" stands for the test's HOME
  bool DevicesListed;   // at least one device with output channels
  bool SlowDevice;      // opening the device's capture side waits for the test (below)
  bool Opens = true;    // false: the driver cannot open (Init answers -2)
};
void PrintTo(const SoundSetup& setup, std::ostream* out) {
  *out << setup.Name;
}

// The capture side of the slow device reads a FIFO in the test's HOME: opening it waits until
// a writer comes. The writer comes only a while after Init started, and then meets every
// later opening, each with a little silence, until it is stopped.
class LateFifoWriter {
public:
  explicit LateFifoWriter(std::filesystem::path fifo) : fifo_(std::move(fifo)) {
    thread_ = std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      const std::vector<char> silence(320, 0);
      while (!stop_) {
        const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) { // no reader yet
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        (void)!::write(fd, silence.data(), silence.size());
        ::close(fd);
      }
    });
  }
  ~LateFifoWriter() {
    stop_ = true;
    thread_.join();
  }

private:
  std::filesystem::path fifo_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class CoreLibrarySoundTest : public CoreLibraryTest,
                             public ::testing::WithParamInterface<SoundSetup> {
protected:
  void SetUp() override {
    CoreLibraryTest::SetUp();
    const char* home = std::getenv("HOME");
    savedHome_ = home ? home : "";
    home_ = std::filesystem::temp_directory_path() /
            ("vkx_core_sound_" + std::to_string(::getpid()) + "_" + GetParam().Name);
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    if (GetParam().Asoundrc) {
      std::string text = GetParam().Asoundrc;
      if (const auto at = text.find("$HOME"); at != std::string::npos) {
        text.replace(at, 5, home_.string());
      }
      std::ofstream(home_ / ".asoundrc") << text;
    }
    if (GetParam().SlowDevice) {
      ASSERT_EQ(::mkfifo((home_ / "capture").c_str(), 0600), 0);
    }
    ::setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    CoreLibraryTest::TearDown();
    ::setenv("HOME", savedHome_.c_str(), 1);
    std::filesystem::remove_all(home_);
  }
  std::filesystem::path home_;
  std::string savedHome_;
};

// True when a UDP socket can take `port` on every address (no stack holds it).
bool UdpPortFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return bound;
}

TEST_P(CoreLibrarySoundTest, InitAnswersWithTheDriverOpenAndItsDevicesListed) {
  ASSERT_TRUE(gPrivateNetwork);
  constexpr int kSipPort = 5091;
  std::optional<LateFifoWriter> writer;
  if (GetParam().SlowDevice) {
    writer.emplace(home_ / "capture");
  }
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    ASSERT_TRUE(UdpPortFree(kSipPort));
    if (!GetParam().Opens) {
      // The stacks built beside the driver go again, with their port and their user agent.
      const std::string userAgent = core().lastUserAgent();
      ASSERT_EQ(entries::SetProductName("Softphone"), 0);
      EXPECT_EQ(entries::Init(callbacks_, kSipPort, 0), -2);
      EXPECT_EQ(core().sipManager(), nullptr);
      EXPECT_EQ(core().callManager(), nullptr);
      EXPECT_TRUE(UdpPortFree(kSipPort));
      EXPECT_EQ(entries::GetDeviceCount(), -1);
      EXPECT_EQ(entries::Shutdown(), -2);
      EXPECT_EQ(core().lastUserAgent(), userAgent);
      // Mended, the same process starts the core.
      std::filesystem::remove(home_ / ".asoundrc");
      ASSERT_EQ(entries::Init(callbacks_, kSipPort, 0), 0);
      EXPECT_EQ(entries::GetDeviceCount(), 0);
      EXPECT_FALSE(UdpPortFree(kSipPort));
      ASSERT_EQ(entries::Shutdown(), 0);
      std::ofstream(home_ / ".asoundrc") << GetParam().Asoundrc;
      continue;
    }
    ASSERT_EQ(entries::Init(callbacks_, kSipPort, 0), 0);
    // No wait in between: the list is complete when Init has answered.
    const int count = entries::GetDeviceCount();
    ASSERT_GE(count, 0);
    const int output = entries::GetDefaultOutputDevice();
    if (GetParam().DevicesListed) {
      EXPECT_GE(count, 1);
      ASSERT_GE(output, 0);
      ASSERT_LT(output, count);
      const PaDeviceInfo* info = entries::GetDeviceInfo(output);
      ASSERT_NE(info, nullptr);
      EXPECT_GT(info->maxOutputChannels, 0);
    } else {
      EXPECT_EQ(count, 0);
      EXPECT_LT(output, 0);
    }
    // The signalling stack was built beside the driver and took its port.
    ASSERT_NE(core().sipManager(), nullptr);
    EXPECT_FALSE(UdpPortFree(kSipPort));
    ASSERT_EQ(entries::Shutdown(), 0);
    EXPECT_EQ(entries::GetDeviceCount(), -1);
    EXPECT_TRUE(UdpPortFree(kSipPort));
  }
}

INSTANTIATE_TEST_SUITE_P(
    SoundConfigurations, CoreLibrarySoundTest,
    ::testing::Values(SoundSetup{"NoDevice", nullptr, false, false},
                      SoundSetup{"NullDevice", "pcm.!default { type null }\n", true, false},
                      SoundSetup{"SlowDevice",
                                 "pcm.!default { type file slave.pcm \"null\" file \"/dev/null\" "
                                 "infile \"$HOME/capture\" format \"raw\" }\n",
                                 true, true},
                      SoundSetup{"Broken", "pcm.!default { type \n", false, false, false}),
    [](const ::testing::TestParamInfo<SoundSetup>& info) { return info.param.Name; });

// Every test runs on a sound configuration of its own (tests/sound, named in the environment the
// build gives every test), so that no host's sound plug-ins reach it: the core's Init opens that
// file, and not the host's.
TEST_F(CoreLibraryTest, InitOpensTheTestsOwnSoundConfiguration) {
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  const int ours = ::inotify_add_watch(watch, VKX_TESTS_SOUND_CONFIG, IN_OPEN);
  ASSERT_GE(ours, 0) << VKX_TESTS_SOUND_CONFIG;
  // Absent on a host without ALSA's configuration files: then nothing to watch there.
  const int hosts = ::inotify_add_watch(watch, "/usr/share/alsa/alsa.conf", IN_OPEN);
  ASSERT_EQ(entries::Init(callbacks_, 0, 0), 0);
  std::set<int> opened;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = ::read(watch, buffer, sizeof buffer)) > 0;) {
    for (ssize_t at = 0; at < n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      opened.insert(event->wd);
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  ::close(watch);
  EXPECT_EQ(opened.count(ours), 1u) << "the tests' sound configuration was not opened";
  if (hosts >= 0) {
    EXPECT_EQ(opened.count(hosts), 0u) << "the host's sound configuration was opened";
  }
}

// The system's trusted roots are read when a server is first checked, not by Init: parsing the
// CA bundle is tens of milliseconds of the program's start before its window shows. Nothing
// opens the bundle that SSL_CERT_FILE names while the core starts and stops.
TEST_F(CoreLibraryTest, InitLeavesTheSystemTrustUnread) {
  const auto bundle =
      std::filesystem::temp_directory_path() / ("vkx_trust_" + std::to_string(::getpid()) + ".pem");
  std::ofstream(bundle) << "";
  const char* saved = std::getenv("SSL_CERT_FILE");
  const std::string keep = saved ? saved : "";
  ::setenv("SSL_CERT_FILE", bundle.c_str(), 1);
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, bundle.c_str(), IN_OPEN), 0);
  ASSERT_EQ(entries::Init(callbacks_, 0, 0), 0);
  ASSERT_EQ(entries::Shutdown(), 0);
  char events[256];
  EXPECT_LT(::read(watch, events, sizeof events), 0) << "the trust file was opened";
  ::close(watch);
  saved ? ::setenv("SSL_CERT_FILE", keep.c_str(), 1) : ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove(bundle);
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
