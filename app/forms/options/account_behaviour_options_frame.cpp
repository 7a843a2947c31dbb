#include "forms/options/account_behaviour_options_frame.h"

#include "account_system.h"
#include "skin/al_combo_box.h"
#include "skin/kv_check_box.h"
#include "skin/kv_group_box.h"

#include <QLineEdit>

namespace vkx::app {

TAccountBehaviourOptionsFr::TAccountBehaviourOptionsFr() {
  setObjectName(QStringLiteral("AccountBehaviourOptionsFr"));
  auto* n = NormalOptionsGB;
  const TChange m = TChange::Modified;
  // The language documents name this group by its category.
  CaptionKey(n, "treeview_options_category_account_behaviour");
  RegisterOnStartupCB =
      AddCheck(n, "RegisterOnStartupCB", "account_options_register_on_startup", m);
  DoNotPlayRingBackTonesCB = AddCheck(n, "DoNotPlayRingBackTonesCB", "account_options_ringback", m);
  UseAssocPhoneCB = AddCheck(n, "UseAssocPhoneCB", "account_options_use_associated_phone", m);
  AssocExtensionE =
      AddEdit(n, "AssocExtensionE", "Label1", "account_options_associated_extension", 50, m);
  OverlapDialingCB = AddCheck(n, "OverlapDialingCB", "account_options_use_overlap_dialing", m);
  DNDStyleC = AddCombo(n, "DNDStyleC", "Label2", "account_options_dndstyle",
                       {"account_options_dndstyle_normal", "account_options_dndstyle_extension",
                        "account_options_dndstyle_disabled"},
                       m);
  DNDEnableExtensionE =
      AddEdit(n, "DNDEnableExtensionE", "Label3", "account_options_dnd_enable_extension", 50, m);
  DNDDisableExtensionE =
      AddEdit(n, "DNDDisableExtensionE", "Label4", "account_options_dnd_disable_extension", 50, m);
}

int TAccountBehaviourOptionsFr::LoadOptions(TGlobalPhoneVariables& globals,
                                            std::uint8_t callActivity,
                                            const TOptionsContext& context) {
  TOptionsBaseFrame::LoadOptions(globals, callActivity, context);
  account_ = context.Account;
  if (account_) {
    const TAccount& a = *account_;
    RegisterOnStartupCB->SetChecked(a.RegisterOnStartup);
    DoNotPlayRingBackTonesCB->SetChecked(a.DoNotPlayRingbackTones);
    UseAssocPhoneCB->SetChecked(a.UseAssociatedPhone);
    AssocExtensionE->setText(a.AssociatedExtension);
    OverlapDialingCB->SetChecked(a.UseOverlapDialing);
    SelectIndex(DNDStyleC, a.DndStyle, 0);
    DNDEnableExtensionE->setText(a.DndEnableExtension);
    DNDDisableExtensionE->setText(a.DndDisableExtension);
  }
  ClearFlags();
  return 0;
}

void TAccountBehaviourOptionsFr::SaveOptions() {
  if (account_) {
    TAccount& a = *account_;
    a.RegisterOnStartup = RegisterOnStartupCB->Checked();
    a.DoNotPlayRingbackTones = DoNotPlayRingBackTonesCB->Checked();
    a.UseAssociatedPhone = UseAssocPhoneCB->Checked();
    a.AssociatedExtension = AssocExtensionE->text();
    a.UseOverlapDialing = OverlapDialingCB->Checked();
    a.DndStyle = SelectedValue(DNDStyleC, a.DndStyle);
    a.DndEnableExtension = DNDEnableExtensionE->text();
    a.DndDisableExtension = DNDDisableExtensionE->text();
  }
  TOptionsBaseFrame::SaveOptions();
}

} // namespace vkx::app
