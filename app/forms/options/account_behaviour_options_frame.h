// TAccountBehaviourOptionsFr: how one account behaves (the "Extras" of an account):
// registration at start, ring-back tones, the associated phone, overlap dialling and the
// do-not-disturb style with its two service codes.
#pragma once

#include "forms/options/options_base_frame.h"

namespace vkx::app {

class TAccountBehaviourOptionsFr : public TOptionsBaseFrame {
  Q_OBJECT
public:
  TAccountBehaviourOptionsFr();
  int LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                  const TOptionsContext& context) override;
  void SaveOptions() override;
  QString SkinSection() const override { return QStringLiteral("account_behaviour_options"); }

  skin::TKovalinCheckBox* RegisterOnStartupCB = nullptr;
  skin::TKovalinCheckBox* DoNotPlayRingBackTonesCB = nullptr;
  skin::TKovalinCheckBox* UseAssocPhoneCB = nullptr;
  QLineEdit* AssocExtensionE = nullptr;
  skin::TKovalinCheckBox* OverlapDialingCB = nullptr;
  skin::TALComboBox* DNDStyleC = nullptr;
  QLineEdit* DNDEnableExtensionE = nullptr;
  QLineEdit* DNDDisableExtensionE = nullptr;

private:
  TAccount* account_ = nullptr;
};

} // namespace vkx::app
