// TGeneralCallEventsOptionsFr: the call events page (section general): recording, pop-ups on
// incoming calls, the URL opened on call events, the characters stripped from dialled numbers,
// transfer requests and the server's automatic answer.
#pragma once

#include "forms/options/options_base_frame.h"

#include <functional>

namespace vkx::app {

class TGeneralCallEventsOptionsFr : public TOptionsBaseFrame {
  Q_OBJECT
public:
  explicit TGeneralCallEventsOptionsFr(QWidget* parent = nullptr);

  int LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                  const TOptionsContext& context) override;
  void SaveOptions() override;
  void Relayout() override;
  void ApplySkin(skin::TKvSkinDataParser& parser) override;
  QString GetHelpKey() const override { return QStringLiteral("general_options_call_events_help"); }
  QString SkinSection() const override { return QStringLiteral("general_options"); }

  void BrowseBClick();
  // The folder dialog; answers the chosen folder or nothing. Tests replace it.
  std::function<QString(const QString& start)> ChooseFolder;

  skin::TKovalinCheckBox* RecordCallsCB = nullptr;
  QLineEdit* RecordPathE = nullptr;
  skin::TKvBitmapButton* BrowseB = nullptr;
  skin::TALComboBox* RecordMethodC = nullptr;
  skin::TKovalinCheckBox* AutomaticPopupOnIncomingCallCB = nullptr;
  skin::TKovalinCheckBox* PopupMenuOnIncomingCallCB = nullptr;
  skin::TALComboBox* OpenURLOnC = nullptr;
  QLineEdit* OpenURLE = nullptr;
  QLineEdit* StripDialCharsE = nullptr;
  skin::TALComboBox* OnTransferRequestC = nullptr;
  skin::TKovalinCheckBox* AcceptAutoAnswerCB = nullptr;
};

} // namespace vkx::app
