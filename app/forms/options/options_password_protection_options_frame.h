// TOptionsPasswordProtectionOptionsFr: the options access page: the password that guards the
// options dialog (empty: no guard). It is stored scrambled with the password key.
#pragma once

#include "forms/options/options_base_frame.h"

namespace vkx::app {

class TOptionsPasswordProtectionOptionsFr : public TOptionsBaseFrame {
  Q_OBJECT
public:
  explicit TOptionsPasswordProtectionOptionsFr(QWidget* parent = nullptr);

  int LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                  const TOptionsContext& context) override;
  void SaveOptions() override;
  QString SkinSection() const override {
    return QStringLiteral("options_password_protection_options");
  }

  QLineEdit* PasswordE = nullptr;
};

} // namespace vkx::app
