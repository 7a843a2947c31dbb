// The idle bench's floors: a Qt event loop that runs only the program's two GUI timers, the 50 ms
// core poll and the 500 ms refresh, with nothing in their handlers; or, with "bare", a plain
// thread that sleeps 50 ms at a time, without Qt. What they cost is the price of the wake-ups
// alone on this machine: of the event loop's, and of the kernel's alone.
#include <QCoreApplication>

#include "program_timers.h"

#include <cstring>
#include <time.h>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "bare") == 0) {
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    for (;;) {
      next.tv_nsec += 50'000'000;
      if (next.tv_nsec >= 1'000'000'000) {
        next.tv_nsec -= 1'000'000'000;
        ++next.tv_sec;
      }
      clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
  }
  QCoreApplication app(argc, argv);
  ProgramTimers timers;
  return app.exec();
}
