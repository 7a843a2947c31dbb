// TAddressBookF: the address book window: the entries in a sortable list, dial the selected
// one, add, edit and delete entries (each change saved at once), import entries from a
// comma-separated file (appended, or replacing the list when the user says so) and export them.
#pragma once

#include "forms/dialog_form.h"

#include <functional>
#include <memory>

class QGroupBox;
class QTreeWidget;

namespace vkx::app {

class TAccount;
class TAddress;
class TAddressBookEditF;
class TGlobalPhoneVariables;

class TAddressBookF : public TDialogForm {
  Q_OBJECT
public:
  explicit TAddressBookF(QWidget* parent = nullptr);
  ~TAddressBookF() override;

  void Init(TGlobalPhoneVariables& globals);
  // Rebuilds the list from the globals' address list.
  void DisplayAddressBook();
  void ImportCsv();
  void ExportCsv();
  void FillAccountList();
  void ApplySkin(skin::TKvSkinDataParser& parser);
  void ApplyLanguage(TLanguageSystem& language);

  // Saves the address list (false when it could not be written anywhere).
  std::function<bool()> SaveList;
  // The address list changed (quick-dial lists follow it).
  std::function<void()> OnListChanged;
  // Dials a number with an account (null: none) and brings the main window up.
  std::function<void(const QString& number, TAccount* account)> OnDial;
  // Whether dialling is switched on (unset: on).
  std::function<bool()> DialAllowed;
  std::function<int(const QString& caption, const QString& text, int style)> MessageBox;
  // File choosers (empty: none chosen).
  std::function<QString(const QString& title, const QString& filter)> AskOpenFile;
  std::function<QString(const QString& title, const QString& filter)> AskSaveFile;

  TAddressBookEditF* Editor() const { return editor_.get(); }
  // The entry of the selected row, null when none (or when it left the list).
  TAddress* SelectedEntry() const;

  skin::TKvTransparentControl* BodyP = nullptr;
  skin::TKvTransparentControl* BottomP = nullptr;
  QGroupBox* AddressBookGB = nullptr;
  QTreeWidget* AddressBookLV = nullptr;
  skin::TKvBitmapButton *AddB = nullptr, *EditB = nullptr, *DeleteB = nullptr, *DialB = nullptr,
                        *ImportB = nullptr, *ExportB = nullptr, *CloseB = nullptr;

  void AddressBookLVClick();
  void DialBClick();
  void AddBClick();
  void EditBClick();
  void DeleteBClick();

protected:
  bool KeyUp(int key) override;
  void showEvent(QShowEvent* event) override;

private:
  TAddressBookEditF& EnsureEditor();
  void SaveAndRefresh();
  QString Text(const char* key) const;
  // Widens each column to show its heading whole (at least its least width).
  void FitColumns();

  TGlobalPhoneVariables* globals_ = nullptr;
  TLanguageSystem* language_ = nullptr;
  skin::TKvSkinDataParser* parser_ = nullptr;
  std::unique_ptr<TAddressBookEditF> editor_;
  QString keys_[7];
  // Whether the widths were fitted to the headings of the current language.
  bool columns_fitted_ = false;
};

} // namespace vkx::app
