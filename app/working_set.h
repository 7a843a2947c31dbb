// The start's request to the system to trim the program's working set. A start touches far more
// than an idle program runs: the loader's work, every library's set-up, the skin's parsing, the
// first window's painting. Once the first window is on the screen, the program hands back the
// heap's free pages and unmaps the loaded code and read-only data of every library and of the
// program itself. Nothing is lost: those pages stay in the system's file cache and come back, at
// the cost of a minor fault, when a later call or dialog runs them again, so that the program
// keeps resident what it uses from then on.
#pragma once

#include <cstddef>
#include <thread>

namespace vkx::app {

struct TWorkingSetTrim {
  bool Traced = false;     // a debugger or tracer is attached: its breakpoints live in those
                           // pages, so only the heap was trimmed
  std::size_t Objects = 0; // loaded objects whose pages were handed back
  std::size_t Bytes = 0;   // of address space unmapped, resident or not
};

// Safe from any thread at any time, also while libraries are loaded and unloaded.
TWorkingSetTrim TrimWorkingSet();

// Trims on a thread of its own ("vkx-trim"), so that the window's thread is not held meanwhile:
// reading the mappings and unmapping some thousands of resident pages takes a few tens of
// milliseconds of processor time. Destruction waits for it.
class TWorkingSetTrimThread {
public:
  TWorkingSetTrimThread() = default;
  ~TWorkingSetTrimThread();
  TWorkingSetTrimThread(const TWorkingSetTrimThread&) = delete;
  TWorkingSetTrimThread& operator=(const TWorkingSetTrimThread&) = delete;

  // Starts a trim unless one has run or is running.
  void Start();

private:
  std::thread thread_;
};

} // namespace vkx::app
