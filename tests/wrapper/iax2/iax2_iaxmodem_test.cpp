// The engine calls iaxmodem, a real IAX2 endpoint, in the test process's own network and mount
// namespaces: the call is set up (ACCEPT, RINGING, ANSWER once the modem is told to answer)
// and voice flows both ways as mini frames. Then the same through the core's entries: an IAX2
// account calls the modem with a tone each way in PCMU, and the modem calls the account.
#include "../common/peer_reaper.h"
#include "../common/private_network.h"
#include "../common/test_prerequisites.h"
#include "audio_entries.h"
#include "iax2_client.h"
#include "iax2_core_support.h"
#include "iax2_manager.h"
#include "sip_account_entries.h"
#include "sip_call_entries.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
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
  return vkxtest::BringUpLoopback();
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
  vkxtest::PeerReaper::Prepare();
  const pid_t pid = fork();
  if (pid == 0) {
    // A group of its own that ends with the test however the test ends.
    setpgid(0, 0);
    vkxtest::PeerReaper::WatchThisGroup();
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
    vkxtest::PeerReaper::Forget(pid);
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
  ASSERT_TRUE(gIsolated) << vkxtest::kNoPrivateNetwork;
  ASSERT_TRUE(vkxtest::Installed("/usr/bin/iaxmodem")) << vkxtest::Missing("iaxmodem", "iaxmodem");
  ASSERT_TRUE(vkxtest::Installed("/usr/bin/tshark")) << vkxtest::Missing("tshark", "tshark");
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
  StopProcess stopTshark{Spawn({"/usr/bin/tshark", "-l", "-i", "lo", "-f", "udp port 4570", "-T",
                                "fields", "-e", "udp.srcport", "-e", "udp.dstport", "-e",
                                "iax2.packet_type", "-d", "udp.port==4570,iax2"},
                               capture, capture + ".log"),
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

  // Bounded wait until tshark reports that it captures.
  bool capturing = false;
  for (int i = 0; i < 400 && !capturing; ++i) {
    std::ifstream log(capture + ".log");
    std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
    capturing = text.find("Capturing on") != std::string::npos;
    if (!capturing) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  EXPECT_TRUE(capturing) << "tshark did not start capturing: mini frames not counted on the wire";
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
    int toModem = 0;
    int fromModem = 0;
    const auto countMiniFrames = [&] {
      std::ifstream in(capture);
      std::string line;
      toModem = 0;
      fromModem = 0;
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string src, dst, type;
        fields >> src >> dst >> type;
        if (type == "0") {
          (dst == "4570" ? toModem : fromModem) += src == "4570" || dst == "4570" ? 1 : 0;
        }
      }
      return toModem >= 20 && fromModem >= 10;
    };
    // tshark decodes and writes behind the wire, far behind on a loaded machine, and what it
    // has not written when it is stopped is lost: it is stopped once the frames are written,
    // or after a generous bound.
    for (int i = 0; i < 200 && !countMiniFrames(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stopTshark.Stop(); // flushes what it wrote
    countMiniFrames();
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

// The modem of the core tests: configuration, process, its pty and a capture of its port.
class Modem {
public:
  bool Start() {
    if (!MountConfigFolder()) {
      return false;
    }
    device_ = gConfigDir + "/ttyIAX";
    {
      std::ofstream cfg("/etc/iaxmodem/vokira");
      cfg << "device " << device_ << "\nowner root:root\nmode 660\nport 4570\nrefresh 0\n"
          << "server 127.0.0.1\npeername vokira\nsecret unused\ncidname Modem\n"
          << "cidnumber 5550100\ncodec ulaw\n";
    }
    capture_ = gConfigDir + "/modem.pcap";
    tshark_.pid = Spawn({"/usr/bin/tshark", "-i", "lo", "-f", "udp port 4570", "-w", capture_},
                        gConfigDir + "/tshark.out", gConfigDir + "/tshark.log");
    for (int i = 0; i < 400 && !capturing_; ++i) {
      std::ifstream log(gConfigDir + "/tshark.log");
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      capturing_ = text.find("Capturing on") != std::string::npos;
      if (!capturing_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    modem_.pid = Spawn({"/usr/bin/iaxmodem", "vokira"}, "");
    for (int i = 0; i < 100 && tty_ < 0; ++i) {
      tty_ = open(device_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
      if (tty_ < 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    return modem_.pid > 0 && tty_ >= 0;
  }
  ~Modem() {
    if (tty_ >= 0) {
      close(tty_);
    }
    modem_.Stop();
    tshark_.Stop();
    umount("/etc/iaxmodem");
    std::filesystem::remove_all(gConfigDir);
  }
  bool Command(const std::string& text) {
    const std::string line = text + "\r";
    return write(tty_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }
  bool capturing() const { return capturing_; }
  // The voice payloads (mini frames and full voice frames) sent to the modem's port, in order,
  // read from the capture after it stopped.
  std::vector<std::uint8_t> VoiceToModem() {
    tshark_.Stop();
    std::vector<std::uint8_t> voice;
    std::ifstream in(capture_, std::ios::binary);
    std::vector<std::uint8_t> file((std::istreambuf_iterator<char>(in)),
                                   std::istreambuf_iterator<char>());
    if (file.size() < 24) {
      return voice;
    }
    // pcapng is tshark's default: walk its Enhanced Packet Blocks.
    std::size_t at = 0;
    auto u32 = [&](std::size_t o) {
      return std::uint32_t(file[o]) | std::uint32_t(file[o + 1]) << 8 |
             std::uint32_t(file[o + 2]) << 16 | std::uint32_t(file[o + 3]) << 24;
    };
    while (at + 12 <= file.size()) {
      const std::uint32_t type = u32(at);
      const std::uint32_t length = u32(at + 4);
      if (length < 12 || at + length > file.size()) {
        break;
      }
      if (type == 6 && length >= 28) {
        const std::size_t captured = u32(at + 20);
        const std::size_t p = at + 28; // Ethernet frame of lo
        if (captured >= 14 + 20 + 8 && p + captured <= file.size()) {
          const std::size_t ip = p + 14;
          const std::size_t ihl = (file[ip] & 0x0F) * 4u;
          const std::size_t udp = ip + ihl;
          const int dport = (file[udp + 2] << 8) | file[udp + 3];
          const std::size_t body = udp + 8;
          const std::size_t end = p + captured;
          if (dport == 4570 && body + 4 <= end) {
            if ((file[body] & 0x80) == 0) {
              voice.insert(voice.end(), file.begin() + long(body + 4), file.begin() + long(end));
            } else if (body + 12 <= end && file[body + 10] == 2) {
              voice.insert(voice.end(), file.begin() + long(body + 12), file.begin() + long(end));
            }
          }
        }
      }
      at += length;
    }
    return voice;
  }

private:
  std::string device_;
  std::string capture_;
  int tty_ = -1;
  bool capturing_ = false;
  StopProcess modem_{-1};
  StopProcess tshark_{-1, SIGINT};
};

std::int16_t Ulaw(std::uint8_t u) {
  u = static_cast<std::uint8_t>(~u);
  const int sign = u & 0x80;
  const int exponent = (u >> 4) & 7;
  const int mantissa = u & 0x0F;
  int value = ((mantissa << 3) + 0x84) << exponent;
  value -= 0x84;
  return static_cast<std::int16_t>(sign ? -value : value);
}

// Share of the signal's energy at `hz` (Goertzel over the whole signal, 8000 Hz).
double ToneShare(const std::vector<std::int16_t>& s, double hz) {
  const double w = 2 * M_PI * hz / 8000.0;
  double q1 = 0, q2 = 0, energy = 0;
  for (std::int16_t x : s) {
    const double q0 = 2 * std::cos(w) * q1 - q2 + x;
    q2 = q1;
    q1 = q0;
    energy += double(x) * x;
  }
  const double power = q1 * q1 + q2 * q2 - 2 * std::cos(w) * q1 * q2;
  return energy > 0 ? 2 * power / (double(s.size()) * energy) : 0;
}

std::vector<std::int16_t> WavSamples(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::int16_t> samples;
  if (bytes.size() > 44) {
    samples.resize((bytes.size() - 44) / 2);
    std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
  }
  return samples;
}

class Iax2ModemCoreTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(gIsolated) << vkxtest::kNoPrivateNetwork;
    ASSERT_TRUE(vkxtest::Installed("/usr/bin/iaxmodem"))
        << vkxtest::Missing("iaxmodem", "iaxmodem");
    ASSERT_TRUE(vkxtest::Installed("/usr/bin/tshark")) << vkxtest::Missing("tshark", "tshark");
    core_ = std::make_unique<iaxcore::Core>();
    ASSERT_EQ(core_->initResult, 0);
    ASSERT_EQ(entries::AddDefaultCodec(0), 0); // PCMU
    account_ = entries::AddUser(1, "vokira", "", "127.0.0.1:4570", "", "Vokira", 0);
    ASSERT_GE(account_, 0);
  }
  void TearDown() override { core_.reset(); }
  std::unique_ptr<iaxcore::Core> core_;
  int account_ = -1;
};

// Our account calls the modem, which answers with ATA: its answer tone (2100 Hz) reaches our
// recording of the call, and a 1 kHz tone played towards the call reaches the modem's port.
TEST_F(Iax2ModemCoreTest, OurCallToTheModemCarriesATonePerDirection) {
  Modem modem;
  ASSERT_TRUE(modem.Start()) << "iaxmodem did not come up";
  std::vector<std::int16_t> tone(8000);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 1000.0 * double(i) / 8000.0));
  }
  const int sound = entries::SoundCreate(tone.data(), int(tone.size() * 2), 2, 8000, 1, 0);
  ASSERT_GE(sound, 0);
  ASSERT_EQ(entries::PlaybackStart(sound, -1), 0);
  int call = -1;
  ASSERT_EQ(entries::CallCreate(account_, "200", &call), 0);
  ASSERT_TRUE(core_->WaitEvent(11, call)) << "the modem rings";
  // Fax class 1: answering sends the 2100 Hz answer tone (CED).
  ASSERT_TRUE(modem.Command("AT+FCLASS=1"));
  core_->PollFor(200);
  ASSERT_TRUE(modem.Command("ATA"));
  ASSERT_TRUE(core_->WaitEvent(8, call)) << "the modem answers";
  EXPECT_EQ(iaxcore::Core::Events(8, call)[0].a, 0) << "PCMU";
  char dir[] = "/tmp/iax2recXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string wav = std::string(dir) + "/call.wav";
  ASSERT_EQ(entries::CallOpenRecording(call, wav.c_str(), 2), 0); // what the far end sends
  ASSERT_EQ(entries::CallStartRecording(call), 0);
  core_->PollFor(2500);
  ASSERT_EQ(entries::CallStopRecording(call), 0);
  ASSERT_EQ(entries::CallCloseRecording(call), 0);
  ASSERT_EQ(entries::CallHangup(call), 0);
  EXPECT_TRUE(core_->WaitEvent(15, call));
  entries::PlaybackStop();

  const std::vector<std::int16_t> heard = WavSamples(wav);
  ASSERT_GE(heard.size(), 8000u) << "recording too short";
  const std::vector<std::int16_t> tail(heard.begin() + 4000, heard.end());
  EXPECT_GT(ToneShare(tail, 2100), 0.3) << "the modem's answer tone";
  std::filesystem::remove_all(dir);

  EXPECT_TRUE(modem.capturing()) << "tshark did not start capturing: our tone is not checked";
  if (modem.capturing()) {
    const std::vector<std::uint8_t> sent = modem.VoiceToModem();
    ASSERT_GE(sent.size(), 8000u) << "a second of our voice on the wire";
    std::vector<std::int16_t> pcm;
    for (std::size_t i = sent.size() / 4; i < sent.size(); ++i) {
      pcm.push_back(Ulaw(sent[i]));
    }
    EXPECT_GT(ToneShare(pcm, 1000), 0.5) << "our tone, as the modem receives it";
  }
}

// The modem dials (ATDT): our account's line rings, answers and hangs up.
TEST_F(Iax2ModemCoreTest, TheModemCallsOurAccountWhichRingsAnswersAndHangsUp) {
  Modem modem;
  ASSERT_TRUE(modem.Start()) << "iaxmodem did not come up";
  ASSERT_TRUE(modem.Command("ATDT4321"));
  ASSERT_TRUE(core_->WaitEvent(7)) << "the call is offered to the account";
  const auto offer = iaxcore::Core::Events(7)[0];
  EXPECT_EQ(offer.a, account_);
  EXPECT_NE(offer.text.find("5550100"), std::string::npos) << offer.text;
  const int call = offer.id;
  ASSERT_EQ(entries::CallRing(call), 0);
  core_->PollFor(300);
  ASSERT_EQ(entries::CallAccept(call), 0);
  ASSERT_TRUE(core_->WaitEvent(8, call));
  core_->PollFor(1000);
  ASSERT_EQ(entries::CallHangup(call), 0);
  ASSERT_TRUE(core_->WaitEvent(15, call));
  EXPECT_EQ(iaxcore::Core::Events(15, call)[0].a, 16);
}

} // namespace
