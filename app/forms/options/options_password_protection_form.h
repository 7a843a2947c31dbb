// TOptionsPasswordProtectionF: the prompt that guards the options dialog when an options
// password is set. OK is enabled only while something is typed; the typed text is cleared at
// every opening, so a password typed once is never offered to the next person at the screen.
#pragma once

#include "forms/dialog_form.h"

#include <QLabel>
#include <QLineEdit>

namespace vkx::app {

class TOptionsPasswordProtectionF : public TDialogForm {
  Q_OBJECT
public:
  explicit TOptionsPasswordProtectionF(QWidget* parent = nullptr);

  // Shows the prompt, holding (selected) the text of the last try when that was wrong; true only
  // after OK with exactly the stored password (case included).
  bool Verify(const QString& storedPassword);
  // The modal run alone: mrOk or mrCancel; the text is then in PasswordE.
  int ShowPrompt();
  void ApplySkin(skin::TKvSkinDataParser& parser);
  void ApplyLanguage(TLanguageSystem& language);

  skin::TKvTransparentControl* KovalinPanel1 = nullptr;
  skin::TKvTransparentControl* KovalinPanel2 = nullptr;
  QLabel* Label1 = nullptr;
  QLineEdit* PasswordE = nullptr;
  skin::TKvBitmapButton* OkB = nullptr;
  skin::TKvBitmapButton* CancelB = nullptr;

protected:
  bool KeyUp(int key) override;

private:
  void UpdateOk();
  // Widens the prompt where its title would not fit before the close button (long titles of
  // some languages) and lays the controls out across the width.
  void FitToCaption();
  void Layout(int clientWidth);
  QString ok_key_, cancel_key_;
  // The width the design (or the skin) gives the prompt; a long title widens it.
  int base_width_ = 300;
};

} // namespace vkx::app
