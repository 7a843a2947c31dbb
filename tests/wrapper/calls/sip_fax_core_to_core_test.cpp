// A fax between two of our cores through kamailio: each core runs in its own child process of
// the test (the core is one per process), both register at kamailio acting as a proxy. The
// sender prepares a three-page TIFF (fine, standard, fine) and calls the receiver as a fax
// call, switching it to T.38 by re-INVITE once answered; the receiver accepts the call and the
// fax into its newfax folder. Both report success, and the folder holds one multi-page
// document whose pages equal the prepared ones by decoded pixels. Runs in a private network
// namespace shared by the children. A second run loses 5 % of the fax datagrams each way: a
// relay in the test drops them, and a scripted STUN server makes each core announce the relay's
// port as its media port, as a core behind a NAT would.
#include "../common/core_polling.h"
#include "../common/scripted_stun_responder.h"
#include "../fax/fax_peer_support.h"
#include "../fax/t38_udp_receiver.h"
#include "core_entries.h"
#include "core_library.h"
#include "kamailio_registrar.h"
#include "rtp_settings_entries.h"
#include "sip_account_entries.h"
#include "sip_call_entries.h"
#include "sip_call_manager.h"
#include "sip_fax_entries.h"
#include "sip_peer_harness.h"
#include "stun_entries.h"
#include "tiff_processor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace sipharness;
using calltest::PollEventsUntil;
using namespace faxpeer;

namespace {

constexpr int kRegistrarPort = 5060;
constexpr int kReceiverPort = 5062;
constexpr int kSenderPort = 5064;
constexpr std::uint16_t kReceiverMedia = 30000; // the first media port of each core
constexpr std::uint16_t kSenderMedia = 40000;
constexpr std::uint16_t kStunPort = 3590;
constexpr std::uint16_t kRelayForReceiver = 31000; // announced by the receiver
constexpr std::uint16_t kRelayForSender = 41000;   // announced by the sender

// What a child's core reports through its callback slots.
std::atomic<int> gRegistered{0};
std::atomic<int> gIncomingCall{-1};
std::atomic<int> gFaxOffers{0};
std::atomic<int> gFaxStarted{0};
std::atomic<int> gFaxDone{0};
std::atomic<int> gFaxErrors{0};
std::atomic<int> gLoaded{0};
std::atomic<int> gLoadedResult{1};
std::atomic<int> gLoadedPages{0};
std::atomic<int> gNetworkType{-1};
std::atomic<int> gPortResolved{-1};

void OnRegistered(int, const char*, int, int) {
  ++gRegistered;
}
void OnIncoming(int, int callId, const char*, const char*, const char*, const char*, int) {
  gIncomingCall = callId;
}
void OnFaxOffer(int) {
  ++gFaxOffers;
}
void OnFaxStarted(int) {
  ++gFaxStarted;
}
void OnFaxError(int, int) {
  ++gFaxErrors;
}
void OnFaxDone(int) {
  ++gFaxDone;
}
void OnNetworkType(int, int type) {
  gNetworkType = type;
}
void OnPortResolved(int, int, int, int result) {
  gPortResolved = result;
}
void OnImageLoaded(int, int result, int pages, int, int) {
  gLoadedResult = result;
  gLoadedPages = pages;
  ++gLoaded;
}

// Exit codes of the children: 0 success, else the step that failed.
enum ChildResult {
  kOk = 0,
  kInitFailed = 10,
  kNotRegistered,
  kNoIncomingCall,
  kNoFaxOffer,
  kFaxAcceptFailed,
  kImageNotLoaded,
  kCallNotCreated,
  kFaxNotDone,
  kFaxReportedErrors,
  kNoStunMapping,
};

CoreEventCallbacks* StartCore(const std::string& dir, const char* name, int sipPort, int rtpBase) {
  entries::StartDebugLog((dir + "/" + name + "-core.log").c_str());
  CoreEventCallbacks* cb = nullptr;
  entries::CreateCallbacks(kCallbackVersion, &cb);
  const std::pair<int, void*> slots[] = {
      {1, reinterpret_cast<void*>(&OnRegistered)},   {7, reinterpret_cast<void*>(&OnIncoming)},
      {34, reinterpret_cast<void*>(&OnFaxOffer)},    {36, reinterpret_cast<void*>(&OnFaxStarted)},
      {39, reinterpret_cast<void*>(&OnFaxError)},    {40, reinterpret_cast<void*>(&OnFaxDone)},
      {42, reinterpret_cast<void*>(&OnImageLoaded)}, {31, reinterpret_cast<void*>(&OnNetworkType)},
      {32, reinterpret_cast<void*>(&OnPortResolved)}};
  for (const auto& [slot, fn] : slots) {
    cb->setSlot(slot, fn);
  }
  if (entries::Init(cb, sipPort, 0) != 0 || entries::SetSipFaxEnabled(1) != 0 ||
      entries::SetRtpPort(rtpBase) != 0) {
    return nullptr;
  }
  return cb;
}

// With `stun`, the account's media ports are mapped by the test's STUN server.
int RegisterAccount(const char* user, const char* password, bool stun) {
  const std::string domain = "127.0.0.1:" + std::to_string(kRegistrarPort);
  const int id = entries::AddUser(0, user, password, "", domain.c_str(), user, 0);
  if (id < 0) {
    return -1;
  }
  for (int codec : {0, 8}) {
    entries::UserAddCodec(id, codec);
  }
  if (stun) {
    // The converter-table calls come first, as the main program makes them after loading.
    for (int k = 0; k < 8; ++k) {
      entries::CreateStunServer(nullptr);
    }
    int server = -1;
    if (entries::CreateStunServer(&server) != 0 ||
        entries::SetStunServerHost(server, "127.0.0.1") != 0 ||
        entries::SetStunServerPort(server, kStunPort) != 0 ||
        entries::SetUserStunServer(server, id) != 0 || entries::StartStunServer(server) != 0 ||
        !PollEventsUntil([] { return gNetworkType != -1; }, 15000)) {
      return -2;
    }
  }
  if (entries::RegisterUser(id) != 0 || !PollEventsUntil([] { return gRegistered > 0; }, 15000)) {
    return -1;
  }
  return id;
}

// The receiving core: answers the call, takes the fax into `target`, waits for the sender's
// hang-up (hangs up itself if it does not come).
int RunReceiver(const std::string& dir, const std::string& target, bool stun) {
  CoreEventCallbacks* cb = StartCore(dir, "receiver", kReceiverPort, kReceiverMedia);
  if (!cb) {
    return kInitFailed;
  }
  const int user = RegisterAccount("bob", "bob-pw", stun);
  if (user == -2) {
    return kNoStunMapping;
  }
  if (user < 0) {
    return kNotRegistered;
  }
  // The sender starts once the registrar has logged this registration.
  if (!PollEventsUntil([] { return gIncomingCall != -1; }, 60000)) {
    return kNoIncomingCall;
  }
  const int callId = gIncomingCall;
  entries::CallAccept(callId);
  if (!PollEventsUntil([] { return gFaxOffers > 0; }, 20000)) {
    return kNoFaxOffer;
  }
  if (entries::FaxAccept(callId, target.c_str(), 0) != 0) {
    return kFaxAcceptFailed;
  }
  if (!PollEventsUntil([] { return gFaxDone + gFaxErrors > 0; }, 150000)) {
    return kFaxNotDone;
  }
  PollEventsUntil([&] { return CoreLibrary::Instance().sipManager()->FindCall(callId) == nullptr; },
                  15000);
  entries::CallHangup(callId);
  const int result = gFaxErrors == 0 && gFaxDone == 1 ? kOk : kFaxReportedErrors;
  entries::Shutdown();
  entries::FreeCallbacks(cb);
  entries::StopDebugLog();
  return result;
}

// The sending core: prepares the document, calls the receiver as a fax call, hangs up when
// the fax is done.
int RunSender(const std::string& dir, const std::string& source, bool stun) {
  CoreEventCallbacks* cb = StartCore(dir, "sender", kSenderPort, kSenderMedia);
  if (!cb) {
    return kInitFailed;
  }
  const int user = RegisterAccount("alice", "alice-pw", stun);
  if (user == -2) {
    return kNoStunMapping;
  }
  if (user < 0) {
    return kNotRegistered;
  }
  // An outgoing call takes a media port whose mapping is already known.
  if (stun && (entries::ResolvePort(user, 7) != 0 ||
               !PollEventsUntil([] { return gPortResolved != -1; }, 15000) || gPortResolved != 0)) {
    return kNoStunMapping;
  }
  int imageId = -1;
  if (entries::FaxImageStart(source.c_str(), 0.0f, 0.0f, &imageId, 0) != 0 ||
      !PollEventsUntil([] { return gLoaded > 0; }, 30000) || gLoadedResult != 0 ||
      gLoadedPages != 3) {
    return kImageNotLoaded;
  }
  const std::string target = "sip:bob@127.0.0.1:" + std::to_string(kRegistrarPort);
  int callId = -1;
  if (entries::CallCreateFax(user, target.c_str(), imageId, &callId) != 0) {
    return kCallNotCreated;
  }
  if (!PollEventsUntil([] { return gFaxDone + gFaxErrors > 0; }, 150000)) {
    return kFaxNotDone;
  }
  const int result =
      gFaxErrors == 0 && gFaxDone == 1 && gFaxStarted == 1 ? kOk : kFaxReportedErrors;
  entries::CallHangup(callId);
  PollEventsUntil([&] { return CoreLibrary::Instance().sipManager()->FindCall(callId) == nullptr; },
                  10000);
  entries::Shutdown();
  entries::FreeCallbacks(cb);
  entries::StopDebugLog();
  return result;
}

// One core in a forked child; its output goes to `logPath`, its result is its exit code.
class CoreChild {
public:
  CoreChild(const std::string& logPath, const std::function<int()>& body) {
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      const int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
        close(fd);
      }
      const int code = body();
      std::fflush(nullptr);
      _exit(code);
    }
  }
  ~CoreChild() {
    if (pid_ > 0 && status_ == -1) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  CoreChild(const CoreChild&) = delete;
  CoreChild& operator=(const CoreChild&) = delete;

  bool started() const { return pid_ > 0; }
  // The exit code once ended, -1 while running, -2 when ended by a signal.
  int TryWait() {
    if (status_ == -1 && pid_ > 0) {
      int raw = 0;
      if (waitpid(pid_, &raw, WNOHANG) == pid_) {
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -2;
      }
    }
    return status_;
  }

private:
  pid_t pid_ = -1;
  int status_ = -1;
};

// Two sockets between the cores: what the sender sends to the receiver's announced port goes
// on from the sender's announced port, and back the same way, so each core sees its peer's
// datagrams come from the port it was told. A seeded share of the datagrams is dropped.
class LossyRelay {
public:
  explicit LossyRelay(double loss) : loss_(loss) {
    for (int i = 0; i < 2; ++i) {
      fds_[i] = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(i == 0 ? kRelayForReceiver : kRelayForSender);
      bound_ = bind(fds_[i], reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && bound_;
    }
    thread_ = std::thread([this] { Run(); });
  }
  ~LossyRelay() {
    stop_ = true;
    thread_.join();
    close(fds_[0]);
    close(fds_[1]);
  }
  LossyRelay(const LossyRelay&) = delete;
  LossyRelay& operator=(const LossyRelay&) = delete;

  bool bound() const { return bound_; }
  int forwarded() const { return forwarded_; }
  int dropped() const { return dropped_; }

private:
  void Run() {
    std::mt19937 rng(2838);
    std::bernoulli_distribution drop(loss_);
    // fds_[0] hears the sender and passes on to the receiver's media port through fds_[1].
    const std::uint16_t target[2] = {kReceiverMedia, kSenderMedia};
    while (!stop_) {
      pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
      if (poll(p, 2, 20) <= 0) {
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        if (!(p[i].revents & POLLIN)) {
          continue;
        }
        std::uint8_t buffer[2048];
        const ssize_t n = recv(fds_[i], buffer, sizeof buffer, 0);
        if (n <= 0) {
          continue;
        }
        if (drop(rng)) {
          ++dropped_;
          continue;
        }
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(target[i]);
        sendto(fds_[1 - i], buffer, static_cast<size_t>(n), 0,
               reinterpret_cast<const sockaddr*>(&to), sizeof to);
        ++forwarded_;
      }
    }
  }

  double loss_;
  int fds_[2] = {-1, -1};
  bool bound_ = true;
  std::atomic<bool> stop_{false};
  std::atomic<int> forwarded_{0};
  std::atomic<int> dropped_{0};
  std::thread thread_;
};

std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] != '.') {
        names.push_back(e->d_name);
      }
    }
    closedir(d);
  }
  return names;
}

struct LinkCase {
  const char* name;
  double loss; // share of the fax datagrams dropped each way; 0: the cores talk directly
};

class FaxCoreToCore : public ::testing::TestWithParam<LinkCase> {};

TEST_P(FaxCoreToCore, ThreePagesThroughKamailioArriveAsOneDocument) {
  const LinkCase& c = GetParam();
  const bool relayed = c.loss > 0;
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  SCOPED_TRACE("logs in " + dir);
  const std::string source = dir + "/document.tif";
  WriteThreePageDocument(source, 71);
  const std::string newfax = dir + "/newfax";
  ASSERT_EQ(mkdir(newfax.c_str(), 0700), 0);
  const std::string target = newfax + "/incoming_fax_2026-12-14-07_00_00.tiff";

  KamailioRegistrar registrar(dir, kRegistrarPort, {{"alice", "alice-pw"}, {"bob", "bob-pw"}});
  registrar.SetUdpOnly(true);
  registrar.SetProxy(true);
  ASSERT_TRUE(registrar.Start()) << registrar.Log();

  // Each core's first media port appears as the relay's port on its side; every other port
  // (the discovery socket among them) as some other address, so the cores see a full cone.
  std::unique_ptr<ScriptedStunResponder> stun;
  std::unique_ptr<LossyRelay> relay;
  if (relayed) {
    stun = std::make_unique<ScriptedStunResponder>(
        kStunPort, [](std::uint16_t port) -> std::optional<StunAddress> {
          const std::uint16_t mapped = port == kReceiverMedia ? kRelayForReceiver
                                       : port == kSenderMedia ? kRelayForSender
                                                              : static_cast<std::uint16_t>(9);
          return StunAddress{INADDR_LOOPBACK, mapped};
        });
    relay = std::make_unique<LossyRelay>(c.loss);
    ASSERT_TRUE(stun->bound());
    ASSERT_TRUE(relay->bound());
  }

  CoreChild receiver(dir + "/receiver.out", [&] { return RunReceiver(dir, target, relayed); });
  ASSERT_TRUE(receiver.started());
  const auto registered = [&] { return registrar.CountRegisters("bob", false) > 0; };
  for (int i = 0; i < 1500 && !registered() && receiver.TryWait() == -1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(registered()) << registrar.Log() << ReadFile(dir + "/receiver.out");
  CoreChild sender(dir + "/sender.out", [&] { return RunSender(dir, source, relayed); });
  ASSERT_TRUE(sender.started());

  // Bounded: both children give up on their own well within this.
  for (int i = 0; i < 18000 && (receiver.TryWait() == -1 || sender.TryWait() == -1); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(sender.TryWait(), kOk) << ReadFile(dir + "/sender.out") << registrar.Log();
  EXPECT_EQ(receiver.TryWait(), kOk) << ReadFile(dir + "/receiver.out");
  if (relay) {
    EXPECT_GT(relay->dropped(), 0) << "the relay carried the fax";
    std::printf("relay: %d datagrams passed, %d dropped\n", relay->forwarded(), relay->dropped());
  }

  const std::vector<std::string> files = FilesIn(newfax);
  ASSERT_EQ(files.size(), 1u) << "one document, nothing left under temporary names";
  EXPECT_EQ(files[0], "incoming_fax_2026-12-14-07_00_00.tiff");
  const std::vector<Page> sent = PreparedPages(source);
  const std::vector<Page> got = read_fax_tiff(target);
  ASSERT_EQ(sent.size(), 3u);
  ASSERT_EQ(got.size(), sent.size());
  for (size_t p = 0; p < got.size(); ++p) {
    ASSERT_GE(got[p].rows(), sent[p].rows()) << "page " << p;
    EXPECT_TRUE(std::equal(sent[p].octets.begin(), sent[p].octets.end(), got[p].octets.begin()))
        << "page " << p;
    EXPECT_TRUE(std::all_of(got[p].octets.begin() + static_cast<long>(sent[p].octets.size()),
                            got[p].octets.end(), [](uint8_t o) { return o == 0xFF; }))
        << "page " << p << ": rows past the sent ones are white";
  }
}

INSTANTIATE_TEST_SUITE_P(Links, FaxCoreToCore,
                         ::testing::Values(LinkCase{"Direct", 0.0},
                                           LinkCase{"FivePercentLossEachWay", 0.05}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
