// TProvisionOptionsFr: the provisioning page (section provision): the login that fetches a
// provisioned configuration, kept only while "remember" is checked.
#pragma once

#include "forms/options/options_base_frame.h"

namespace vkx::app {

class TProvisionOptionsFr : public TOptionsBaseFrame {
  Q_OBJECT
public:
  explicit TProvisionOptionsFr(QWidget* parent = nullptr);

  int LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                  const TOptionsContext& context) override;
  void SaveOptions() override;
  QString SkinSection() const override { return QStringLiteral("provision_options"); }

  QLineEdit* UserE = nullptr;
  QLineEdit* PasswordE = nullptr;
  skin::TKovalinCheckBox* RememberPassCB = nullptr;
  skin::TKovalinCheckBox* LoginAutomaticallyCB = nullptr;
};

} // namespace vkx::app
