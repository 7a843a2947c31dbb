// THistoryF: the call history window: the recorded events newest first, call back the selected
// event's number, clear the history (the list at once, then the file that was written), close.
// Enter calls back while calling back is possible; Escape closes.
#pragma once

#include "forms/dialog_form.h"
#include "history_file.h"

#include <cstddef>
#include <functional>

class QGroupBox;
class QTreeWidget;
class QTreeWidgetItem;

namespace vkx::app {

class THistoryF : public TDialogForm {
  Q_OBJECT
public:
  explicit THistoryF(QWidget* parent = nullptr);

  // The store whose entries the window shows and clears; rebuilds the list.
  void SetStore(THistoryStore* store);
  void DisplayHistory();
  // One entry as the top row.
  void DisplayEntry(const THistoryEntry& entry);
  void ApplySkin(skin::TKvSkinDataParser& parser);
  void ApplyLanguage(TLanguageSystem& language);

  // Calls a number with the named account (empty: none).
  std::function<void(const QString& number, const QString& account)> OnDial;
  // Whether dialling is switched on (unset: on).
  std::function<bool()> DialAllowed;

  QGroupBox* HistoryGB = nullptr;
  QTreeWidget* HistoryLV = nullptr;
  skin::TKvTransparentControl* BodyP = nullptr;
  skin::TKvTransparentControl* BottomP = nullptr;
  skin::TKvBitmapButton* DialB = nullptr;
  skin::TKvBitmapButton* ClearB = nullptr;
  skin::TKvBitmapButton* CloseB = nullptr;

  void HistoryLVClick();
  void DialBClick();
  void ClearBClick();

protected:
  bool KeyUp(int key) override;

private:
  QString DurationText(const THistoryEntry& entry) const;
  QTreeWidgetItem* MakeRow(const THistoryEntry& entry, std::size_t index) const;
  void FitDateColumn(const QString& text);
  const THistoryEntry* SelectedEntry() const;

  THistoryStore* store_ = nullptr;
  TLanguageSystem* language_ = nullptr;
  qint64 selected_ = -1; // the selected entry's lasting number (see the rows)
  QString dial_key_, clear_key_, close_key_;
};

} // namespace vkx::app
