/*
 * Turns mouse, Space and accelerator input into two abstract notifications, ButtonClicked and
 * AcceleratorPressed, and draws the caption for descendants that paint their own glyph. A press
 * only arms a flag; the matching release disarms it and then notifies, so one press gives at most
 * one click. While the mouse brings the focus, clicks_disabled_ is raised around OnEnter, and a
 * descendant that asks ClicksDisabled() can then change state without clicking.
 */
#include "skin/kv_base_button_control.h"

#include <QFontMetrics>
#include <QKeyEvent>
#include <QKeySequence>
#include <QMouseEvent>
#include <QShortcutEvent>

#include "skin/kv_paint_utils.h"

namespace vkx::skin {

TKvBaseButtonControl::TKvBaseButtonControl(QWidget* parent) : TKvTransparentControl(parent) {
  setFocusPolicy(Qt::StrongFocus);
  setFont(font_.ToQFont());
}

TKvBaseButtonControl::~TKvBaseButtonControl() = default;

void TKvBaseButtonControl::SetWordWrap(bool value) {
  if (value != word_wrap_) {
    word_wrap_ = value;
    update();
  }
}

void TKvBaseButtonControl::SetAlignment(TAlignment value) {
  if (value != alignment_) {
    alignment_ = value;
    update();
  }
}

void TKvBaseButtonControl::SetCaption(const QString& caption) {
  caption_ = caption;
  // The old shortcut is released first, or its letter would go on triggering this control. Id 0
  // means that none is held: "&Save" grabs Alt+S where the platform uses mnemonics, while a
  // caption without one leaves the id at 0.
  if (shortcut_id_ != 0) {
    releaseShortcut(shortcut_id_);
    shortcut_id_ = 0;
  }
  const QKeySequence mnemonic = QKeySequence::mnemonic(caption_);
  if (!mnemonic.isEmpty()) {
    shortcut_id_ = grabShortcut(mnemonic);
  }
  update();
}

void TKvBaseButtonControl::SetFont(const ui::TFont& font) {
  font_ = font;
  setFont(font_.ToQFont());
  update();
}

void TKvBaseButtonControl::Click() {
  if (OnClick) {
    OnClick();
  }
}

ui::TRect TKvBaseButtonControl::PaintCaption(ui::TCanvas& canvas, int textLeft) {
  canvas.SetFont(font(), font_.Color);
  if (caption_.isEmpty()) {
    return ui::TRect{};
  }
  // With height 17 and a font 13 high, m is 8 and t is 7, so the text starts at y = 1. Right to
  // left, a width of 97, a text 40 wide and textLeft 20 give left = 37.
  const int m = height() / 2;
  const QFontMetrics metrics(font());
  const int t = metrics.height() / 2 + 1;
  const QSize extent = CaptionExtent(font(), caption_);
  const int left = RightToLeft() ? width() - extent.width() - textLeft : textLeft;
  // The measured rectangle: one text line from the top of the centred band.
  const ui::TRect r = ui::Bounds(left, m - t, extent.width(), extent.height());
  if (isEnabled()) {
    DrawCaption(canvas, r, caption_, font_.Color, RightToLeft());
  } else {
    // The highlight copy, one pixel right and down, must come first: the shadow copy then covers
    // all but its edge, which makes the text look engraved.
    DrawCaption(canvas, ui::Rect(r.Left + 1, r.Top + 1, r.Right + 1, r.Bottom + 1), caption_,
                ui::clBtnHighlight, RightToLeft());
    DrawCaption(canvas, r, caption_, ui::clBtnShadow, RightToLeft());
  }
  if (hasFocus()) {
    DrawFocusRect(canvas, ui::Rect(r.Left - 1, r.Top, r.Right + 1, r.Bottom + 2));
  }
  return r;
}

void TKvBaseButtonControl::PlaceGlyph(ui::TCanvas& canvas, const QImage& glyph) const {
  canvas.Draw(RightToLeft() ? width() - glyph.width() : 0, 0, glyph);
}

bool TKvBaseButtonControl::event(QEvent* e) {
  switch (e->type()) {
  case QEvent::Shortcut: {
    auto* shortcut = static_cast<QShortcutEvent*>(e);
    // Our own accelerator is consumed even when the control cannot act on it; other ids go on to
    // the base class.
    if (shortcut->shortcutId() == shortcut_id_) {
      if (isEnabled() && isVisible() && focusPolicy() != Qt::NoFocus) {
        AcceleratorPressed();
      }
      return true;
    }
    break;
  }
  case QEvent::EnabledChange:
  case QEvent::LayoutDirectionChange:
    update();
    break;
  default:
    break;
  }
  return TKvTransparentControl::event(e);
}

void TKvBaseButtonControl::mousePressEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) {
    TKvTransparentControl::mousePressEvent(e);
    return;
  }
  if (!hasFocus()) {
    clicks_disabled_ = true;
    setFocus(Qt::MouseFocusReason);
    clicks_disabled_ = false;
    // If the focus was refused, or OnEnter moved it elsewhere, the press is not armed and the
    // release does nothing.
    if (!hasFocus()) {
      return;
    }
  }
  mouse_pressed_ = true;
}

void TKvBaseButtonControl::mouseReleaseEvent(QMouseEvent* e) {
  if (e->button() != Qt::LeftButton) {
    TKvTransparentControl::mouseReleaseEvent(e);
    return;
  }
  const bool wasPressed = mouse_pressed_;
  // Disarmed before the notification, so a handler already sees the button as released. Letting go
  // outside the control cancels the click.
  mouse_pressed_ = false;
  if (wasPressed && rect().contains(e->position().toPoint())) {
    ButtonClicked();
  }
}

void TKvBaseButtonControl::mouseDoubleClickEvent(QMouseEvent* e) {
  // The second press of a double click acts as a press; the release clicks once more.
  mousePressEvent(e);
  if (e->button() == Qt::LeftButton && OnDblClick) {
    OnDblClick();
  }
}

void TKvBaseButtonControl::keyPressEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Space && e->modifiers() == Qt::NoModifier) {
    // A held Space arms once; its repeats are swallowed without effect.
    if (!e->isAutoRepeat()) {
      space_pressed_ = true;
    }
    e->accept();
    return;
  }
  TKvTransparentControl::keyPressEvent(e);
}

void TKvBaseButtonControl::keyReleaseEvent(QKeyEvent* e) {
  if (e->key() == Qt::Key_Space && !e->isAutoRepeat()) {
    if (space_pressed_) {
      space_pressed_ = false;
      ButtonClicked();
    }
    e->accept();
    return;
  }
  TKvTransparentControl::keyReleaseEvent(e);
}

void TKvBaseButtonControl::focusInEvent(QFocusEvent* e) {
  TKvTransparentControl::focusInEvent(e);
  // Focus that a mouse press gives (before the press reaches the control) does not click.
  const bool byMouse = e->reason() == Qt::MouseFocusReason;
  // The earlier value is restored rather than false, because mousePressEvent may have raised the
  // flag already around its setFocus call.
  const bool before = clicks_disabled_;
  if (byMouse) {
    clicks_disabled_ = true;
  }
  if (OnEnter) {
    OnEnter();
  }
  clicks_disabled_ = before;
  update();
}

void TKvBaseButtonControl::focusOutEvent(QFocusEvent* e) {
  TKvTransparentControl::focusOutEvent(e);
  // A Space released after the focus has gone must not click, even if the focus returns before the
  // release.
  space_pressed_ = false;
  if (OnExit) {
    OnExit();
  }
  update();
}

} // namespace vkx::skin
