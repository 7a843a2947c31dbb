// TDTMFF: the key pad window the main window shows beside itself: sixteen DTMF keys that send
// on the selected line's call (or add to the number being dialled), the quick-dial list, the
// agent reasons, a collapse button and a button that shows the additional strip.
#pragma once

#include "forms/dialog_form.h"

#include <functional>

class QLabel;
class QListWidget;

namespace vkx::app {

class TDTMFF : public TDialogForm {
  Q_OBJECT
public:
  explicit TDTMFF(QWidget* parent = nullptr);

  // Takes the skin; the keys, lists and buttons are made when the pad first shows (until then
  // KeyButton, the lists and the buttons are null).
  void ApplySkin(skin::TKvSkinDataParser& parser);
  void ApplyLanguage(TLanguageSystem& language);
  // Shows the key of that code pressed for a moment (codes 16 and above are ignored).
  void ShowKeyPressed(int key);
  skin::TKvBitmapButton* KeyButton(int key) const;

  // The main window's handlers.
  std::function<void(int key)> OnKey;
  std::function<void(int row)> OnQuickDial;
  std::function<void(int row)> OnReason;
  std::function<void()> OnHide;
  std::function<void()> OnShowAdditional;
  std::function<void(QKeyEvent*)> OnKeyRelease;

  QListWidget* AddressbookLB = nullptr;
  QListWidget* ReasonsLB = nullptr;
  skin::TKvBitmapButton* HideB = nullptr;
  skin::TKvBitmapButton* ShowAdditionalB = nullptr;

protected:
  void keyReleaseEvent(QKeyEvent* event) override;

private:
  void BuildFace(skin::TKvSkinDataParser& parser);
  // Names an empty list (quick dial, reasons) in grey over it; gone while it holds items.
  void AddTitle(QListWidget* list);
  skin::TKvBitmapButton* keys_[16] = {};
  QLabel* quick_dial_title_ = nullptr;
  QLabel* reasons_title_ = nullptr;
};

} // namespace vkx::app
