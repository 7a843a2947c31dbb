// A reference beside the start-up bench's floor: the minimal window with one line of text, in
// the script a fresh configuration's first window shows (Japanese) and in Latin, laid out before
// the window is shown. It pays what any window that shows text pays before its map and the
// minimal window never does: fontconfig's configuration, Qt's font database, the match and the
// opening of a font file for each script. Titled as our main window, so that the bench can time
// it in our place: bin/program_startup_bench 9 bin/program_startup_bench_text_window
#include <QApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget window;
  window.setWindowTitle(QStringLiteral("Mervak"));
  auto* layout = new QVBoxLayout(&window);
  layout->addWidget(new QLabel(QStringLiteral(u"発信  着信  保留  転送  Mervak 1 2 3")));
  window.resize(294, 402);
  window.show();
  return app.exec();
}
