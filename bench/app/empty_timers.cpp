// The idle bench's floor: a Qt event loop that runs only the program's two GUI timers, the 50 ms
// core poll and the 500 ms refresh, with nothing in their handlers. What it costs is the price
// of the wake-ups alone on this machine.
#include <QCoreApplication>
#include <QTimer>

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTimer poll;
  QTimer refresh;
  QObject::connect(&poll, &QTimer::timeout, [] {});
  QObject::connect(&refresh, &QTimer::timeout, [] {});
  poll.start(50);
  refresh.start(500);
  return app.exec();
}
