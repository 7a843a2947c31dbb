// The idle bench's window floor: a Qt Widgets program that shows one empty window of the main
// window's size and runs only the program's two GUI timers, the 50 ms core poll and the 500 ms
// refresh, with nothing in their handlers. What it costs is what a Qt window and those wake-ups
// hold and take before a program does anything of its own.
#include <QApplication>
#include <QWidget>

#include "program_timers.h"

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.resize(294, 402);
  window.show();
  ProgramTimers timers;
  return app.exec();
}
