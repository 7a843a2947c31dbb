// One real call from the program beside one from baresip, in turns: kamailio as registrar and
// proxy, a baresip that answers at once ("bob", PCMU only), and as the caller either the
// softphone itself (fresh HOME, one account registered at start, the call dialled from its
// command line, Qt's offscreen window) or a second baresip. Once the call is up each caller is
// measured for S seconds (30 by default): CPU per second of the whole process (its CPU clock),
// wake-ups per second, and for ours a per-thread table. R rounds (3 by default), which caller
// goes first alternating; each round printed, then the medians and the median ratio.
// Neither side has a sound card here: our core's virtual clock and baresip's aufile/aubridge
// pace the audio, and our echo canceller's settings are the program's defaults.
// Run by hand: bin/program_call_bench [seconds] [rounds]
#include "baresip_peer.h"
#include "kamailio_registrar.h"
#include "process_figures.h"
#include "sip_peer_harness.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace sipharness;
using vkxbench::Median;
using vkxbench::ProcessWindow;

namespace {

constexpr int kRegistrarPort = 5070;

void Sleep(int seconds) {
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

std::string Config(const std::string& user) {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<options>
  <accounts>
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
ProcessWindow CallFromOurs(const std::string& dir, int round, BaresipPeer& bob, int seconds) {
  ProcessWindow f;
  const std::string home = dir + "/ours-" + std::to_string(round);
  const std::string config = home + "/config";
  const std::string runtime = home + "/runtime";
  mkdir(home.c_str(), 0700);
  mkdir(config.c_str(), 0700);
  mkdir(runtime.c_str(), 0700);
  WriteFile(config + "/Mervak.conf", Config("alice"));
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
  f = vkxbench::MeasureProcess(program.pid(), seconds, Sleep);
  f.ok = f.ok && program.TryWait() == -1;
  program.Stop();
  bob.WaitEvent("CALL_CLOSED", 10000);
  return f;
}

ProcessWindow CallFromBaresip(BaresipPeer& carol, BaresipPeer& bob, int seconds) {
  ProcessWindow f;
  if (!carol.Dial("sip:bob@127.0.0.1:" + std::to_string(kRegistrarPort)) ||
      !bob.WaitEvent("CALL_ESTABLISHED", 30000)) {
    std::fprintf(stderr, "baresip's call was not answered\n");
    return f;
  }
  carol.WaitEvent("CALL_ESTABLISHED", 10000);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  f = vkxbench::MeasureProcess(carol.pid(), seconds, Sleep);
  carol.Hangup();
  bob.WaitEvent("CALL_CLOSED", 10000);
  carol.WaitEvent("CALL_CLOSED", 10000);
  return f;
}

void Print(const char* who, int round, const ProcessWindow& f) {
  std::printf("round %d %-8s %.2f ms CPU per second  %.1f wake-ups per second%s\n", round, who,
              f.cpuMsPerSecond, f.wakeUpsPerSecond, f.ok ? "" : "  (FAILED)");
  std::fflush(stdout);
}

void PrintMedian(const char* who, const std::vector<ProcessWindow>& rounds) {
  const vkxbench::ProcessMedians m = vkxbench::MediansOf(rounds);
  std::printf("median  %-8s %.2f ms CPU per second  %.1f wake-ups per second  (%zu rounds)\n", who,
              m.cpuMsPerSecond, m.wakeUpsPerSecond, rounds.size());
  for (const auto& [name, row] : m.perThread) {
    std::printf("  thread %-8s %-24s %7.2f ms CPU per second  %6.1f wake-ups per second\n", who,
                name.c_str(), row.first, row.second);
  }
}

} // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
  if (!InPrivateNetwork()) {
    std::fprintf(stderr, "needs a private network namespace (run as root)\n");
    return 1;
  }
  const std::string dir = MakeTempDir();
  std::printf("one PCMU call, the caller measured for %d s once it is up: the program (offscreen "
              "window, default settings) beside a baresip caller, to the same baresip callee "
              "through kamailio; %d rounds in turns; logs in %s\n",
              seconds, rounds, dir.c_str());
  KamailioRegistrar registrar(dir, kRegistrarPort,
                              {{"alice", "alice-pw"}, {"bob", "bob-pw"}, {"carol", "carol-pw"}});
  registrar.SetUdpOnly(true);
  registrar.SetProxy(true);
  if (!registrar.Start()) {
    std::fprintf(stderr, "kamailio did not start\n");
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
  std::vector<ProcessWindow> ours;
  std::vector<ProcessWindow> theirs;
  bool ok = true;
  for (int round = 0; round < rounds; ++round) {
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (round % 2 == 0)) {
        ours.push_back(CallFromOurs(dir, round, bob, seconds));
        Print("ours", round, ours.back());
        ok = ok && ours.back().ok;
      } else {
        theirs.push_back(CallFromBaresip(carol, bob, seconds));
        Print("baresip", round, theirs.back());
        ok = ok && theirs.back().ok;
      }
    }
  }
  PrintMedian("ours", ours);
  PrintMedian("baresip", theirs);
  std::vector<double> ratios;
  for (std::size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i) {
    if (theirs[i].cpuMsPerSecond > 0) {
      ratios.push_back(ours[i].cpuMsPerSecond / theirs[i].cpuMsPerSecond);
    }
  }
  std::printf("ratio   ours / baresip CPU per second: median %.2f\n", Median(ratios));
  carol.Stop();
  bob.Stop();
  registrar.Stop();
  return ok ? 0 : 1;
}
