// TQuickDialF: the narrow list of the address-book entries marked for quick dial, attached
// beside the main window or free to be dragged anywhere. A double click dials the entry with
// its account (none when that account is gone). Entries are kept by id, never by pointer.
#pragma once

#include "forms/dialog_form.h"

#include <QLabel>
#include <functional>

namespace vkx::skin {
class TKovalinListView;
} // namespace vkx::skin

namespace vkx::app {

class TGlobalPhoneVariables;

class TQuickDialF : public TDialogForm {
  Q_OBJECT
public:
  explicit TQuickDialF(QWidget* parent = nullptr);

  // Takes the skin; its picture, panel and buttons are put on when the window first shows (the
  // list itself is there from the start).
  void ApplySkin(skin::TKvSkinDataParser& parser);
  void ApplyLanguage(TLanguageSystem& language);
  void UpdateAttachState();
  void AttachDetachBClick();
  // Rebuilds the list from the entries marked for quick dial.
  void FillQuickDialList(TGlobalPhoneVariables& globals);
  void QuickDialLVDblClick();

  bool Attached = true;
  // Dials a number with an account name (the main window's DialNumber).
  std::function<void(const QString& number, const QString& account)> OnDial;
  // The main window re-arranges its attached windows.
  std::function<void()> OnAttached;
  std::function<void(QKeyEvent*)> OnKeyRelease;

  skin::TKovalinListView* QuickDialLV = nullptr;
  QWidget* SkinQuickDialP = nullptr;
  QLabel* SkinQuickDialTitleL = nullptr;
  skin::TKvBitmapButton* SkinAttachDetachB = nullptr;

protected:
  void keyReleaseEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

private:
  void BuildFace(skin::TKvSkinDataParser& parser);
  TGlobalPhoneVariables* globals_ = nullptr;
  const QImage* background_ = nullptr;
  const QImage* background_alternate_ = nullptr;
};

} // namespace vkx::app
