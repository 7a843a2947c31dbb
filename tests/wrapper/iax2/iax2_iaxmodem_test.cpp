// The engine calls iaxmodem, a real IAX2 endpoint, in the test process's own network and mount
// namespaces: the call is set up (ACCEPT, RINGING, ANSWER once the modem is told to answer)
// and voice flows both ways as mini frames.
#include "iax2_client.h"
#include "iax2_manager.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

// Before any thread starts: a private network (iaxmodem binds 0.0.0.0 on a fixed port) and a
// private mount table, in which the modem's configuration folder is a folder of the test's.
std::string gConfigDir;

bool EnterPrivateNamespaces() {
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
    return false;
  }
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return false;
  }
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = fd >= 0 && ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  if (fd >= 0) {
    close(fd);
  }
  return ok;
}

// The modem's configuration folder becomes a temporary folder of the test, in this process's
// mount table only.
bool MountConfigFolder() {
  char templ[] = "/tmp/iax2modemXXXXXX";
  if (!mkdtemp(templ)) {
    return false;
  }
  gConfigDir = templ;
  return std::filesystem::is_directory("/etc/iaxmodem") &&
         mount(templ, "/etc/iaxmodem", nullptr, MS_BIND, nullptr) == 0;
}

const bool gIsolated = EnterPrivateNamespaces();

class Recorder final : public vkx::Iax2QueueHandler {
public:
  void HandleIax2Event(Iax2Datum& d) override {
    std::lock_guard lock(mutex_);
    if (d.type == kIax2Ctrl) {
      events_.push_back(d.event);
    } else {
      ++voice_;
      voiceBytes_ += d.length;
    }
    changed_.notify_all();
  }
  bool WaitEvent(int event, int timeoutMs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
      return std::find(events_.begin(), events_.end(), event) != events_.end();
    });
  }
  bool WaitVoice(int count, int timeoutMs) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return voice_ >= count; });
  }
  int voice() {
    std::lock_guard lock(mutex_);
    return voice_;
  }
  std::string Describe() {
    std::lock_guard lock(mutex_);
    std::string text = "events:";
    for (int e : events_) {
      text += std::string(" ") + iax2_event_name(e);
    }
    return text + ", voice frames " + std::to_string(voice_);
  }

private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> events_;
  int voice_ = 0;
  long voiceBytes_ = 0;
};

pid_t Spawn(const std::vector<std::string>& args, const std::string& out,
            const std::string& err = "") {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd =
        open(out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int errFd =
        open(err.empty() ? "/dev/null" : err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(errFd, 2);
    std::vector<char*> argv;
    for (const auto& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

struct StopProcess {
  pid_t pid;
  int signal = SIGTERM;
  ~StopProcess() { Stop(); }
  void Stop() {
    if (pid <= 0) {
      return;
    }
    kill(pid, signal);
    int status = 0;
    for (int i = 0; i < 100 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (waitpid(pid, &status, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
    }
    pid = -1;
  }
};

TEST(Iax2Modem, CallIsSetUpAndMiniFramesFlowBothWays) {
  if (!gIsolated) {
    GTEST_SKIP() << "no private network and mount namespace here";
  }
  if (access("/usr/bin/iaxmodem", X_OK) != 0) {
    GTEST_SKIP() << "iaxmodem is not installed";
  }
  ASSERT_TRUE(MountConfigFolder());
  const std::string device = gConfigDir + "/ttyIAX";
  {
    std::ofstream cfg("/etc/iaxmodem/vokira");
    cfg << "device " << device << "\nowner root:root\nmode 660\nport 4570\nrefresh 0\n"
        << "server 127.0.0.1\npeername vokira\nsecret unused\ncidname Modem\n"
        << "cidnumber 5550100\ncodec ulaw\n";
  }
  const pid_t modem = Spawn({"/usr/bin/iaxmodem", "vokira"}, "");
  ASSERT_GT(modem, 0);
  StopProcess stopModem{modem};
  // tshark watches the modem's port, so that the mini frames of both directions are counted
  // on the wire by an independent decoder (some of our 49 go as full frames again when the
  // modem's keep-alives cross them).
  const std::string capture = gConfigDir + "/capture.txt";
  const bool haveTshark = access("/usr/bin/tshark", X_OK) == 0;
  StopProcess stopTshark{haveTshark
                             ? Spawn({"/usr/bin/tshark", "-l", "-i", "lo", "-f", "udp port 4570",
                                      "-T", "fields", "-e", "udp.srcport", "-e", "udp.dstport",
                                      "-e", "iax2.packet_type", "-d", "udp.port==4570,iax2"},
                                     capture, capture + ".log")
                             : -1,
                         SIGINT};
  // The modem is ready once its device link exists.
  int tty = -1;
  for (int i = 0; i < 100 && tty < 0; ++i) {
    tty = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    if (tty < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ASSERT_GE(tty, 0) << "iaxmodem did not come up";

  // Bounded wait until tshark reports that it captures; on a machine too busy for that the
  // wire count is left out (the voice checks through the engine still hold).
  bool capturing = false;
  for (int i = 0; haveTshark && i < 400 && !capturing; ++i) {
    std::ifstream log(capture + ".log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    capturing = text.find("Capturing on") != std::string::npos;
    if (!capturing) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  if (haveTshark && !capturing) {
    std::printf("tshark did not start capturing in time: mini frames not counted on the wire\n");
  }
  auto manager = std::make_unique<vkx::Iax2Manager>(nullptr, nullptr, nullptr);
  ASSERT_EQ(manager->Init(0), 0);
  Recorder recorder;
  auto queue = manager->CreateQueue(&recorder, nullptr, true);
  auto client = std::make_unique<vkx::Iax2Client>(*manager, vkx::Iax2Client::kModeOrig, queue);
  ASSERT_EQ(client->CallOrig(htonl(INADDR_LOOPBACK), 4570, "vokira", "", "Vokira", "100", "200", "",
                             4, 4),
            0);
  ASSERT_TRUE(recorder.WaitEvent(ACCEPT, 5000)) << recorder.Describe();
  ASSERT_TRUE(recorder.WaitEvent(RINGING, 5000)) << recorder.Describe();
  const char answer[] = "ATA\r";
  ASSERT_EQ(write(tty, answer, sizeof answer - 1), static_cast<ssize_t>(sizeof answer - 1));
  ASSERT_TRUE(recorder.WaitEvent(ANSWER, 5000)) << recorder.Describe();

  // Voice both ways: 50 frames of 20 ms from us; the modem's answer tone comes back.
  auto voice = client->VoiceChannel();
  std::vector<std::uint8_t> payload(160, 0xFF);
  sockaddr_in peer{};
  int remote = 0;
  ASSERT_TRUE(client->GetPeer(&peer, &remote));
  EXPECT_NE(remote, 0);
  for (int i = 0; i < 50; ++i) {
    Iax2Datum* d = iax2_datum_create(160, kIax2DatumVoice, 1, 4, 20u * i, payload.data());
    ASSERT_TRUE(voice->QueueOutgoing(d));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(recorder.WaitVoice(20, 5000)) << recorder.Describe();
  if (capturing) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stopTshark.Stop(); // flushes what it wrote
    std::ifstream in(capture);
    std::string line;
    int toModem = 0;
    int fromModem = 0;
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string src, dst, type;
      fields >> src >> dst >> type;
      if (type == "0") {
        (dst == "4570" ? toModem : fromModem) += src == "4570" || dst == "4570" ? 1 : 0;
      }
    }
    EXPECT_GE(toModem, 20) << "mini frames to the modem; capture in " << capture;
    EXPECT_GE(fromModem, 10) << "mini frames from the modem";
  }
  // The modem may cross our HANGUP with a frame of its own (glare withdraws ours): hang up
  // again until the call has ended.
  bool ended = false;
  for (int i = 0; i < 3 && !ended; ++i) {
    EXPECT_EQ(client->DoCallHangup(16), 0);
    ended = recorder.WaitEvent(QUITCMD, 3000);
  }
  EXPECT_TRUE(ended) << recorder.Describe();
  close(tty);
  client.reset();
  manager->RemoveQueue(queue, true);
  manager->Destroy();
  stopModem.Stop();
  umount("/etc/iaxmodem");
  std::filesystem::remove_all(gConfigDir);
}

} // namespace
