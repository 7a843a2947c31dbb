// TAboutF: the about box: the program's and the core library's versions, the brand's picture
// and the copyright text of the language document, shown as HTML (the documents hold a small
// rich-text subset, converted here: paragraphs, plain text, no embedded objects).
#pragma once

#include "forms/dialog_form.h"
#include "skin/kv_image.h"

class QLabel;
class QTextBrowser;

namespace vkx::app {

class TAboutF : public TDialogForm {
  Q_OBJECT
public:
  explicit TAboutF(QWidget* parent = nullptr);

  void ApplySkin(skin::TKvSkinDataParser& parser);
  void ApplyLanguage(TLanguageSystem& language);

  // The text of a rich-text document as HTML: groups of destinations (font tables and the
  // like) and control words are dropped, paragraphs become line breaks, text is escaped.
  static QString RichTextToHtml(const QString& rtf);

  skin::TKvTransparentControl* KovalinPanel1 = nullptr;
  QLabel* VersionL = nullptr;
  QLabel* DLLVersionL = nullptr;
  // The band between the version lines and the credits: the middle of the skin's splash picture.
  skin::TKovalinImage* LogoI = nullptr;
  QTextBrowser* AboutRE = nullptr;
  skin::TKvBitmapButton* CloseB = nullptr;

protected:
  void showEvent(QShowEvent* event) override;
  bool KeyUp(int key) override;

private:
  QString close_key_;
};

} // namespace vkx::app
