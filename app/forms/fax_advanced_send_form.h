// TFaxAdvancedSendF: the fax sending dialog. It lists the faxes the print-to-fax printer left in
// the fax folder (newest first, title and page count read by the core) or takes any TIFF file
// the user picks, takes a recipient (an address-book entry or a typed number) and starts a fax
// call on the first free line. Send (and Enter) work only while a fax and a recipient are
// chosen; a fax call the core refuses is reported and the dialog stays open.
#pragma once

#include "forms/dialog_form.h"

#include <QDateTime>
#include <QHash>
#include <functional>

class QGroupBox;
class QLabel;
class QTreeWidget;
class QTreeWidgetItem;

namespace vkx::skin {
class TALComboBox;
}

namespace vkx::app {

class TGlobalPhoneVariables;
class TPhoneLines;

// One prepared fax: its file, the document name and page count the core read from it, and its
// last-write time (for sorting only).
struct TFaxDocument {
  QString Path;
  QString Title;
  int Pages = 0;
  QDateTime FileTime;
  // Reads the title and pages through the core; false with "Error reading file : <path>".
  bool Read(QString* error);
  // What the dialog calls the fax: its title, or its file name when the file carries none (a
  // TIFF put into the folder by hand).
  QString ShownName() const;
};

class TFaxAdvancedSendF : public TDialogForm {
  Q_OBJECT
public:
  explicit TFaxAdvancedSendF(QWidget* parent = nullptr);

  // Shows the dialog modally with `faxPath` selected when it is among the prepared faxes.
  int ShowFaxSend(const QString& faxPath, TGlobalPhoneVariables& globals, TPhoneLines& lines);
  // Rebuilds the list of prepared faxes, keeping the selected one (else `faxPath`) selected.
  void RefreshAvailableFaxes(const QString& faxPath);
  void ApplySkin(skin::TKvSkinDataParser& parser);
  void ApplyLanguage(TLanguageSystem& language);

  // The message box (style 0 OK, 1 Yes/No; answers the modal result).
  std::function<int(const QString& caption, const QString& text, int style)> MessageBox;
  // Asks for a TIFF file to send (empty: none chosen).
  std::function<QString(const QString& title, const QString& filter)> AskOpenFile;

  // The fax that Send would send (browsed file or selected document), empty when none.
  QString ChosenFax() const;
  const TFaxDocument* SelectedDocument() const;

  skin::TKvTransparentControl* KovalinPanel1 = nullptr;
  skin::TKvTransparentControl* Panel1 = nullptr;
  QGroupBox* AvailableFaxesGB = nullptr;
  QTreeWidget* AvailableFaxesLV = nullptr;
  skin::TKvBitmapButton* DeleteB = nullptr;
  skin::TKvBitmapButton* BrowseB = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* FaxNameL = nullptr;
  QLabel* Label2 = nullptr;
  skin::TALComboBox* AddressbookC = nullptr;
  skin::TKvBitmapButton* SendB = nullptr;
  skin::TKvBitmapButton* CancelB = nullptr;

  void UpdateControls();
  void AvailableFaxesLVClick();
  void BrowseBClick();
  void SendBClick();
  void DeleteBClick();

protected:
  bool KeyUp(int key) override;
  void showEvent(QShowEvent* event) override;

private:
  QString Text(const char* key) const;

  TGlobalPhoneVariables* globals_ = nullptr;
  TPhoneLines* lines_ = nullptr;
  TLanguageSystem* language_ = nullptr;
  std::vector<TFaxDocument> documents_; // indexed by the items' data
  // What the core read from each fax file listed before, by path, with the file's last-write
  // time and size then: a folder that changes reads only the files that are new or rewritten,
  // and an unreadable file is logged once, not at every change.
  struct ReadFax {
    QDateTime LastWrite;
    qint64 Size = 0;
    bool Readable = false;
    TFaxDocument Document;
  };
  QHash<QString, ReadFax> read_;
  bool browsed_ = false;
  QString browsed_path_;
  QString select_on_show_;
  QString send_key_, cancel_key_, browse_key_, delete_key_;
};

} // namespace vkx::app
