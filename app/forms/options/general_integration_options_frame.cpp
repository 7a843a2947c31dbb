#include "forms/options/general_integration_options_frame.h"

#include "app_globals.h"
#include "language_system.h"
#include "skin/kv_check_box.h"
#include "skin/kv_group_box.h"

namespace vkx::app {

namespace {
// Linux has no Outlook add-in to register: that box shows unticked and cannot be changed, while
// the stored value stays as it is for a settings file shared with other systems. The dialling
// rules box is an ordinary one: its flag decides how "+" numbers are cleaned before dialling.
constexpr bool kOutlookAddIn = false;
} // namespace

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
  const QString unavailable = language.GetText("general_options_not_on_linux");
  if (!kOutlookAddIn) {
    IntegrateIntoOutlookCB->setToolTip(unavailable);
  }
}

int TGeneralIntegrationOptionsFr::LoadOptions(TGlobalPhoneVariables& globals,
                                              std::uint8_t callActivity,
                                              const TOptionsContext& context) {
  TOptionsBaseFrame::LoadOptions(globals, callActivity, context);
  CatchProtocolRequestsCB->SetChecked(globals.CatchProtocolRequests);
  const bool outlook = kOutlookAddIn && CatchProtocolRequestsCB->GetChecked();
  IntegrateIntoOutlookCB->SetChecked(outlook && globals.IntegrateIntoOutlook);
  IntegrateIntoOutlookCB->setEnabled(outlook);
  UseWindowsDialingRulesCB->SetChecked(globals.UseWindowsDialingRules);
  Modified = false;
  return 0;
}

void TGeneralIntegrationOptionsFr::CatchProtocolRequestsCBClick() {
  Modified = true;
  if (CatchProtocolRequestsCB->GetChecked()) {
    IntegrateIntoOutlookCB->setEnabled(kOutlookAddIn);
  } else {
    IntegrateIntoOutlookCB->SetChecked(false);
    IntegrateIntoOutlookCB->setEnabled(false);
  }
  IntegrateIntoOutlookCB->update();
}

void TGeneralIntegrationOptionsFr::SaveOptions() {
  TGlobalPhoneVariables& g = *Globals;
  g.CatchProtocolRequests = CatchProtocolRequestsCB->GetChecked();
  // Without call links there is no Outlook integration (the file reads it so as well); a box
  // that cannot be changed here leaves its stored value alone.
  if (kOutlookAddIn || !g.CatchProtocolRequests) {
    g.IntegrateIntoOutlook = IntegrateIntoOutlookCB->GetChecked();
  }
  g.UseWindowsDialingRules = UseWindowsDialingRulesCB->GetChecked();
  TOptionsBaseFrame::SaveOptions();
}

} // namespace vkx::app
