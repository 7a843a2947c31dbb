// TOpenURLF: offers a web address that the remote end sent during a call. The whole address is
// shown, wrapped where needed (a cut-off caption could hide where the click really leads), and
// a click opens it only when it is an http or https address.
#pragma once

#include "forms/dialog_form.h"

#include <QWidget>
#include <functional>

namespace vkx::skin {
class TKovalinGroupBox;
} // namespace vkx::skin

namespace vkx::app {

// The address as a clickable text that wraps at any character; a tab stop that Space opens like
// a click, showing the focus as a dotted rectangle.
class TUrlLabel : public QWidget {
  Q_OBJECT
public:
  explicit TUrlLabel(QWidget* parent = nullptr);
  QString Text() const { return text_; }
  void SetText(const QString& text);
  // The height the whole text needs at `width`.
  int HeightFor(int width) const;
  std::function<void()> OnClick;

protected:
  void paintEvent(QPaintEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

private:
  QString text_;
  bool space_down_ = false;
};

class TOpenURLF : public TDialogForm {
  Q_OBJECT
public:
  explicit TOpenURLF(QWidget* parent = nullptr);

  // Shows `url` modally; 1 after it was opened, 2 after Cancel or Escape.
  int ShowUrl(const QString& url);
  void ApplySkin(skin::TKvSkinDataParser& parser);
  void ApplyLanguage(TLanguageSystem& language);
  void URLLClick();

  // Opens a web address (false for anything else); set by the main window.
  std::function<bool(const QString& url)> OpenWebAddress;

  skin::TKovalinGroupBox* GroupBox1 = nullptr;
  TUrlLabel* URLL = nullptr;
  skin::TKvTransparentControl* Panel1 = nullptr;
  skin::TKvBitmapButton* CancelB = nullptr;

protected:
  bool KeyUp(int key) override;

private:
  QString cancel_key_;
};

} // namespace vkx::app
