#include "forms/options/options_password_protection_options_frame.h"

#include "app_globals.h"
#include "skin/kv_group_box.h"

#include <QLineEdit>

namespace vkx::app {

TOptionsPasswordProtectionOptionsFr::TOptionsPasswordProtectionOptionsFr(QWidget* parent)
    : TOptionsBaseFrame(parent) {
  setObjectName(QStringLiteral("OptionsPasswordProtectionOptionsFr"));
  CaptionKey(NormalOptionsGB, "options_password_protection_options_caption");
  PasswordE =
      AddEdit(NormalOptionsGB, "PasswordE", "Label1", "options_password", 50, TChange::Modified);
  PasswordE->setEchoMode(QLineEdit::Password);
}

int TOptionsPasswordProtectionOptionsFr::LoadOptions(TGlobalPhoneVariables& globals,
                                                     std::uint8_t callActivity,
                                                     const TOptionsContext& context) {
  TOptionsBaseFrame::LoadOptions(globals, callActivity, context);
  PasswordE->setText(globals.OptionsPassword);
  Modified = false;
  return 0;
}

void TOptionsPasswordProtectionOptionsFr::SaveOptions() {
  Globals->OptionsPassword = PasswordE->text(); // empty: the dialog opens without a prompt
  TOptionsBaseFrame::SaveOptions();
}

} // namespace vkx::app
