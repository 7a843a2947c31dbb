// TMessageBoxF: the program's one message box: a caption, a word-wrapped message and OK, Yes/No
// or Yes/No/Cancel, answering the standard modal results. Enter answers OK or Yes; Escape OK,
// No or Cancel by the style. A request made while the box is open waits until it closes.
#pragma once

#include "forms/dialog_form.h"

class QLabel;

namespace vkx::app {

class TMessageBoxF : public TDialogForm {
  Q_OBJECT
public:
  explicit TMessageBoxF(QWidget* parent = nullptr);

  int ShowMessageBox(const QString& caption, const QString& text, int style);
  int ShowMessageBoxSized(const QString& caption, const QString& text, int style, int width,
                          int height);
  void ApplySkin(skin::TKvSkinDataParser& parser);
  void ApplyLanguage(TLanguageSystem& language);

  QLabel* MessageL = nullptr;
  skin::TKvTransparentControl* Panel1 = nullptr;
  skin::TKvTransparentControl* OKP = nullptr;
  skin::TKvTransparentControl* YesNoP = nullptr;
  skin::TKvBitmapButton* OKB = nullptr;
  skin::TKvBitmapButton* YesB = nullptr;
  skin::TKvBitmapButton* NoB = nullptr;
  skin::TKvBitmapButton* CancelB = nullptr;
  int Style() const { return style_; }

protected:
  bool KeyUp(int key) override;
  void resizeEvent(QResizeEvent* event) override;

private:
  int Run(const QString& caption, const QString& text, int style, int width, int labelWidth,
          int messageHeight, bool sized);
  void LayOut();
  int style_ = 0;
  int message_height_ = 50;
  QString ok_key_, cancel_key_, yes_key_, no_key_;
};

} // namespace vkx::app
