// The start-up bench's floor: the least a Qt 6 Widgets program does to put a window of the main
// window's size on the screen, and nothing else.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("Minimal"));
  window.resize(294, 402);
  window.show();
  return app.exec();
}
