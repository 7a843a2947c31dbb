#include "forms/messagebox_form.h"

#include "language_system.h"
#include "skin/skin_data_parser.h"
#include "ui/modal.h"

#include <QLabel>

namespace vkx::app {

namespace {
constexpr int kButtonPanelHeight = 32;
} // namespace

TMessageBoxF::TMessageBoxF(QWidget* parent) : TDialogForm(parent) {
  setObjectName(QStringLiteral("MessageBoxF"));
  SetClientWidth(371);
  SetClientHeight(117);
  QWidget* client = Client();
  Panel1 = new skin::TKvTransparentControl(client);
  Panel1->setObjectName(QStringLiteral("Panel1"));
  MessageL = new QLabel(Panel1);
  MessageL->setObjectName(QStringLiteral("MessageL"));
  MessageL->setWordWrap(true);
  MessageL->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  MessageL->setAttribute(Qt::WA_TranslucentBackground);
  MessageL->setGeometry(8, 8, 357, 37);
  QFont font(QStringLiteral("Tahoma"));
  font.setPixelSize(13);
  MessageL->setFont(font);
  OKP = new skin::TKvTransparentControl(client);
  OKP->setObjectName(QStringLiteral("OKP"));
  YesNoP = new skin::TKvTransparentControl(client);
  YesNoP->setObjectName(QStringLiteral("YesNoP"));
  auto button = [](QWidget* parent, const char* name, int left, int result, TMessageBoxF* box) {
    auto* b = new skin::TKvBitmapButton(parent);
    b->setObjectName(QLatin1String(name));
    b->setGeometry(left, 4, 78, 25);
    MakeCommandButton(b);
    b->OnClick = [box, result] { box->EndModal(result); };
    return b;
  };
  OKB = button(OKP, "OKB", 2, ui::mrOk, this);
  YesB = button(YesNoP, "YesB", 2, ui::mrYes, this);
  NoB = button(YesNoP, "NoB", 84, ui::mrNo, this);
  CancelB = button(YesNoP, "CancelB", 166, ui::mrCancel, this);
  OKB->SetCaption(QStringLiteral("OK"));
  YesB->SetCaption(QStringLiteral("Yes"));
  NoB->SetCaption(QStringLiteral("No"));
  CancelB->SetCaption(QStringLiteral("Cancel"));
  LayOut();
}

void TMessageBoxF::LayOut() {
  const int w = ClientWidth(), h = ClientHeight();
  const int panelTop = h - kButtonPanelHeight;
  Panel1->setGeometry(0, 0, w, panelTop);
  OKP->setGeometry(0, panelTop, w, kButtonPanelHeight);
  YesNoP->setGeometry(0, panelTop, w, kButtonPanelHeight);
}

void TMessageBoxF::resizeEvent(QResizeEvent* event) {
  TDialogForm::resizeEvent(event);
  if (Panel1) {
    LayOut();
  }
}

void TMessageBoxF::ApplySkin(skin::TKvSkinDataParser& parser) {
  const QString form = QStringLiteral("messagebox");
  skin::ApplyFormSkin(*this, form, parser);
  QPalette palette = MessageL->palette();
  palette.setColor(QPalette::WindowText, ui::ToQColor(Font().Color));
  MessageL->setPalette(palette);
  SetPanelGradient(OKP, FormColor(parser, form, "dialog_bottom_gradient_begin"),
                   FormColor(parser, form, "dialog_bottom_gradient_end"));
  SetPanelGradient(YesNoP, FormColor(parser, form, "dialog_bottom_gradient_begin"),
                   FormColor(parser, form, "dialog_bottom_gradient_end"));
  SetPanelGradient(Panel1, FormColor(parser, form, "body_gradient_begin"),
                   FormColor(parser, form, "body_gradient_end"));
  ApplyTemplate(parser, OKB, "btn_ok", &ok_key_);
  ApplyTemplate(parser, CancelB, "btn_cancel", &cancel_key_);
  ApplyTemplate(parser, YesB, "btn_yes", &yes_key_);
  ApplyTemplate(parser, NoB, "btn_no", &no_key_);
}

void TMessageBoxF::ApplyLanguage(TLanguageSystem& language) {
  ApplyTemplateCaptions(
      language, {{OKB, &ok_key_}, {CancelB, &cancel_key_}, {YesB, &yes_key_}, {NoB, &no_key_}});
}

int TMessageBoxF::ShowMessageBox(const QString& caption, const QString& text, int style) {
  return Run(caption, text, style, 377, 361, 50, false);
}

int TMessageBoxF::ShowMessageBoxSized(const QString& caption, const QString& text, int style,
                                      int width, int height) {
  return Run(caption, text, style, width, width - 16, height, true);
}

int TMessageBoxF::Run(const QString& caption, const QString& text, int style, int width,
                      int labelWidth, int messageHeight, bool sized) {
  // One box serves every request: a second request waits until the open box is answered
  // instead of re-entering it.
  if (!WaitForOpenRun()) {
    return ui::mrCancel;
  }
  style_ = style;
  SetCaption(caption);
  SetClientWidth(width - 2 * skin::FrameMetricsOf(BorderStyle()).Border);
  MessageL->setGeometry(8, 8, labelWidth, 37);
  MessageL->setText(text);
  switch (style) {
  case 0:
    YesNoP->hide();
    OKP->show();
    break;
  case 1:
  case 2:
    OKP->hide();
    YesNoP->show();
    CancelB->setVisible(style == 2);
    break;
  default:
    break;
  }
  message_height_ = messageHeight;
  SetClientHeight(messageHeight + kButtonPanelHeight);
  LayOut();
  if (sized) {
    MessageL->setGeometry(8, 8, labelWidth, Panel1->height() - 16);
  }
  PlaceOver(parentWidget());
  return ShowModal();
}

bool TMessageBoxF::KeyUp(int key) {
  if (key == Qt::Key_Return || key == Qt::Key_Enter) {
    EndModal(style_ == 0 ? ui::mrOk : ui::mrYes);
    return true;
  }
  if (key == Qt::Key_Escape) {
    EndModal(style_ == 0 ? ui::mrOk : style_ == 1 ? ui::mrNo : ui::mrCancel);
    return true;
  }
  return false;
}

} // namespace vkx::app
