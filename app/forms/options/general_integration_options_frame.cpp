#include "forms/options/general_integration_options_frame.h"

#include "app_globals.h"
#include "language_system.h"
#include "skin/kv_check_box.h"
#include "skin/kv_group_box.h"

namespace vkx::app {

TGeneralIntegrationOptionsFr::TGeneralIntegrationOptionsFr(QWidget* parent)
    : TOptionsBaseFrame(parent) {
  setObjectName(QStringLiteral("GeneralIntegrationOptionsFr"));
  CaptionKey(NormalOptionsGB, "general_integration_options_caption");
  CatchProtocolRequestsCB = AddCheck(NormalOptionsGB, "CatchProtocolRequestsCB",
                                     "general_options_protocol", TChange::Modified);
  CatchProtocolRequestsCB->OnClick = [this] { CatchProtocolRequestsCBClick(); };
  // Its caption carries the brand, so the language routine below sets it.
  IntegrateIntoOutlookCB =
      AddCheck(NormalOptionsGB, "IntegrateIntoOutlookCB", nullptr, TChange::Modified);
  UseWindowsDialingRulesCB = AddCheck(NormalOptionsGB, "UseWindowsDialingRulesCB",
                                      "general_options_windows_dialing_rules", TChange::Modified);
}

void TGeneralIntegrationOptionsFr::ApplyLanguage(TLanguageSystem& language) {
  TOptionsBaseFrame::ApplyLanguage(language);
  QString caption = language.GetText("general_options_outlook");
  ReplaceTextParam(1, QStringLiteral("Mervak"), caption);
  IntegrateIntoOutlookCB->SetCaption(caption);
}

int TGeneralIntegrationOptionsFr::LoadOptions(TGlobalPhoneVariables& globals,
                                              std::uint8_t callActivity,
                                              const TOptionsContext& context) {
  TOptionsBaseFrame::LoadOptions(globals, callActivity, context);
  CatchProtocolRequestsCB->SetChecked(globals.CatchProtocolRequests);
  if (CatchProtocolRequestsCB->GetChecked()) {
    IntegrateIntoOutlookCB->SetChecked(globals.IntegrateIntoOutlook);
    IntegrateIntoOutlookCB->setEnabled(true);
  } else {
    IntegrateIntoOutlookCB->SetChecked(false);
    IntegrateIntoOutlookCB->setEnabled(false);
  }
  UseWindowsDialingRulesCB->SetChecked(globals.UseWindowsDialingRules);
  Modified = false;
  return 0;
}

void TGeneralIntegrationOptionsFr::CatchProtocolRequestsCBClick() {
  Modified = true;
  if (CatchProtocolRequestsCB->GetChecked()) {
    IntegrateIntoOutlookCB->setEnabled(true);
  } else {
    IntegrateIntoOutlookCB->SetChecked(false);
    IntegrateIntoOutlookCB->setEnabled(false);
  }
  IntegrateIntoOutlookCB->update();
}

void TGeneralIntegrationOptionsFr::SaveOptions() {
  TGlobalPhoneVariables& g = *Globals;
  g.CatchProtocolRequests = CatchProtocolRequestsCB->GetChecked();
  g.IntegrateIntoOutlook = IntegrateIntoOutlookCB->GetChecked();
  g.UseWindowsDialingRules = UseWindowsDialingRulesCB->GetChecked();
  TOptionsBaseFrame::SaveOptions();
}

} // namespace vkx::app
