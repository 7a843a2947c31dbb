/*
 * Draws a captioned frame whose rectangles are worked out from the current font and size on each
 * call, so no geometry is cached. Changes to the caption, font or 3-D setting go through
 * UpdateClientArea, which keeps child layouts clear of caption and frame, and then ask for a
 * repaint. Paint leaves a gap in the top edge for the caption, while event turns the caption's
 * accelerator into a focus change.
 */
#include "skin/kv_group_box.h"

#include <QFontMetrics>
#include <QKeySequence>
#include <QShortcutEvent>

#include "skin/kv_paint_utils.h"

namespace vkx::skin {

TCustomKovalinGroupBox::TCustomKovalinGroupBox(QWidget* parent) : TKvTransparentControl(parent) {
  setFocusPolicy(Qt::NoFocus);
  resize(185, 105);
  // The widget font has to be set before UpdateClientArea, which measures font() and not font_.
  setFont(font_.ToQFont());
  UpdateClientArea();
}

void TCustomKovalinGroupBox::SetFrameHighlight(TColor color) {
  frame_highlight_ = color;
  update();
}

void TCustomKovalinGroupBox::SetFrameShadow(TColor color) {
  frame_shadow_ = color;
  update();
}

void TCustomKovalinGroupBox::SetCaption(const QString& caption) {
  caption_ = caption;
  // An id of 0 means no shortcut is held. The old one is released first, or the previous caption's
  // key would still reach this box. "&Size" grabs Alt+S; a caption without a mnemonic grabs
  // nothing.
  if (shortcut_id_ != 0) {
    releaseShortcut(shortcut_id_);
    shortcut_id_ = 0;
  }
  const QKeySequence mnemonic = QKeySequence::mnemonic(caption_);
  if (!mnemonic.isEmpty()) {
    shortcut_id_ = grabShortcut(mnemonic);
  }
  UpdateClientArea();
  update();
}

void TCustomKovalinGroupBox::SetCtl3D(bool value) {
  ctl3d_ = value;
  UpdateClientArea();
  update();
}

void TCustomKovalinGroupBox::SetFont(const ui::TFont& font) {
  font_ = font;
  setFont(font_.ToQFont());
  UpdateClientArea();
  update();
}

void TCustomKovalinGroupBox::SetEnabled(bool value) {
  if (value != isEnabled()) {
    setEnabled(value);
    update();
  }
}

void TCustomKovalinGroupBox::UpdateClientArea() {
  const int textHeight = QFontMetrics(font()).height();
  const int inset = ctl3d_ ? 2 : 1;
  setContentsMargins(inset, textHeight + inset, inset, inset);
}

ui::TRect TCustomKovalinGroupBox::FrameRect() const {
  const int h = QFontMetrics(font()).height();
  // With a text height of 16 and the default 185 x 105 size this gives (0, 7, 183, 103), leaving
  // column 184 and row 104 for the highlight copy.
  return ui::Rect(0, h / 2 - 1, width() - 2, height() - 2);
}

ui::TRect TCustomKovalinGroupBox::CaptionRect() const {
  if (caption_.isEmpty()) {
    return ui::TRect{};
  }
  const QSize extent = CaptionExtent(font(), caption_);
  const int h = QFontMetrics(font()).height();
  const int left =
      layoutDirection() == Qt::RightToLeft ? FrameRect().Right - extent.width() - 8 : 8;
  return ui::Bounds(left, 0, extent.width(), h);
}

void TCustomKovalinGroupBox::Paint(ui::TCanvas& canvas) {
  TKvTransparentControl::Paint(canvas);
  canvas.SetFont(font(), font_.Color);
  const ui::TRect f = FrameRect();
  const ui::TRect c = CaptionRect();
  const bool rtl = layoutDirection() == Qt::RightToLeft;
  if (!caption_.isEmpty()) {
    if (isEnabled()) {
      DrawCaption(canvas, c, caption_, font_.Color, rtl);
    } else {
      // The highlight text goes down first, so the shadow text drawn next covers all but its
      // offset edge.
      const ui::TRect shifted = ui::Rect(c.Left + 1, c.Top + 1, c.Right + 1, c.Bottom + 1);
      DrawCaption(canvas, shifted, caption_, ui::clBtnHighlight, rtl);
      DrawCaption(canvas, c, caption_, ui::clBtnShadow, rtl);
    }
  }
  const auto path = [&](int dx, int dy) {
    // A 40-pixel caption at x = 8 leaves the top edge open from 5 to 46: the line starts there,
    // runs round the left, bottom and right sides and comes back.
    canvas.MoveTo(f.Left + c.Left - 3 + dx, f.Top + dy);
    canvas.LineTo(f.Left + dx, f.Top + dy);
    canvas.LineTo(f.Left + dx, f.Bottom + dy);
    canvas.LineTo(f.Right + dx, f.Bottom + dy);
    canvas.LineTo(f.Right + dx, f.Top + dy);
    canvas.LineTo(c.Right - 2 + dx, f.Top + dy);
  };
  if (ctl3d_) {
    canvas.SetPenColor(frame_highlight_);
    path(1, 1);
  }
  canvas.SetPenColor(frame_shadow_);
  path(0, 0);
}

bool TCustomKovalinGroupBox::event(QEvent* e) {
  if (e->type() == QEvent::Shortcut) {
    auto* shortcut = static_cast<QShortcutEvent*>(e);
    if (shortcut->shortcutId() == shortcut_id_ && isEnabled() && isVisible()) {
      // The accelerator of the caption moves the focus to the box's first child.
      for (QObject* object : children()) {
        auto* child = qobject_cast<QWidget*>(object);
        // Children are tried in list order; when none can take the focus, the event goes on to the
        // base class.
        if (child != nullptr && child->isVisible() && child->isEnabled() &&
            child->focusPolicy() != Qt::NoFocus) {
          child->setFocus(Qt::ShortcutFocusReason);
          return true;
        }
      }
    }
  } else if (e->type() == QEvent::EnabledChange || e->type() == QEvent::LayoutDirectionChange) {
    update();
  }
  return TKvTransparentControl::event(e);
}

} // namespace vkx::skin
