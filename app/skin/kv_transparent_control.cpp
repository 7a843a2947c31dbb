/*
 * Keeps an image of what lies behind a control and paints from it. Property changes, moves and
 * resizes clear background_valid_ and call UpdateBackground, which refills the image from the
 * gradient or the parent and then refreshes the transparent controls below. A control that is
 * hidden at that moment stays invalid, and its next Paint makes up for it. In plain colour mode
 * the image is dropped and color_ is used directly.
 */
#include "skin/kv_transparent_control.h"

#include <QPainter>

#include "skin/kv_form.h"
#include "ui/frame.h"

namespace vkx::skin {

TKvTransparentControl::TKvTransparentControl(QWidget* parent) : QWidget(parent) {
  // Qt then skips erasing the widget before paintEvent, so the background has to cover the whole
  // area itself.
  setAttribute(Qt::WA_OpaquePaintEvent);
  gradient_background_ = true;
  gradient_.SetActive(true);
  resize(60, 30);
}

TKvTransparentControl::~TKvTransparentControl() {
  gradient_.SetUpdating(true);
}

void TKvTransparentControl::Rebuild() {
  // Must come first: UpdateBackground returns at once while the flag is set. The update() at the
  // end is still needed, since UpdateBackground repaints the children but not this control.
  background_valid_ = false;
  UpdateBackground();
  update();
}

void TKvTransparentControl::SetColor(TColor color) {
  color_ = color;
  // The colour shows only in plain mode; in the other modes it is just stored for later.
  if (!transparent_ && !gradient_background_) {
    update();
  }
}

void TKvTransparentControl::SetTransparent(bool value) {
  transparent_ = value;
  // Goes before Rebuild, which may ask the gradient for its pattern.
  SyncGradientActive();
  Rebuild();
}

void TKvTransparentControl::SetGradientBackground(bool value) {
  gradient_background_ = value;
  SyncGradientActive();
  Rebuild();
}

void TKvTransparentControl::SetGradientColorBegin(TColor color) {
  if (color != gradient_.ColorBegin()) {
    gradient_.SetColorBegin(color);
    Rebuild();
  }
}

void TKvTransparentControl::SetGradientColorEnd(TColor color) {
  if (color != gradient_.ColorEnd()) {
    gradient_.SetColorEnd(color);
    Rebuild();
  }
}

void TKvTransparentControl::SetGradientReverse(bool value) {
  if (value != gradient_.Reverse()) {
    gradient_.SetReverse(value);
    Rebuild();
  }
}

void TKvTransparentControl::SetGradientRotation(int value) {
  const int before = gradient_.Rotation();
  gradient_.SetRotation(value);
  // Compares what the gradient holds before and after, not the argument, so a value that leaves
  // the stored rotation as it was costs no rebuild.
  if (gradient_.Rotation() != before) {
    Rebuild();
  }
}

void TKvTransparentControl::SetGradientShift(int value) {
  const int before = gradient_.Shift();
  gradient_.SetShift(value);
  if (gradient_.Shift() != before) {
    Rebuild();
  }
}

void TKvTransparentControl::SetGradientStyle(TGradientStyle style) {
  if (style != gradient_.Style()) {
    gradient_.SetStyle(style);
    Rebuild();
  }
}

bool TKvTransparentControl::CanPaintBackground(const QWidget* control) {
  return control != nullptr && control->isVisible();
}

QWidget* TKvTransparentControl::GetBackgroundParent() const {
  QWidget* p = parentWidget();
  while (p != nullptr && dynamic_cast<ui::TFrame*>(p) != nullptr) {
    p = p->parentWidget();
  }
  if (TKovalinForm* form = TKovalinForm::FromClient(p)) {
    return form;
  }
  return p;
}

bool TKvTransparentControl::CopyBackgroundTo(QImage& bitmap, const ui::TRect& rect) {
  if (!transparent_ && !gradient_background_) {
    bitmap.fill(ui::ToQRgb(color_));
    return true;
  }
  // A false result leaves the bitmap untouched. The calling child stores it as its own validity
  // and so tries again at its next paint.
  if (!CanPaintBackground(this) || !background_valid_) {
    return false;
  }
  if (!background_cache_ || background_cache_->isNull()) {
    return false;
  }
  ui::TCanvas canvas(&bitmap);
  canvas.CopyRect(ui::Rect(0, 0, bitmap.width(), bitmap.height()), *background_cache_, rect);
  return true;
}

bool TKvTransparentControl::UpdateBackground() {
  // A call that arrives while a build is running gets the unfinished state back instead of
  // starting a second build.
  if (background_valid_ || background_busy_) {
    return background_valid_;
  }
  if (!CanPaintBackground(this)) {
    return background_valid_;
  }
  background_busy_ = true;
  QWidget* parent = GetBackgroundParent();
  const int w = width();
  const int h = height();
  const auto ensureCache = [&] {
    // The image is reused while the size matches. Sides are at least 1 because a QImage with a
    // zero side is null and cannot be drawn on.
    if (!background_cache_ || background_cache_->width() != w || background_cache_->height() != h) {
      background_cache_ =
          std::make_unique<QImage>(std::max(w, 1), std::max(h, 1), QImage::Format_RGB32);
      background_cache_->fill(Qt::black);
    }
  };
  // A transparent control without a parent matches none of the three branches and stays invalid.
  if (transparent_ && parent != nullptr) {
    ensureCache();
    if (auto* control = dynamic_cast<TKvTransparentControl*>(parent)) {
      if (CanPaintBackground(control)) {
        background_valid_ =
            control->CopyBackgroundTo(*background_cache_, ui::Bounds(x(), y(), w, h));
      }
    } else if (auto* form = dynamic_cast<TKovalinForm*>(parent)) {
      background_valid_ = form->CopyBackgroundTo(*background_cache_, ui::Bounds(x(), y(), w, h));
    } else if (CanPaintBackground(parent)) {
      // An ordinary parent paints itself (without its children) into a bitmap.
      QImage whole(parent->size(), QImage::Format_RGB32);
      whole.fill(Qt::black);
      // Leaving out DrawChildren also keeps this control from being painted into its own
      // background.
      parent->render(&whole, QPoint(), QRegion(), QWidget::DrawWindowBackground);
      ui::TCanvas canvas(background_cache_.get());
      canvas.CopyRect(ui::Rect(0, 0, w, h), whole, ui::Bounds(x(), y(), w, h));
      background_valid_ = true;
    }
  } else if (!transparent_ && gradient_background_) {
    ensureCache();
    if (!gradient_.Updating() && gradient_.Pattern() != nullptr) {
      ui::TCanvas canvas(background_cache_.get());
      canvas.StretchDraw(ui::Rect(0, 0, w, h), *gradient_.Pattern());
    }
    background_valid_ = true;
  } else if (!transparent_) {
    background_cache_.reset();
    background_valid_ = true;
  }
  background_busy_ = false;
  // Children are refreshed only once the flag is set, because CopyBackgroundTo turns them away
  // before that.
  if (background_valid_) {
    ++rebuild_count_;
    UpdateChildBackgrounds(this, true);
  }
  return background_valid_;
}

void TKvTransparentControl::UpdateChildBackgrounds(QWidget* container, bool repaint) {
  for (QObject* object : container->children()) {
    auto* widget = qobject_cast<QWidget*>(object);
    // Child windows such as dialogs are not drawn over this container, so they are passed over
    // with everything in them.
    if (widget == nullptr || widget->isWindow()) {
      continue;
    }
    if (auto* control = dynamic_cast<TKvTransparentControl*>(widget)) {
      if (control->Transparent()) {
        control->InvalidateBackground();
        control->UpdateBackground();
        if (repaint) {
          control->update();
        }
      }
      // No descent here: a transparent control that rebuilds has already refreshed its own
      // children through UpdateBackground.
      continue;
    }
    UpdateChildBackgrounds(widget, repaint);
  }
}

void TKvTransparentControl::Paint(ui::TCanvas& canvas) {
  if (!transparent_ && !gradient_background_) {
    canvas.SetBrushColor(color_);
    canvas.FillRect(ui::Rect(0, 0, width(), height()));
    return;
  }
  if (UpdateBackground() && background_cache_) {
    canvas.CopyRect(ui::Rect(0, 0, width(), height()), *background_cache_,
                    ui::Rect(0, 0, width(), height()));
  }
}

void TKvTransparentControl::paintEvent(QPaintEvent*) {
  ui::TCanvas canvas(this);
  Paint(canvas);
}

void TKvTransparentControl::moveEvent(QMoveEvent* event) {
  QWidget::moveEvent(event);
  // After a move a transparent control covers another part of its parent, so the old copy no
  // longer fits.
  background_valid_ = false;
  UpdateBackground();
}

void TKvTransparentControl::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  background_valid_ = false;
  UpdateBackground();
}

} // namespace vkx::skin
