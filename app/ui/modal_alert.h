// TModalAlert: the sign a window gives while a modal dialog blocks it. Qt drops a click on the
// program's other windows without a word while a modal dialog runs; as desktops do for a
// dialog's owner, a press there brings the modal dialog to the front, asks the desktop to flag
// it and sounds the bell. The filter only looks: it never takes an event.
#pragma once

#include <QAbstractNativeEventFilter>

class QWidget;

namespace vkx::ui {

class TModalAlert : public QAbstractNativeEventFilter {
public:
  // Watches X11 button presses; a press on a window that the running modal dialog blocks leads,
  // from the event loop, to Alert().
  bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr* result) override;

  // The reaction to a press on `pressed` (a top-level window of the program): with a modal
  // dialog running that is not `pressed` or inside it, that dialog is raised, activated and
  // flagged and the bell sounds; answers whether it was.
  static bool Alert(QWidget* pressed);
  // How many alerts were given since the start (for tests).
  static int AlertCount();
};

} // namespace vkx::ui
