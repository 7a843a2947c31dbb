// The main program's two GUI timers, the 50 ms core poll and the 500 ms refresh, with nothing in
// their handlers: what the idle bench's floors run, so that every floor wakes exactly as the
// program's own timers do.
#pragma once

#include <QObject>
#include <QTimer>

class ProgramTimers {
public:
  ProgramTimers() {
    QObject::connect(&poll_, &QTimer::timeout, [] {});
    QObject::connect(&refresh_, &QTimer::timeout, [] {});
    poll_.start(50);
    refresh_.start(500);
  }

private:
  QTimer poll_;
  QTimer refresh_;
};
