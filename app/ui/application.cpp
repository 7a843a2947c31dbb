#include "ui/application.h"

#include <QProxyStyle>
#include <QStyleFactory>

#include "ui/font_pinning.h"
#include <cstdio>
#include <typeinfo>

namespace vkx::ui {

namespace {

// Fusion, with a password field's dots the size of a small letter: the interface fonts' own
// circle (U+25CF) stands as tall as a capital.
class TInterfaceStyle : public QProxyStyle {
public:
  TInterfaceStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
  int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                QStyleHintReturn* returnData) const override {
    if (hint == SH_LineEdit_PasswordCharacter) {
      return 0x2022;
    }
    return QProxyStyle::styleHint(hint, option, widget, returnData);
  }
};

} // namespace

TApplication::TApplication(int& argc, char** argv) : QApplication(argc, argv) {
  // Painting must not depend on the desktop theme.
  setStyle(new TInterfaceStyle);
  // Nor on the fonts the machine happens to have.
  PinInterfaceFonts();
  // A click on a window that a modal dialog blocks points at the dialog.
  installNativeEventFilter(&modal_alert_);
}

void TApplication::Report(const std::exception_ptr& error) {
  QString type = QStringLiteral("unknown");
  QString message;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    type = QString::fromUtf8(typeid(e).name());
    message = QString::fromUtf8(e.what());
  } catch (...) {
  }
  auto* app = dynamic_cast<TApplication*>(QCoreApplication::instance());
  if (app && app->handler_) {
    try {
      app->handler_(type, message);
      return;
    } catch (...) {
      // A failing handler must not take the program down either.
    }
  }
  std::fprintf(stderr, "Exception - Type = %s;Message = %s\n", type.toUtf8().constData(),
               message.toUtf8().constData());
}

void TApplication::Guard(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    Report(std::current_exception());
  }
}

bool TApplication::notify(QObject* receiver, QEvent* event) {
  try {
    return QApplication::notify(receiver, event);
  } catch (...) {
    Report(std::current_exception());
    return false;
  }
}

} // namespace vkx::ui
