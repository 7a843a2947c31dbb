// TGeneralIntegrationOptionsFr: the integration page (section general): catching call links,
// the address-book integration that depends on it, and the dialling rules.
#pragma once

#include "forms/options/options_base_frame.h"

namespace vkx::app {

class TGeneralIntegrationOptionsFr : public TOptionsBaseFrame {
  Q_OBJECT
public:
  explicit TGeneralIntegrationOptionsFr(QWidget* parent = nullptr);

  int LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                  const TOptionsContext& context) override;
  void SaveOptions() override;
  void ApplyLanguage(TLanguageSystem& language) override;
  QString GetHelpKey() const override { return QStringLiteral("general_options_integration_help"); }
  QString SkinSection() const override { return QStringLiteral("general_options"); }

  void CatchProtocolRequestsCBClick();

  skin::TKovalinCheckBox* CatchProtocolRequestsCB = nullptr;
  skin::TKovalinCheckBox* IntegrateIntoOutlookCB = nullptr;
  skin::TKovalinCheckBox* UseWindowsDialingRulesCB = nullptr;
};

} // namespace vkx::app
