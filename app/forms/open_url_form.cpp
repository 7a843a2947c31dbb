#include "forms/open_url_form.h"

#include "language_system.h"
#include "skin/kv_group_box.h"
#include "skin/kv_paint_utils.h"
#include "skin/skin_data_parser.h"
#include "ui/canvas.h"
#include "ui/modal.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QTextOption>

namespace vkx::app {

namespace {
constexpr int kClientWidth = 594;
constexpr int kLabelWidth = 577;
constexpr int kLabelHeight = 29;
constexpr int kLabelTop = 18;
constexpr int kBottomHeight = 33;
// The group box around the label: the label plus its margins.
constexpr int kBoxExtra = kLabelTop + 6;
// Nobody reads more than this; longer addresses scroll off the bottom but are never cut short
// silently: the tooltip holds the whole address.
constexpr int kMaxLabelHeight = 400;

constexpr int Flags() {
  return Qt::AlignLeft | Qt::AlignTop | Qt::TextWrapAnywhere;
}
} // namespace

TUrlLabel::TUrlLabel(QWidget* parent) : QWidget(parent) {
  setCursor(Qt::PointingHandCursor);
  // Reached with Tab like a button (a click does not take the keyboard): Space opens it.
  setFocusPolicy(Qt::TabFocus);
}

void TUrlLabel::SetText(const QString& text) {
  text_ = text;
  setToolTip(text);
  update();
}

int TUrlLabel::HeightFor(int width) const {
  return fontMetrics().boundingRect(QRect(0, 0, width, 100000), Flags(), text_).height();
}

void TUrlLabel::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setPen(palette().color(QPalette::WindowText));
  painter.drawText(rect(), Flags(), text_);
  painter.end();
  if (hasFocus()) {
    ui::TCanvas canvas(this);
    skin::DrawFocusRect(canvas, ui::Rect(0, 0, width(), height()),
                        ui::FromQRgb(palette().color(QPalette::WindowText).rgb()));
  }
}

void TUrlLabel::keyPressEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space && event->modifiers() == Qt::NoModifier) {
    if (!event->isAutoRepeat()) {
      space_down_ = true;
    }
    return;
  }
  QWidget::keyPressEvent(event);
}

void TUrlLabel::keyReleaseEvent(QKeyEvent* event) {
  if (event->key() == Qt::Key_Space && space_down_) {
    if (!event->isAutoRepeat()) {
      space_down_ = false;
      if (OnClick) {
        OnClick();
      }
    }
    return;
  }
  QWidget::keyReleaseEvent(event);
}

void TUrlLabel::focusInEvent(QFocusEvent* event) {
  QWidget::focusInEvent(event);
  update();
}

void TUrlLabel::focusOutEvent(QFocusEvent* event) {
  QWidget::focusOutEvent(event);
  space_down_ = false; // Space let go elsewhere opens nothing
  update();
}

void TUrlLabel::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()) &&
      OnClick) {
    OnClick();
  }
}

TOpenURLF::TOpenURLF(QWidget* parent) : TDialogForm(parent) {
  setObjectName(QStringLiteral("OpenURLF"));
  SetClientWidth(kClientWidth);
  SetCaption(QStringLiteral("Open URL"));
  QWidget* client = Client();
  GroupBox1 = new skin::TKovalinGroupBox(client);
  GroupBox1->setObjectName(QStringLiteral("GroupBox1"));
  GroupBox1->SetCaption(QStringLiteral("URL"));
  URLL = new TUrlLabel(GroupBox1);
  URLL->setObjectName(QStringLiteral("URLL"));
  URLL->OnClick = [this] { URLLClick(); };
  Panel1 = new skin::TKvTransparentControl(client);
  CancelB = new skin::TKvBitmapButton(Panel1);
  CancelB->setObjectName(QStringLiteral("CancelB"));
  CancelB->SetCaption(QStringLiteral("Cancel"));
  CancelB->setGeometry(2, 4, 78, 25);
  CancelB->OnClick = [this] { EndModal(ui::mrCancel); };
  MakeCommandButton(CancelB);
  ShowUrl(QString()); // lays the form out
}

int TOpenURLF::ShowUrl(const QString& url) {
  URLL->SetText(url);
  const int labelHeight = std::clamp(URLL->HeightFor(kLabelWidth), kLabelHeight, kMaxLabelHeight);
  const int boxHeight = labelHeight + kBoxExtra;
  GroupBox1->setGeometry(4, 2, kClientWidth - 8, boxHeight);
  URLL->setGeometry(8, kLabelTop, kLabelWidth, labelHeight);
  Panel1->setGeometry(0, boxHeight + 4, kClientWidth, kBottomHeight);
  SetClientHeight(boxHeight + 4 + kBottomHeight);
  if (url.isEmpty()) {
    return ui::mrNone;
  }
  return ShowModal();
}

void TOpenURLF::URLLClick() {
  // Only web addresses are opened; anything else leaves the dialog open for Cancel.
  if (OpenWebAddress && OpenWebAddress(URLL->Text())) {
    EndModal(ui::mrOk);
  }
}

bool TOpenURLF::KeyUp(int key) {
  // Enter does nothing: opening takes a click on the address itself (or Space on it).
  return EnterOrEscape(key, false, [] {});
}

void TOpenURLF::ApplySkin(skin::TKvSkinDataParser& parser) {
  const QString form = QStringLiteral("open_url");
  skin::ApplyFormSkin(*this, form, parser);
  const QColor font = palette().color(QPalette::WindowText);
  for (QWidget* w : {static_cast<QWidget*>(GroupBox1), static_cast<QWidget*>(URLL)}) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, font);
    w->setPalette(p);
  }
  GroupBox1->SetFrameShadow(FormColor(parser, form, "border_color"));
  GroupBox1->SetFrameHighlight(FormColor(parser, form, "border_highlight_color"));
  SetPanelGradient(Panel1, FormColor(parser, form, "dialog_bottom_gradient_begin"),
                   FormColor(parser, form, "dialog_bottom_gradient_end"));
  SetPanelGradient(GroupBox1, FormColor(parser, form, "body_gradient_begin"),
                   FormColor(parser, form, "body_gradient_end"));
  ApplyTemplate(parser, CancelB, "btn_cancel", &cancel_key_);
}

void TOpenURLF::ApplyLanguage(TLanguageSystem& language) {
  SetCaption(language.GetText("open_url_caption"));
  GroupBox1->SetCaption(language.GetText("open_url_url"));
  ApplyTemplateCaptions(language, {{CancelB, &cancel_key_}});
}

} // namespace vkx::app
