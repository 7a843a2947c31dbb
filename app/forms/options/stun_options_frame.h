// TSTUNOptionsFr: a STUN server. As the global page it edits the default server the accounts
// share (with the switch that enables it); loaded with an account it edits that account's own
// server and has no switch.
#pragma once

#include "forms/options/options_base_frame.h"

namespace vkx::app {

class TSTUNOptionsFr : public TOptionsBaseFrame {
  Q_OBJECT
public:
  TSTUNOptionsFr();
  int LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                  const TOptionsContext& context) override;
  void SaveOptions() override;
  QString GetHelpKey() const override { return QStringLiteral("stun_options_help"); }
  QString SkinSection() const override { return QStringLiteral("stun_options"); }
  TAccount* Account() const { return account_; }

  skin::TKovalinCheckBox* STUNEnabledCB = nullptr;
  QLabel* Label1 = nullptr;
  QLineEdit* HostE = nullptr;
  QLabel* Label2 = nullptr;
  QLineEdit* PortME = nullptr;
  QLineEdit* RefreshPeriodME = nullptr;

private:
  void Changed();
  TAccount* account_ = nullptr;
};

} // namespace vkx::app
