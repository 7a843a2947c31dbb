#include "forms/options/options_password_protection_form.h"

#include "language_system.h"
#include "skin/skin_data_parser.h"
#include "ui/modal.h"

#include <algorithm>

namespace vkx::app {

namespace {
constexpr int kClientWidth = 300;
constexpr int kClientHeight = 80;
constexpr int kBottomHeight = 35;
constexpr int kMaxPassword = 50;
} // namespace

TOptionsPasswordProtectionF::TOptionsPasswordProtectionF(QWidget* parent) : TDialogForm(parent) {
  setObjectName(QStringLiteral("OptionsPasswordProtectionF"));
  SetClientWidth(kClientWidth);
  SetClientHeight(kClientHeight);
  SetCaption(QStringLiteral("Options password"));
  QWidget* client = Client();
  KovalinPanel2 = new skin::TKvTransparentControl(client);
  KovalinPanel2->setObjectName(QStringLiteral("KovalinPanel2"));
  KovalinPanel1 = new skin::TKvTransparentControl(client);
  KovalinPanel1->setObjectName(QStringLiteral("KovalinPanel1"));
  Label1 = new QLabel(QStringLiteral("Password :"), KovalinPanel2);
  Label1->setObjectName(QStringLiteral("Label1"));
  PasswordE = new QLineEdit(KovalinPanel2);
  PasswordE->setObjectName(QStringLiteral("PasswordE"));
  PasswordE->setMaxLength(kMaxPassword);
  PasswordE->setEchoMode(QLineEdit::Password);
  OkB = NewButton(KovalinPanel1, "OkB", "OK", 0, 5, 80);
  CancelB = NewButton(KovalinPanel1, "CancelB", "Cancel", 0, 5, 80);
  Layout(kClientWidth);
  OkB->OnClick = [this] {
    if (!PasswordE->text().isEmpty()) {
      EndModal(ui::mrOk);
    }
  };
  CancelB->OnClick = [this] { EndModal(ui::mrCancel); };
  connect(PasswordE, &QLineEdit::textChanged, this, [this] { UpdateOk(); });
  UpdateOk();
}

void TOptionsPasswordProtectionF::Layout(int clientWidth) {
  SetClientWidth(clientWidth);
  KovalinPanel2->setGeometry(0, 0, clientWidth, kClientHeight - kBottomHeight);
  KovalinPanel1->setGeometry(0, kClientHeight - kBottomHeight, clientWidth, kBottomHeight);
  Label1->setGeometry(8, 12, 100, 21);
  PasswordE->setGeometry(112, 12, clientWidth - 120, 21);
  OkB->move(clientWidth - 172, 5);
  CancelB->move(clientWidth - 86, 5);
}

void TOptionsPasswordProtectionF::FitToCaption() {
  const int wanted = std::max(base_width_, ClientWidthForCaption());
  const QPoint centre = geometry().center();
  const bool resized = wanted != ClientWidth();
  Layout(wanted);
  // A prompt already on the screen keeps its centre.
  if (resized && isVisible()) {
    move(centre - QPoint(width() / 2, height() / 2));
  }
}

void TOptionsPasswordProtectionF::UpdateOk() {
  OkB->setEnabled(!PasswordE->text().isEmpty());
}

int TOptionsPasswordProtectionF::ShowPrompt() {
  PasswordE->selectAll();
  PasswordE->setFocus();
  return ShowModal();
}

bool TOptionsPasswordProtectionF::Verify(const QString& storedPassword) {
  const int result = ShowPrompt();
  const bool right = PasswordE->text() == storedPassword;
  // The prompt keeps a mistyped text for the next try; the right password never waits in it,
  // or the next person to press OK would be let in.
  if (right) {
    PasswordE->clear();
  }
  return result == ui::mrOk && right;
}

bool TOptionsPasswordProtectionF::KeyUp(int key) {
  if ((key == Qt::Key_Return || key == Qt::Key_Enter) && OkB->isEnabled()) {
    EndModal(ui::mrOk);
    return true;
  }
  if (key == Qt::Key_Escape) {
    EndModal(ui::mrCancel);
    return true;
  }
  return false;
}

void TOptionsPasswordProtectionF::ApplySkin(skin::TKvSkinDataParser& parser) {
  const QString form = QStringLiteral("options_password_protection");
  SetClientWidth(base_width_);
  ApplyPromptSkin(*this, parser, form, Label1, PasswordE, KovalinPanel1, KovalinPanel2);
  base_width_ = ClientWidth();
  ApplyTemplate(parser, OkB, "btn_ok", &ok_key_);
  ApplyTemplate(parser, CancelB, "btn_cancel", &cancel_key_);
  FitToCaption();
}

void TOptionsPasswordProtectionF::ApplyLanguage(TLanguageSystem& language) {
  SetCaption(language.GetText("options_password_protection_caption"));
  Label1->setText(language.GetText("options_password"));
  ApplyTemplateCaptions(language, {{OkB, &ok_key_}, {CancelB, &cancel_key_}});
  FitToCaption();
}

} // namespace vkx::app
