// Start-up of the program beside a minimal Qt 6 Widgets window, in turns: each round starts the
// softphone and the minimal window, each with a fresh HOME (no configuration, no account), on the
// same private X display (an Xvfb of the bench's own) and the same private session bus, and
// times each from just before its process is forked to the moment the X server tells the
// bench's own connection that the process's main window was mapped (a top-level window of that
// process with the main window's title; our splash window, which has the same title but is kept
// above the others, does not count). Then the
// process is stopped and the next one starts. Which goes first alternates; R rounds (5 by
// default); each round printed, then the medians and the median of the per-round ratios. A run
// whose window does not appear within 30 s, or whose process ends before it, fails the bench.
// Run by hand: bin/program_startup_bench [rounds] [program] [history lines] (another build of the
// program, to set two builds' figures side by side; "-" keeps this build's; history lines, 0 by
// default, gives our fresh HOME a call history of that many missed calls, as strangers' rung and
// cancelled calls leave it). Given bin/program_startup_bench_text_window as the program, it
// times the minimal window with one line of text in our place: the share of the gap that only
// showing text costs.
#include "interrupt.h"
#include "private_session.h"
#include "process_figures.h"
#include "sip_peer_harness.h"

#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace sipharness;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kWindowTimeoutMs = 30000;

// The bench's own connection to the display: it hears every top-level window being mapped.
class MapWatcher {
public:
  explicit MapWatcher(const std::string& display) {
    int screen = 0;
    conn_ = xcb_connect(display.c_str(), &screen);
    if (xcb_connection_has_error(conn_)) {
      return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screen; ++i) {
      xcb_screen_next(&it);
    }
    root_ = it.data->root;
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(conn_, root_, XCB_CW_EVENT_MASK, &mask);
    pidAtom_ = Atom("_NET_WM_PID");
    nameAtom_ = Atom("_NET_WM_NAME");
    stateAtom_ = Atom("_NET_WM_STATE");
    aboveAtom_ = Atom("_NET_WM_STATE_ABOVE");
    xcb_flush(conn_);
  }
  ~MapWatcher() { xcb_disconnect(conn_); }
  bool ok() const { return root_ != 0; }

  // Drops what was heard so far (the windows of an earlier run).
  void Drain() {
    Sync();
    while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
      std::free(e);
    }
  }

  // Waits until a top-level window of `pid` titled `title` is mapped, or until `process` ends
  // or the time-out; answers when the map was heard (`heard` false when it was not).
  struct Seen {
    bool heard = false;
    Clock::time_point at;
  };
  Seen WaitForMap(pid_t pid, const std::string& title, ChildProcess& process) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(kWindowTimeoutMs);
    pollfd p{xcb_get_file_descriptor(conn_), POLLIN, 0};
    while (Clock::now() < deadline) {
      while (xcb_generic_event_t* e = xcb_poll_for_event(conn_)) {
        const auto at = Clock::now();
        const bool mapped = (e->response_type & 0x7F) == XCB_MAP_NOTIFY;
        const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(e);
        const xcb_window_t window = map->window;
        const bool overrideRedirect = map->override_redirect;
        std::free(e);
        if (mapped && !overrideRedirect && PidOf(window) == pid && TitleOf(window) == title &&
            !KeptAbove(window)) {
          return {true, at};
        }
      }
      if (xcb_connection_has_error(conn_) || process.TryWait() != -1) {
        return {};
      }
      poll(&p, 1, 100);
    }
    return {};
  }

private:
  xcb_atom_t Atom(const char* name) {
    xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    const xcb_atom_t atom = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return atom;
  }
  std::string Property(xcb_window_t window, xcb_atom_t atom) {
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, window, atom, XCB_GET_PROPERTY_TYPE_ANY, 0, 256),
        nullptr);
    std::string value;
    if (r) {
      value.assign(static_cast<const char*>(xcb_get_property_value(r)),
                   static_cast<std::size_t>(xcb_get_property_value_length(r)));
      std::free(r);
    }
    return value;
  }
  pid_t PidOf(xcb_window_t window) {
    const std::string v = Property(window, pidAtom_);
    std::uint32_t pid = 0;
    if (v.size() == sizeof pid) {
      std::memcpy(&pid, v.data(), sizeof pid);
    }
    return static_cast<pid_t>(pid);
  }
  std::string TitleOf(xcb_window_t window) { return Property(window, nameAtom_); }
  bool KeptAbove(xcb_window_t window) {
    const std::string states = Property(window, stateAtom_);
    for (std::size_t at = 0; at + sizeof(xcb_atom_t) <= states.size(); at += sizeof(xcb_atom_t)) {
      xcb_atom_t state = XCB_ATOM_NONE;
      std::memcpy(&state, states.data() + at, sizeof state);
      if (state == aboveAtom_) {
        return true;
      }
    }
    return false;
  }
  void Sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_atom_t pidAtom_ = XCB_ATOM_NONE;
  xcb_atom_t nameAtom_ = XCB_ATOM_NONE;
  xcb_atom_t stateAtom_ = XCB_ATOM_NONE;
  xcb_atom_t aboveAtom_ = XCB_ATOM_NONE;
};

// A fresh HOME with its own runtime folder, as a first start on a new user account sees it.
void FreshHome() {
  const std::string home = MakeTempDir();
  const std::string runtime = home + "/runtime";
  mkdir(runtime.c_str(), 0700);
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
  for (const char* name :
       {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"}) {
    unsetenv(name);
  }
}

// The call history the program reads at start-up from a fresh HOME: `lines` missed calls, each
// from its own number. False when it cannot be written.
bool WriteHistory(long lines) {
  const std::string share = std::string(getenv("HOME")) + "/.local/share";
  const std::string folder = share + "/Mervak";
  mkdir((std::string(getenv("HOME")) + "/.local").c_str(), 0700);
  mkdir(share.c_str(), 0700);
  mkdir(folder.c_str(), 0700);
  FILE* f = std::fopen((folder + "/history.txt").c_str(), "wb");
  if (!f) {
    return false;
  }
  for (long i = 0; i < lines; ++i) {
    std::fprintf(f, "2026-01-01 08:00:00;Missed call;%ld;Stranger;1;1899-12-30 00:00:00;;\r\n", i);
  }
  return std::fclose(f) == 0;
}

// Lines of the history in the fresh HOME now, -1 when there is none.
long HistoryLines() {
  FILE* f =
      std::fopen((std::string(getenv("HOME")) + "/.local/share/Mervak/history.txt").c_str(), "rb");
  if (!f) {
    return -1;
  }
  long lines = 0;
  for (int c; (c = std::fgetc(f)) != EOF;) {
    lines += c == '\n';
  }
  std::fclose(f);
  return lines;
}

// One start: milliseconds from just before the fork to the main window mapped; < 0 on failure.
double TimeStart(MapWatcher& watcher, const std::vector<std::string>& command,
                 const std::string& title, long historyLines = 0) {
  FreshHome();
  if (historyLines > 0 && !WriteHistory(historyLines)) {
    return -1;
  }
  watcher.Drain();
  ChildProcess process;
  const auto start = Clock::now();
  if (!process.Start(command, std::string(getenv("HOME")) + "/start.log")) {
    return -1;
  }
  const MapWatcher::Seen seen = watcher.WaitForMap(process.pid(), title, process);
  process.Stop();
  if (historyLines > 0) {
    std::printf("  history left %ld lines\n", HistoryLines());
  }
  if (!seen.heard) {
    return -1;
  }
  return std::chrono::duration<double, std::milli>(seen.at - start).count();
}

} // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const std::string program =
      argc > 2 && std::string(argv[2]) != "-" ? std::string(argv[2]) : std::string(VKX_PROGRAM);
  const long historyLines = argc > 3 ? std::max(0L, std::atol(argv[3])) : 0;
  vkxbench::StopOnInterrupt();
  std::printf("start-up: the softphone beside a minimal Qt 6 Widgets window, each with a fresh "
              "HOME, from just before its fork to its main window mapped on a private Xvfb "
              "(the same session bus for both), %d rounds in turns\n",
              rounds);
  if (historyLines > 0) {
    std::printf("our fresh HOME holds a call history of %ld lines\n", historyLines);
  }
  vkxbench::PrivateDisplay display;
  if (!display.Start()) {
    std::printf("FAILED: Xvfb did not start\n");
    return 1;
  }
  ChildProcess bus;
  if (!vkxbench::StartPrivateSessionBus(bus)) {
    std::printf("FAILED: dbus-daemon did not start\n");
    return 1;
  }
  vkxbench::UseDisplay(display);
  MapWatcher watcher(display.name());
  if (!watcher.ok()) {
    std::printf("FAILED: no connection to the private display %s\n", display.name().c_str());
    return 1;
  }

  std::vector<double> ours;
  std::vector<double> minimal;
  std::vector<double> ratios;
  bool ok = true;
  for (int round = 0; round < rounds; ++round) {
    double figures[2] = {-1, -1};
    for (int turn = 0; turn < 2; ++turn) {
      const bool runOurs = (turn == 0) == (round % 2 == 0);
      figures[runOurs ? 0 : 1] = runOurs ? TimeStart(watcher, {program}, "Mervak", historyLines)
                                         : TimeStart(watcher, {VKX_MINIMAL_WINDOW}, "Minimal");
    }
    std::printf("round %d  ours %7.1f ms  minimal window %7.1f ms  ratio %.2f\n", round, figures[0],
                figures[1], figures[1] > 0 ? figures[0] / figures[1] : 0.0);
    std::fflush(stdout);
    if (figures[0] < 0 || figures[1] < 0) {
      std::printf("  FAILED: %s main window was not mapped within %d s\n",
                  figures[0] < 0 ? "our" : "the minimal program's", kWindowTimeoutMs / 1000);
      ok = false;
      continue;
    }
    ours.push_back(figures[0]);
    minimal.push_back(figures[1]);
    ratios.push_back(figures[0] / figures[1]);
  }
  if (!ours.empty()) {
    std::printf("median  ours %.1f ms  minimal window %.1f ms  ratio of medians %.2f  median of "
                "the per-round ratios %.2f  (%zu rounds)\n",
                vkxbench::Median(ours), vkxbench::Median(minimal),
                vkxbench::Median(ours) / vkxbench::Median(minimal), vkxbench::Median(ratios),
                ours.size());
  }
  bus.Stop();
  return ok && !ours.empty() ? 0 : 1;
}
