#include "forms/login_form.h"

#include "app_globals.h"
#include "skin/kv_check_box.h"
#include "skin/skin_data_parser.h"
#include "ui/modal.h"

namespace vkx::app {

namespace {
constexpr int kClientWidth = 391;
constexpr int kClientHeight = 165;
constexpr int kBottomHeight = 33;
constexpr int kMaxLength = 50;
} // namespace

TLoginF::TLoginF(QWidget* parent) : TDialogForm(parent) {
  setObjectName(QStringLiteral("LoginF"));
  SetClientWidth(kClientWidth);
  SetClientHeight(kClientHeight);
  SetCaption(QStringLiteral("Login"));
  ApplyBandOnShow = false;
  QWidget* client = Client();
  KovalinPanel2 = new skin::TKvTransparentControl(client);
  KovalinPanel2->setGeometry(0, 0, kClientWidth, kClientHeight - kBottomHeight);
  KovalinPanel1 = new skin::TKvTransparentControl(client);
  KovalinPanel1->setGeometry(0, kClientHeight - kBottomHeight, kClientWidth, kBottomHeight);

  auto label = [this](const char* name, const char* text, int top) {
    auto* l = new QLabel(QLatin1String(text), KovalinPanel2);
    l->setObjectName(QLatin1String(name));
    l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    l->setGeometry(8, top, 120, 21);
    return l;
  };
  auto edit = [this](const char* name, int top) {
    auto* e = new QLineEdit(KovalinPanel2);
    e->setObjectName(QLatin1String(name));
    e->setMaxLength(kMaxLength);
    e->setGeometry(136, top, 240, 21);
    connect(e, &QLineEdit::textChanged, this, [this] { UpdateOk(); });
    return e;
  };
  Label1 = label("Label1", "Enter username :", 12);
  UserE = edit("UserE", 12);
  Label2 = label("Label2", "Enter password :", 40);
  PasswordE = edit("PasswordE", 40);
  PasswordE->setEchoMode(QLineEdit::Password);
  auto check = [this](const char* name, const char* caption, int top) {
    auto* c = new skin::TKovalinCheckBox(KovalinPanel2);
    c->setObjectName(QLatin1String(name));
    c->SetCaption(QLatin1String(caption));
    c->setGeometry(136, top, 250, 20);
    return c;
  };
  RememberPassCB = check("RememberPassCB", "Remember my username and password", 70);
  LoginAutomaticallyCB = check("LoginAutomaticallyCB", "Log me automatically", 96);
  RememberPassCB->OnClick = [this] {
    const bool remember = RememberPassCB->GetChecked();
    if (!remember) {
      LoginAutomaticallyCB->SetChecked(false);
    }
    LoginAutomaticallyCB->setEnabled(remember);
  };

  OkB = NewButton(KovalinPanel1, "OkB", "OK", 2);
  CancelB = NewButton(KovalinPanel1, "CancelB", "Cancel", 84);
  OkB->OnClick = [this] { OkBClick(); };
  CancelB->OnClick = [this] { EndModal(ui::mrCancel); };
}

int TLoginF::ShowLogin(bool needPassword, TGlobalPhoneVariables& g) {
  globals_ = &g;
  need_password_ = needPassword;
  Label2->setVisible(needPassword);
  PasswordE->setVisible(needPassword);
  RememberPassCB->SetChecked(g.RememberUsernamePassword);
  if (g.RememberUsernamePassword) {
    UserE->setText(g.ProvisionUsername);
    PasswordE->setText(g.ProvisionPassword);
    LoginAutomaticallyCB->setEnabled(true);
    LoginAutomaticallyCB->SetChecked(g.LoginAutomatically);
  } else {
    UserE->clear();
    PasswordE->clear();
    LoginAutomaticallyCB->SetChecked(false);
    LoginAutomaticallyCB->setEnabled(false);
  }
  UpdateOk();
  running_modally_ = true;
  const int result = ShowModal();
  running_modally_ = false;
  return result;
}

void TLoginF::UpdateOk() {
  // Blanks count as text.
  OkB->SetEnabled(!UserE->text().isEmpty() && (!need_password_ || !PasswordE->text().isEmpty()));
}

void TLoginF::OkBClick() {
  if (globals_) {
    globals_->RememberUsernamePassword = RememberPassCB->GetChecked();
    globals_->LoginAutomatically = LoginAutomaticallyCB->GetChecked();
    globals_->ProvisionUsername = UserE->text();
    globals_->ProvisionPassword = PasswordE->text();
  }
  EndModal(ui::mrOk);
}

bool TLoginF::KeyUp(int key) {
  return EnterOrEscape(key, OkB->Enabled(), [this] { OkBClick(); });
}

void TLoginF::ApplySkin(skin::TKvSkinDataParser& parser) {
  const QString form = QStringLiteral("login");
  skin::ApplyFormSkin(*this, form, parser);
  const QColor font = palette().color(QPalette::WindowText);
  const QColor background =
      ui::ToQColor(FormColor(parser, form, "control_background_color", 0xffffff));
  for (QWidget* w :
       {static_cast<QWidget*>(Label1), static_cast<QWidget*>(Label2), static_cast<QWidget*>(UserE),
        static_cast<QWidget*>(PasswordE), static_cast<QWidget*>(RememberPassCB),
        static_cast<QWidget*>(LoginAutomaticallyCB)}) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, font);
    p.setColor(QPalette::Text, font);
    if (w == UserE || w == PasswordE) {
      p.setColor(QPalette::Base, background);
    }
    w->setPalette(p);
  }
  SetPanelGradient(KovalinPanel1, FormColor(parser, form, "dialog_bottom_gradient_begin"),
                   FormColor(parser, form, "dialog_bottom_gradient_end"));
  SetPanelGradient(KovalinPanel2, FormColor(parser, form, "body_gradient_begin"),
                   FormColor(parser, form, "body_gradient_end"));
  ApplyTemplate(parser, OkB, "btn_ok", nullptr);
  ApplyTemplate(parser, CancelB, "btn_cancel", nullptr);
  running_modally_ = false;
}

} // namespace vkx::app
