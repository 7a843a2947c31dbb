#include "forms/options/general_call_events_options_frame.h"

#include "app_globals.h"
#include "forms/options/option_page_buttons.h"
#include "skin/al_combo_box.h"
#include "skin/kv_bitmap_button.h"
#include "skin/kv_check_box.h"
#include "skin/kv_group_box.h"

#include <QFileDialog>
#include <QLineEdit>

namespace vkx::app {

TGeneralCallEventsOptionsFr::TGeneralCallEventsOptionsFr(QWidget* parent)
    : TOptionsBaseFrame(parent) {
  setObjectName(QStringLiteral("GeneralCallEventsOptionsFr"));
  CaptionKey(NormalOptionsGB, "general_call_events_options_caption");
  RecordCallsCB =
      AddCheck(NormalOptionsGB, "RecordCallsCB", "general_options_record_calls", TChange::Modified);
  RecordPathE = AddEdit(NormalOptionsGB, "RecordPathE", "Label1", "general_options_record_path",
                        32767, TChange::Modified, 190);
  BrowseB = new skin::TKvBitmapButton(NormalOptionsGB); // faces: ApplySkin
  // A picture without caption or hint: what assistive technology reads.
  BrowseB->setAccessibleName(QStringLiteral("Browse"));
  BrowseB->setObjectName(QStringLiteral("BrowseB"));
  BrowseB->resize(21, 25);
  BrowseB->move(RecordPathE->x() + RecordPathE->width() + 6, RecordPathE->y());
  BrowseB->OnClick = [this] { BrowseBClick(); };
  RecordMethodC =
      AddCombo(NormalOptionsGB, "RecordMethodC", "Label6", "general_options_record_method",
               {"general_options_record_method_mixed", "general_options_record_method_local",
                "general_options_record_method_remote"},
               TChange::Modified);
  AutomaticPopupOnIncomingCallCB = AddCheck(NormalOptionsGB, "AutomaticPopupOnIncomingCallCB",
                                            "general_options_auto_popup", TChange::Modified);
  PopupMenuOnIncomingCallCB = AddCheck(NormalOptionsGB, "PopupMenuOnIncomingCallCB",
                                       "general_options_popup_menu", TChange::Modified);
  OpenURLOnC = AddCombo(
      NormalOptionsGB, "OpenURLOnC", "Label4", "general_options_open_url_on",
      {"general_options_open_url_on_never", "general_options_open_url_on_call_answer",
       "general_options_open_url_on_call", "general_options_open_url_on_incoming_call_answer",
       "general_options_open_url_on_incoming_call",
       "general_options_open_url_on_outgoing_call_answer",
       "general_options_open_url_on_outgoing_call"},
      TChange::Modified);
  OpenURLE = AddEdit(NormalOptionsGB, "OpenURLE", "Label2", "general_options_open_url", 32767,
                     TChange::Modified);
  StripDialCharsE = AddEdit(NormalOptionsGB, "StripDialCharsE", "Label3",
                            "general_options_strip_dial_chars", 32767, TChange::Modified);
  OnTransferRequestC = AddCombo(
      NormalOptionsGB, "OnTransferRequestC", "Label5", "general_options_on_transfer_request",
      {"general_options_on_transfer_request_accept", "general_options_on_transfer_request_reject",
       "general_options_on_transfer_request_ask"},
      TChange::Modified);
  AcceptAutoAnswerCB = AddCheck(NormalOptionsGB, "AcceptAutoAnswerCB",
                                "general_options_accept_auto_answer", TChange::Modified);
  ChooseFolder = [this](const QString& start) {
    return QFileDialog::getExistingDirectory(this, QString(), start);
  };
}

int TGeneralCallEventsOptionsFr::LoadOptions(TGlobalPhoneVariables& globals,
                                             std::uint8_t callActivity,
                                             const TOptionsContext& context) {
  TOptionsBaseFrame::LoadOptions(globals, callActivity, context);
  RecordCallsCB->SetChecked(globals.RecordCalls);
  RecordPathE->setText(globals.RecordPath);
  SelectIndex(RecordMethodC, globals.RecordMethod, 0);
  AutomaticPopupOnIncomingCallCB->SetChecked(globals.AutomaticPopupOnIncomingCall);
  PopupMenuOnIncomingCallCB->SetChecked(globals.PopupMenuOnIncomingCall);
  SelectIndex(OpenURLOnC, globals.OpenUrlOnStyle, 0);
  OpenURLE->setText(globals.OpenUrl);
  StripDialCharsE->setText(globals.StripDialChars);
  SelectIndex(OnTransferRequestC, globals.OnTransferRequestStyle, 0);
  AcceptAutoAnswerCB->SetChecked(globals.AcceptServerAutoAnswer);
  Modified = false;
  return 0;
}

void TGeneralCallEventsOptionsFr::SaveOptions() {
  TGlobalPhoneVariables& g = *Globals;
  g.RecordCalls = RecordCallsCB->GetChecked();
  g.RecordPath = RecordPathE->text();
  g.RecordMethod = std::max(0, RecordMethodC->currentIndex());
  g.AutomaticPopupOnIncomingCall = AutomaticPopupOnIncomingCallCB->GetChecked();
  g.PopupMenuOnIncomingCall = PopupMenuOnIncomingCallCB->GetChecked();
  g.OpenUrlOnStyle = static_cast<std::uint8_t>(std::max(0, OpenURLOnC->currentIndex()));
  g.OpenUrl = OpenURLE->text();
  g.StripDialChars = StripDialCharsE->text().trimmed();
  const int transfer = OnTransferRequestC->currentIndex();
  g.OnTransferRequestStyle = static_cast<std::uint8_t>(transfer < 0 ? 2 : transfer);
  g.AcceptServerAutoAnswer = AcceptAutoAnswerCB->GetChecked();
  TOptionsBaseFrame::SaveOptions();
}

void TGeneralCallEventsOptionsFr::ApplySkin(skin::TKvSkinDataParser& parser) {
  TOptionsBaseFrame::ApplySkin(parser);
  ApplyPictureButton(parser, BrowseB, "btn_browse");
}

void TGeneralCallEventsOptionsFr::Relayout() {
  TOptionsBaseFrame::Relayout();
  BrowseB->UpdateShape();
}

void TGeneralCallEventsOptionsFr::BrowseBClick() {
  const QString folder = ChooseFolder ? ChooseFolder(RecordPathE->text()) : QString();
  if (!folder.isEmpty()) {
    RecordPathE->setText(folder);
  }
}

} // namespace vkx::app
