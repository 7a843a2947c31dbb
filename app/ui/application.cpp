#include "ui/application.h"

#include <QAbstractScrollArea>
#include <QKeyEvent>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOption>

#include "ui/font_pinning.h"
#include <algorithm>
#include <cstdio>
#include <typeinfo>

namespace vkx::ui {

namespace {

// Fusion, with a password field's dots the size of a small letter: the interface fonts' own
// circle (U+25CF) stands as tall as a capital; and in a window that asks for it (a dialog), a
// list or text box with the keyboard framed in the highlight colour, as Fusion frames an edit
// (an empty list has no item to show the focus on).
class TInterfaceStyle : public QProxyStyle {
public:
  TInterfaceStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
  void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                   const QWidget* widget) const override {
    QProxyStyle::drawControl(element, option, painter, widget);
    if (element == CE_ShapedFrame && (option->state & State_HasFocus) &&
        qobject_cast<const QAbstractScrollArea*>(widget) &&
        widget->window()->property(kFocusFramesProperty).toBool()) {
      painter->save();
      painter->setPen(option->palette.color(QPalette::Highlight));
      painter->setBrush(Qt::NoBrush);
      painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
      painter->restore();
    }
  }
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

void TApplication::WatchKeyPresses(TKeyPressWatch* watch) {
  if (watch && std::find(key_watches_.begin(), key_watches_.end(), watch) == key_watches_.end()) {
    key_watches_.push_back(watch);
  }
}

void TApplication::UnwatchKeyPresses(TKeyPressWatch* watch) {
  key_watches_.erase(std::remove(key_watches_.begin(), key_watches_.end(), watch),
                     key_watches_.end());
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
    if (event->type() == QEvent::KeyPress && !key_watches_.empty() && receiver &&
        receiver->isWidgetType()) {
      // A watch that goes while it is told leaves the list as it was for the rest.
      const std::vector<TKeyPressWatch*> watches = key_watches_;
      for (TKeyPressWatch* watch : watches) {
        if (std::find(key_watches_.begin(), key_watches_.end(), watch) != key_watches_.end()) {
          watch->KeyPressed(*static_cast<QWidget*>(receiver), *static_cast<QKeyEvent*>(event));
        }
      }
    }
    return QApplication::notify(receiver, event);
  } catch (...) {
    Report(std::current_exception());
    return false;
  }
}

} // namespace vkx::ui
