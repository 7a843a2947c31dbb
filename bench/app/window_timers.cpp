// The idle bench's window floor: a Qt Widgets program that shows one empty window of the main
// window's size and runs only the program's two GUI timers, the 50 ms core poll and the 500 ms
// refresh, with nothing in their handlers. What it costs is what a Qt window and those wake-ups
// hold and take before a program does anything of its own.
#include <QApplication>
#include <QTimer>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.resize(294, 402);
  window.show();
  QTimer poll;
  QTimer refresh;
  QObject::connect(&poll, &QTimer::timeout, [] {});
  QObject::connect(&refresh, &QTimer::timeout, [] {});
  poll.start(50);
  refresh.start(500);
  return app.exec();
}
