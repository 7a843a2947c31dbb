#include "forms/options/fax_options_frame.h"

#include "app_globals.h"
#include "forms/options/option_page_buttons.h"
#include "skin/kv_bitmap_button.h"
#include "skin/kv_check_box.h"
#include "skin/kv_group_box.h"

#include <QFileDialog>
#include <QLineEdit>

namespace vkx::app {

TFaxOptionsFr::TFaxOptionsFr(QWidget* parent) : TOptionsBaseFrame(parent) {
  setObjectName(QStringLiteral("FaxOptionsFr"));
  CaptionKey(NormalOptionsGB, "fax_options_caption");
  EnableFaxCB = AddCheck(NormalOptionsGB, "EnableFaxCB", "fax_options_enabled", TChange::Modified);
  EnableFaxCB->OnClick = [this] { EnableFaxCBClick(); };
  DestinationFolderE = AddEdit(NormalOptionsGB, "DestinationFolderE", "DestinationFolderL",
                               "fax_options_destination_folder", 32767, TChange::Modified, 190);
  BrowseB = new skin::TKvBitmapButton(NormalOptionsGB); // faces: ApplySkin
  // A picture without caption or hint: what assistive technology reads.
  BrowseB->setAccessibleName(QStringLiteral("Browse"));
  BrowseB->setObjectName(QStringLiteral("BrowseB"));
  BrowseB->resize(21, 25);
  BrowseB->move(DestinationFolderE->x() + DestinationFolderE->width() + 6, DestinationFolderE->y());
  BrowseB->OnClick = [this] { BrowseBClick(); };
  // The command is split like a command line and started directly: the received file's name
  // fills "$(FAX_FILENAME)" as one argument, and no shell reads it.
  CustomCommandE = AddEdit(NormalOptionsGB, "CustomCommandE", "CustomCommandL",
                           "fax_options_custom_command", 32767, TChange::Modified);
  AutomaticallyDisplayCB = AddCheck(NormalOptionsGB, "AutomaticallyDisplayCB",
                                    "fax_options_auto_display", TChange::Modified);
  AutomaticallyPrintCB = AddCheck(NormalOptionsGB, "AutomaticallyPrintCB", "fax_options_auto_print",
                                  TChange::Modified);
  AutomaticallyPrintCB->setVisible(false);
  ChooseFolder = [this](const QString& start) {
    return QFileDialog::getExistingDirectory(this, QString(), start);
  };
}

void TFaxOptionsFr::EnableControls(bool enabled) {
  DestinationFolderE->setEnabled(enabled);
  CustomCommandE->setEnabled(enabled);
  AutomaticallyDisplayCB->setEnabled(enabled);
  AutomaticallyPrintCB->setEnabled(enabled);
  BrowseB->setEnabled(enabled);
  AutomaticallyDisplayCB->update();
  AutomaticallyPrintCB->update();
}

int TFaxOptionsFr::LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                               const TOptionsContext& context) {
  TOptionsBaseFrame::LoadOptions(globals, callActivity, context);
  EnableFaxCB->SetChecked(globals.FaxEnabled);
  DestinationFolderE->setText(globals.FaxDestinationFolder);
  CustomCommandE->setText(globals.FaxCustomCommand);
  AutomaticallyDisplayCB->SetChecked(globals.FaxAutomaticDisplay);
  AutomaticallyPrintCB->SetChecked(globals.FaxAutomaticPrint);
  EnableControls(globals.FaxEnabled);
  Modified = false;
  return 0;
}

void TFaxOptionsFr::EnableFaxCBClick() {
  EnableControls(EnableFaxCB->GetChecked());
  Modified = true;
}

void TFaxOptionsFr::BrowseBClick() {
  const QString folder = ChooseFolder ? ChooseFolder(DestinationFolderE->text()) : QString();
  if (!folder.isEmpty()) {
    DestinationFolderE->setText(folder);
  }
}

void TFaxOptionsFr::SaveOptions() {
  TGlobalPhoneVariables& g = *Globals;
  g.FaxEnabled = EnableFaxCB->GetChecked();
  g.FaxDestinationFolder = DestinationFolderE->text();
  g.FaxCustomCommand = CustomCommandE->text();
  g.FaxAutomaticDisplay = AutomaticallyDisplayCB->GetChecked();
  g.FaxAutomaticPrint = AutomaticallyPrintCB->GetChecked();
  TOptionsBaseFrame::SaveOptions();
}

void TFaxOptionsFr::ApplySkin(skin::TKvSkinDataParser& parser) {
  TOptionsBaseFrame::ApplySkin(parser);
  ApplyPictureButton(parser, BrowseB, "btn_browse");
}

void TFaxOptionsFr::Relayout() {
  TOptionsBaseFrame::Relayout();
  BrowseB->UpdateShape();
  AutomaticallyPrintCB->setVisible(false);
}

} // namespace vkx::app
