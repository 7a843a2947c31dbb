// TQuickDialF: the narrow list of the address-book entries marked for quick dial, attached
// beside the main window or free to be dragged anywhere. A double click dials the entry with
// its account (none when that account is gone). Entries are kept by id, never by pointer.
// The list itself is made when the window is first built (on its first show): until then the
// rows it is given and its caption are kept and go into it then.
#pragma once

#include "forms/dialog_form.h"

#include <QLabel>
#include <functional>
#include <vector>

namespace vkx::skin {
class TKovalinListView;
} // namespace vkx::skin

namespace vkx::app {

class TGlobalPhoneVariables;

class TQuickDialF : public TDialogForm {
  Q_OBJECT
public:
  explicit TQuickDialF(QWidget* parent = nullptr);

  // Takes the skin; its picture, panel, buttons and the list are put on when the window first
  // shows.
  void ApplySkin(skin::TKvSkinDataParser& parser);
  void ApplyLanguage(TLanguageSystem& language);
  void UpdateAttachState();
  void AttachDetachBClick();
  // Rebuilds the list from the entries marked for quick dial (kept for the list until it is
  // made).
  void FillQuickDialList(TGlobalPhoneVariables& globals);
  void QuickDialLVDblClick();

  bool Attached = true;
  // Dials a number with an account name (the main window's DialNumber).
  std::function<void(const QString& number, const QString& account)> OnDial;
  // The main window re-arranges its attached windows.
  std::function<void()> OnAttached;
  std::function<void(QKeyEvent*)> OnKeyRelease;

  // Null until the window is first built.
  skin::TKovalinListView* QuickDialLV = nullptr;
  QWidget* SkinQuickDialP = nullptr;
  QLabel* SkinQuickDialTitleL = nullptr;
  skin::TKvBitmapButton* SkinAttachDetachB = nullptr;

protected:
  void keyReleaseEvent(QKeyEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

private:
  struct TRow {
    QString Caption;
    int EntryId = 0;
  };
  void BuildFace(skin::TKvSkinDataParser& parser);
  void MakeList();
  // Puts the kept rows into the list, sorted, and lets them go.
  void ShowRows();
  // The rows of the last fill not yet in the list (the list is not made yet): a list made empty
  // needs none of an empty fill.
  std::vector<TRow> rows_;
  QString caption_ = QStringLiteral("Quick dial");
  TGlobalPhoneVariables* globals_ = nullptr;
  const QImage* background_ = nullptr;
  const QImage* background_alternate_ = nullptr;
};

} // namespace vkx::app
