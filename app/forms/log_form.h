// TLogF: the log window: a read-only memo the log service appends every line to, emptied whole
// once it holds more than 1,000 lines, and a close button. It keeps its text while hidden.
#pragma once

#include "forms/dialog_form.h"

class QPlainTextEdit;

namespace vkx::app {

class TLogF : public TDialogForm {
  Q_OBJECT
public:
  explicit TLogF(QWidget* parent = nullptr);

  void ApplySkin(skin::TKvSkinDataParser& parser);
  void ApplyLanguage(TLanguageSystem& language);
  // Appends one line (the log service's target).
  void AddLine(const QString& line);

  QPlainTextEdit* LogM = nullptr;
  skin::TKvTransparentControl* KovalinPanel1 = nullptr;
  skin::TKvTransparentControl* KovalinPanel2 = nullptr;
  skin::TKvBitmapButton* CloseB = nullptr;

protected:
  bool KeyUp(int key) override;
  void resizeEvent(QResizeEvent* event) override;

private:
  void LayOut();
  void LogMChange();
  QString close_key_;
};

} // namespace vkx::app
