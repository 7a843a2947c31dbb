// TLogF: the log window: a read-only memo the log service appends every line to, emptied whole
// once it holds more than 1,000 lines, and a close button. It keeps its text while hidden. The
// memo and the button are made when the window first shows or is built (Build); lines logged
// before are kept for it.
#pragma once

#include "forms/dialog_form.h"

#include <QStringList>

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
  // Null until the window is built (Build, or its first show).
  QPlainTextEdit* LogM = nullptr;
  skin::TKvTransparentControl* KovalinPanel1 = nullptr;
  skin::TKvTransparentControl* KovalinPanel2 = nullptr;
  skin::TKvBitmapButton* CloseB = nullptr;

protected:
  bool KeyUp(int key) override;
  void resizeEvent(QResizeEvent* event) override;

private:
  void BuildFace();
  void ApplyFace(skin::TKvSkinDataParser& parser);
  void LayOut();
  void LogMChange();
  QString close_key_;
  skin::TKvSkinDataParser* parser_ = nullptr;
  TLanguageSystem* language_ = nullptr;
  // The lines logged before the memo was made, and the paragraphs they make.
  QStringList pending_;
  int pending_blocks_ = 0;
};

} // namespace vkx::app
