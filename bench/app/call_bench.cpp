// One real call from the program beside one from baresip, in turns: kamailio as registrar and
// proxy, a baresip that answers at once ("bob", PCMU only), and as the caller either the
// softphone itself (fresh HOME, one account registered at start, the call dialled from its
// command line, Qt's offscreen window) or a second baresip. Once the call is up each caller is
// measured for S seconds (30 by default): CPU per second of the whole process (its CPU clock),
// wake-ups per second, and a per-thread table. R rounds (3 by default), the order of the
// callers rotating from round to round; each round printed with its own per-thread table (a
// round unlike the others shows which thread it was), then the medians and the median ratios.
// Neither side has a sound card here: our core's virtual clock and baresip's aufile/aubridge
// pace the audio. baresip runs without voice processing: Debian's baresip has no echo
// canceller module at all, and the bench loads none of its others (speex_pp). So the program
// calls twice per round: "ours" with its default settings (echo canceller, gain control and
// noise suppression on, what a user runs), and "plain" with those three switched off in its
// configuration, as baresip runs. The like-with-like ratio is plain / baresip; ours / baresip
// shows what the voice processing adds on top.
// A round counts only when its call did the work: both ends saw it up, the caller's RTP reached
// the callee through the measured window as PCMU (captured on the wire), and it ended cleanly.
// Run by hand: bin/program_call_bench [seconds] [rounds]
#include "baresip_peer.h"
#include "kamailio_registrar.h"
#include "number_args.h"
#include "process_figures.h"
#include "rtp_capture.h"
#include "sip_peer_harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

using namespace sipharness;
using vkxbench::Median;
using vkxbench::ProcessWindow;

namespace {

constexpr int kRegistrarPort = 5070;
// bob's RTP ports: what a caller sends him is captured there.
constexpr int kBobRtpFirst = 20000;
constexpr int kBobRtpLast = kBobRtpFirst + 198;

// The measured window of one call on the capture's clock, checked once the capture has ended.
struct CallWindow {
  double since = 0;
  double until = 0;
};

void Sleep(int seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// The program's configuration: one account; with `processing` false, the echo canceller, the
// gain control and the noise suppression switched off.
std::string Config(const std::string& user, bool processing) {
  const std::string audio = processing ? "" : R"(  <audio>
    <use_echo_cancellation>0</use_echo_cancellation>
    <use_agc>0</use_agc>
    <use_noise_suppression>0</use_noise_suppression>
  </audio>
)";
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<options>
)" + audio +
         R"(  <accounts>
    <account>
      <tech>0</tech>
      <name>bench</name>
      <username>)" +
         user + R"(</username>
      <password>)" +
         user + R"(-pw</password>
      <context>127.0.0.1:)" +
         std::to_string(kRegistrarPort) + R"(</context>
      <callerid>Bench</callerid>
      <register_on_startup>1</register_on_startup>
      <mwi_subscribe_usage>0</mwi_subscribe_usage>
    </account>
  </accounts>
</options>
)";
}

// The program calls bob from its command line; measured once bob has the call up.
ProcessWindow CallFromOurs(const std::string& dir, const char* who, bool processing, int round,
                           BaresipPeer& bob, int seconds, CallWindow* window) {
  ProcessWindow f;
  const std::string home = dir + "/" + who + "-" + std::to_string(round);
  const std::string config = home + "/config";
  const std::string runtime = home + "/runtime";
  mkdir(home.c_str(), 0700);
  mkdir(config.c_str(), 0700);
  mkdir(runtime.c_str(), 0700);
  WriteFile(config + "/Mervak.conf", Config("alice", processing));
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  ChildProcess program;
  if (!program.Start({VKX_PROGRAM, "CONFIG_PATH=" + config, "DIAL_STRING=bob"},
                     home + "/program.log")) {
    return f;
  }
  if (!bob.WaitEvent("CALL_ESTABLISHED", 30000)) {
    std::fprintf(stderr, "round %d: the program's call was not answered (see %s)\n", round,
                 home.c_str());
    return f;
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  window->since = EpochNow();
  f = vkxbench::MeasureProcess(program.pid(), seconds, Sleep);
  window->until = EpochNow();
  f.ok = f.ok && program.TryWait() == -1;
  program.Stop();
  if (!bob.WaitEvent("CALL_CLOSED", 10000)) {
    std::fprintf(stderr, "round %d: bob did not see the program's call end\n", round);
    f.ok = false;
  }
  return f;
}

ProcessWindow CallFromBaresip(BaresipPeer& carol, BaresipPeer& bob, int seconds,
                              CallWindow* window) {
  ProcessWindow f;
  if (!carol.Dial("sip:bob@127.0.0.1:" + std::to_string(kRegistrarPort)) ||
      !bob.WaitEvent("CALL_ESTABLISHED", 30000)) {
    std::fprintf(stderr, "baresip's call was not answered\n");
    return f;
  }
  // The caller's own view of its call: up, and later ended.
  const bool up = carol.WaitEvent("CALL_ESTABLISHED", 10000);
  if (!up) {
    std::fprintf(stderr, "baresip's caller never saw its call up\n");
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  window->since = EpochNow();
  f = vkxbench::MeasureProcess(carol.pid(), seconds, Sleep);
  window->until = EpochNow();
  const bool hungUp = carol.Hangup();
  const bool closed = bob.WaitEvent("CALL_CLOSED", 10000) && carol.WaitEvent("CALL_CLOSED", 10000);
  if (!hungUp || !closed) {
    std::fprintf(stderr, "baresip's call did not end cleanly (hang-up %s, closed %s)\n",
                 hungUp ? "ok" : "refused", closed ? "on both ends" : "not seen");
  }
  f.ok = f.ok && up && hungUp && closed;
  return f;
}

// The caller's RTP to bob during the window: at least half the 50 packets a second of 20 ms
// PCMU, and nothing but PCMU. Prints what it found.
bool MediaFlowed(const char* who, int round, const std::vector<RtpPacket>& packets,
                 const CallWindow& window) {
  long pcmu = 0;
  long other = 0;
  for (const RtpPacket& p : packets) {
    if (p.epoch >= window.since && p.epoch < window.until && p.dstPort >= kBobRtpFirst &&
        p.dstPort <= kBobRtpLast) {
      ++(p.payloadType == 0 ? pcmu : other);
    }
  }
  const double seconds = window.until - window.since;
  const bool ok = seconds > 0 && pcmu >= 25 * seconds && other == 0;
  std::printf("round %d %-8s RTP to the callee in the window: %ld PCMU packets in %.1f s, %ld of "
              "another payload type%s\n",
              round, who, pcmu, seconds, other, ok ? "" : "  (FAILED)");
  return ok;
}

void PrintThreads(const char* who, const std::map<std::string, std::pair<double, double>>& rows) {
  for (const auto& [name, row] : rows) {
    if (row.first >= 0.005 || row.second >= 0.05) {
      std::printf("  thread %-8s %-24s %7.2f ms CPU per second  %6.1f wake-ups per second\n", who,
                  name.c_str(), row.first, row.second);
    }
  }
}

void Print(const char* who, int round, const ProcessWindow& f) {
  std::printf("round %d %-8s %.2f ms CPU per second  %.1f wake-ups per second%s\n", round, who,
              f.cpuMsPerSecond, f.wakeUpsPerSecond, f.ok ? "" : "  (FAILED)");
  PrintThreads(who, f.perThread);
  std::fflush(stdout);
}

void PrintMedian(const char* who, const std::vector<ProcessWindow>& rounds) {
  const vkxbench::ProcessMedians m = vkxbench::MediansOf(rounds);
  std::printf("median  %-8s %.2f ms CPU per second  %.1f wake-ups per second  (%zu rounds)\n", who,
              m.cpuMsPerSecond, m.wakeUpsPerSecond, rounds.size());
  PrintThreads(who, m.perThread);
}

} // namespace

int main(int argc, char** argv) {
  const vkxbench::NumberArgs args(argc, argv, "program_call_bench", "[seconds] [rounds]");
  if (args.done()) {
    return args.status();
  }
  const int seconds = std::max(1, args.Int(0, 30));
  const int rounds = std::max(1, args.Int(1, 3));
  if (!InPrivateNetwork()) {
    std::fprintf(stderr, "needs a private network namespace (run as root)\n");
    return 1;
  }
  const std::string dir = MakeTempDir();
  std::printf("one PCMU call, the caller measured for %d s once it is up: the program (offscreen "
              "window) with its default settings (ours) and with its voice processing off "
              "(plain), beside a baresip caller (no voice processing), to the same baresip "
              "callee through kamailio; %d rounds, the order rotating; logs in %s\n",
              seconds, rounds, dir.c_str());
  KamailioRegistrar registrar(dir, kRegistrarPort,
                              {{"alice", "alice-pw"}, {"bob", "bob-pw"}, {"carol", "carol-pw"}});
  registrar.SetUdpOnly(true);
  registrar.SetProxy(true);
  if (!registrar.Start()) {
    std::fprintf(stderr, "kamailio did not start\n");
    return 1;
  }
  RtpCapture capture(dir, kBobRtpFirst, kBobRtpLast);
  const auto captureDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  bool capturing = capture.Start();
  while (capturing && !capture.Started() && std::chrono::steady_clock::now() < captureDeadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!capturing || !capture.Started()) {
    std::fprintf(stderr, "the RTP capture (dumpcap) did not start\n");
    return 1;
  }
  auto options = [](const std::string& user, int sip, int ctrl, int rtp) {
    BaresipPeer::Options o;
    o.user = user;
    o.registrar = "127.0.0.1:" + std::to_string(kRegistrarPort);
    o.password = user + "-pw";
    o.sipPort = sip;
    o.ctrlPort = ctrl;
    o.rtpFirst = rtp;
    o.rtpLast = rtp + 198;
    o.toneSeconds = 600;
    o.record = false;
    return o;
  };
  const std::string bobDir = dir + "/bob";
  const std::string carolDir = dir + "/carol";
  mkdir(bobDir.c_str(), 0700);
  mkdir(carolDir.c_str(), 0700);
  BaresipPeer bob(bobDir, options("bob", 5080, 4444, 20000));
  BaresipPeer carol(carolDir, options("carol", 5082, 4446, 20400));
  if (!bob.Start() || !carol.Start()) {
    std::fprintf(stderr, "baresip did not start\n");
    return 1;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while ((registrar.CountRegisters("bob", false) == 0 ||
          registrar.CountRegisters("carol", false) == 0) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // The three callers, the order rotating from round to round.
  struct Side {
    const char* who;
    bool ours;
    bool processing;
    std::vector<ProcessWindow> rounds;
    std::vector<CallWindow> windows;
  };
  Side sides[] = {{"ours", true, true, {}, {}},
                  {"plain", true, false, {}, {}},
                  {"baresip", false, false, {}, {}}};
  constexpr int kSides = 3;
  for (Side& side : sides) {
    side.windows.resize(static_cast<std::size_t>(rounds));
  }
  bool ok = true;
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < kSides; ++turn) {
      Side& side = sides[(round + turn) % kSides];
      CallWindow* window = &side.windows[static_cast<std::size_t>(round)];
      side.rounds.push_back(
          side.ours ? CallFromOurs(dir, side.who, side.processing, round, bob, seconds, window)
                    : CallFromBaresip(carol, bob, seconds, window));
      Print(side.who, round, side.rounds.back());
      ok = ok && side.rounds.back().ok;
    }
  }
  capture.Stop();
  const std::vector<RtpPacket> packets = capture.Packets();
  for (int round = 0; round < rounds; ++round) {
    for (const Side& side : sides) {
      ok = MediaFlowed(side.who, round, packets, side.windows[static_cast<std::size_t>(round)]) &&
           ok;
    }
  }
  for (const Side& side : sides) {
    PrintMedian(side.who, side.rounds);
  }
  // Per round, against the baresip caller of the same round.
  const std::vector<ProcessWindow>& theirs = sides[2].rounds;
  for (const Side* side : {&sides[1], &sides[0]}) {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < std::min(side->rounds.size(), theirs.size()); ++i) {
      if (theirs[i].cpuMsPerSecond > 0) {
        ratios.push_back(side->rounds[i].cpuMsPerSecond / theirs[i].cpuMsPerSecond);
      }
    }
    std::printf("ratio   %-7s / baresip CPU per second: median %.2f  (%s)\n", side->who,
                Median(ratios),
                side->processing ? "the program's defaults: echo canceller, gain control and "
                                   "noise suppression, which baresip does not run"
                                 : "like with like: no voice processing on either side");
  }
  carol.Stop();
  bob.Stop();
  registrar.Stop();
  if (!ok) {
    std::fprintf(stderr, "FAILED a call did not do its work (see above); its figures compare "
                         "nothing\n");
  }
  return ok ? 0 : 1;
}
