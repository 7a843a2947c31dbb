#include "forms/options/provision_options_frame.h"

#include "app_globals.h"
#include "skin/kv_check_box.h"
#include "skin/kv_group_box.h"

#include <QLineEdit>

namespace vkx::app {

TProvisionOptionsFr::TProvisionOptionsFr(QWidget* parent) : TOptionsBaseFrame(parent) {
  setObjectName(QStringLiteral("ProvisionOptionsFr"));
  CaptionKey(NormalOptionsGB, "provision_caption");
  UserE = AddEdit(NormalOptionsGB, "UserE", "Label1", "login_user", 50, TChange::Modified);
  PasswordE =
      AddEdit(NormalOptionsGB, "PasswordE", "Label2", "login_password", 50, TChange::Modified);
  PasswordE->setEchoMode(QLineEdit::Password);
  RememberPassCB =
      AddCheck(NormalOptionsGB, "RememberPassCB", "login_remember_password", TChange::Modified);
  LoginAutomaticallyCB =
      AddCheck(NormalOptionsGB, "LoginAutomaticallyCB", "login_automatically", TChange::Modified);
}

int TProvisionOptionsFr::LoadOptions(TGlobalPhoneVariables& globals, std::uint8_t callActivity,
                                     const TOptionsContext& context) {
  TOptionsBaseFrame::LoadOptions(globals, callActivity, context);
  RememberPassCB->SetChecked(globals.RememberUsernamePassword);
  if (globals.RememberUsernamePassword) {
    UserE->setText(globals.ProvisionUsername);
    PasswordE->setText(globals.ProvisionPassword);
    LoginAutomaticallyCB->SetChecked(globals.LoginAutomatically);
  } else {
    UserE->clear();
    PasswordE->clear();
    LoginAutomaticallyCB->SetChecked(false);
  }
  Modified = false;
  return 0;
}

void TProvisionOptionsFr::SaveOptions() {
  TGlobalPhoneVariables& g = *Globals;
  g.RememberUsernamePassword = RememberPassCB->GetChecked();
  if (g.RememberUsernamePassword) {
    g.ProvisionUsername = UserE->text();
    g.ProvisionPassword = PasswordE->text(); // scrambled with the password key when written
    g.LoginAutomatically = LoginAutomaticallyCB->GetChecked();
  } else {
    g.ProvisionUsername.clear();
    g.ProvisionPassword.clear();
    g.LoginAutomatically = false;
  }
  TOptionsBaseFrame::SaveOptions();
}

} // namespace vkx::app
