/*
 * Keeps one client child widget inside a window that draws its own frame, and routes painting and
 * mouse input between the two. The size flows outward: setters change the client size or border
 * style, and UpdateGeometry derives the window size, the child's place and the colour-key mask
 * from them. Painting is split, with the form drawing the rings and caption while the child calls
 * back into Paint for the client area. Mouse presses on either widget feed one shared pending-move
 * state, which becomes a window move only after enough travel. PaintFrame also records where the
 * close button lies, and the mouse handlers test against that rectangle.
 */
#include "skin/kv_form.h"

#include <QApplication>
#include <QEvent>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QWindow>

#include "skin/kv_nc_canvas.h"
#include "skin/kv_transparent_control.h"

namespace vkx::skin {

TFrameMetrics FrameMetricsOf(TFormBorderStyle style) {
  switch (style) {
  case bsNone:
    return {0, 0};
  case bsSingle:
    return {2, 20};
  case bsDialog:
    return {3, 20};
  case bsSizeable:
    return {6, 20};
  }
  // A number outside the enum, for instance one cast from stored data, ends up here and gets no
  // frame and no caption.
  return {0, 0};
}

// The client area of a form: paints through the form and passes mouse presses to it.
class TKovalinFormClient final : public QWidget {
public:
  explicit TKovalinFormClient(TKovalinForm* form) : QWidget(form), form_(form) {
    // Qt then skips erasing the widget before each paint event, so Paint has to cover every pixel
    // of the region itself. It does so by filling the client area with the form's colour first.
    setAttribute(Qt::WA_OpaquePaintEvent);
  }

  TKovalinForm* Form() const { return form_; }

protected:
  void paintEvent(QPaintEvent* event) override {
    ui::TCanvas canvas(this);
    form_->Paint(canvas, event->region());
    // Only holes inside the area being repainted are cleared, and only after Paint has run, since
    // the picture would otherwise cover them again.
    const QRegion holes = form_->key_holes_ & event->region();
    if (!holes.isEmpty()) {
      // The colour key as real transparency, where the window system shows no window shapes.
      QPainter& painter = canvas.Painter();
      painter.save();
      // Clear mode writes zero alpha whatever the brush is. The default mode would blend a
      // transparent colour over the picture and change nothing.
      painter.setCompositionMode(QPainter::CompositionMode_Clear);
      for (const QRect& hole : holes) {
        painter.fillRect(hole, Qt::transparent);
      }
      painter.restore();
    }
  }
  void mousePressEvent(QMouseEvent* event) override { form_->ClientMousePress(event); }
  void mouseMoveEvent(QMouseEvent* event) override { form_->ClientMouseMove(event); }
  void mouseReleaseEvent(QMouseEvent* event) override { form_->ClientMouseRelease(event); }

private:
  TKovalinForm* form_;
};

TKovalinForm::TKovalinForm(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint), client_(new TKovalinFormClient(this)) {
  caption_gradient_.SetActive(true);
  setFont(font_.ToQFont());
  UpdateGeometry();
}

TKovalinForm::~TKovalinForm() {
  // Flags the gradient as busy, so a request for its pattern during destruction does not start a
  // new drawing.
  caption_gradient_.SetUpdating(true);
}

// The cast yields null for a null pointer and for any widget other than a form's client, so
// callers can pass an arbitrary parent widget.
TKovalinForm* TKovalinForm::FromClient(const QWidget* widget) {
  const auto* client = dynamic_cast<const TKovalinFormClient*>(widget);
  return client != nullptr ? client->Form() : nullptr;
}

// Works from the client size outward. With a 200 x 150 client and the sizeable style (border 6,
// caption 20) the window becomes 212 x 182 and the client sits at (6, 26). The colour key comes
// after the client is placed, because its region is offset by the client's position.
void TKovalinForm::UpdateGeometry() {
  const TFrameMetrics m = FrameMetricsOf(border_style_);
  resize(client_width_ + 2 * m.Border, client_height_ + 2 * m.Border + m.Caption);
  client_->setGeometry(m.Border, m.Border + m.Caption, client_width_, client_height_);
  ApplyColorKey();
  update();
}

// The client keeps its size when the style changes; the window around it grows or shrinks.
void TKovalinForm::SetBorderStyle(TFormBorderStyle style) {
  border_style_ = style;
  UpdateGeometry();
}

void TKovalinForm::SetClientWidth(int width) {
  // Negative widths become 0, so the window never gets smaller than its own borders.
  client_width_ = std::max(0, width);
  UpdateGeometry();
}

void TKovalinForm::SetClientHeight(int height) {
  client_height_ = std::max(0, height);
  UpdateGeometry();
}

void TKovalinForm::SetFont(const ui::TFont& font) {
  font_ = font;
  setFont(font_.ToQFont());
  RepaintFrame();
}

void TKovalinForm::SetColor(TColor color) {
  color_ = color;
  // The form and its client are separate widgets that both paint with this colour, so each needs
  // its own update.
  update();
  client_->update();
}

void TKovalinForm::SetColorField(TColor& field, TColor value) {
  field = value;
  RepaintFrame();
}

void TKovalinForm::SetHighliteColor(TColor c) {
  SetColorField(highlite_color_, c);
}
void TKovalinForm::SetMinorHighliteColor(TColor c) {
  SetColorField(minor_highlite_color_, c);
}
void TKovalinForm::SetFrameColor(TColor c) {
  SetColorField(frame_color_, c);
}
void TKovalinForm::SetShadowColor(TColor c) {
  SetColorField(shadow_color_, c);
}
void TKovalinForm::SetMinorShadowColor(TColor c) {
  SetColorField(minor_shadow_color_, c);
}

void TKovalinForm::SetCaptionBitmap(const ui::TImageList* list) {
  caption_bitmap_ = list;
  RepaintFrame();
}

void TKovalinForm::SetCloseButtonImageList(const ui::TImageList* list) {
  close_button_image_list_ = list;
  RepaintFrame();
}

// Setting the same pointer again is not short-circuited, so it also refreshes the form after the
// picture's pixels were changed in place. The picture has to outlive its use here, because only
// the pointer is kept. Child backgrounds are rebuilt last, once the new picture and client size
// are in place for them to copy from.
void TKovalinForm::SetBackgroundBitmap(const QImage* bitmap) {
  if (bitmap == nullptr) {
    return;
  }
  background_bitmap_ = bitmap;
  client_width_ = bitmap->width();
  client_height_ = bitmap->height();
  UpdateGeometry();
  client_->update();
  UpdateChildBackgrounds();
}

// The gradient setters only mark the pattern as stale; it is redrawn when the next PaintFrame asks
// for it. Several setters called in a row therefore cost one drawing.
void TKovalinForm::SetGradientColorBegin(TColor color) {
  caption_gradient_.SetColorBegin(color);
  RepaintFrame();
}
void TKovalinForm::SetGradientColorEnd(TColor color) {
  caption_gradient_.SetColorEnd(color);
  RepaintFrame();
}
void TKovalinForm::SetGradientReverse(bool value) {
  caption_gradient_.SetReverse(value);
  RepaintFrame();
}
void TKovalinForm::SetGradientRotation(int value) {
  caption_gradient_.SetRotation(value);
  RepaintFrame();
}
void TKovalinForm::SetGradientShift(int value) {
  caption_gradient_.SetShift(value);
  RepaintFrame();
}
void TKovalinForm::SetGradientStyle(TGradientStyle style) {
  caption_gradient_.SetStyle(style);
  RepaintFrame();
}

void TKovalinForm::SetTransparentColor(bool value) {
  transparent_color_ = value;
  ApplyColorKey();
}

void TKovalinForm::SetTransparentColorValue(TColor color) {
  transparent_color_value_ = color;
  ApplyColorKey();
}

// Starts from the full window and subtracts each horizontal run of key-coloured pixels as a
// rectangle one pixel high. Working in runs keeps the number of region operations far below one
// per pixel.
QRegion TKovalinForm::ColorKeyRegion() const {
  QRegion region(0, 0, width(), height());
  if (!transparent_color_ || background_bitmap_ == nullptr) {
    return region;
  }
  // The 32-bit format makes it valid to read each row as QRgb values. The top byte is masked off
  // on both sides of the comparison, so alpha plays no part in the match.
  const QImage image = background_bitmap_->convertToFormat(QImage::Format_RGB32);
  const QRgb key = ui::ToQRgb(transparent_color_value_) & 0x00FFFFFF;
  const QPoint origin = client_->pos();
  // The client can be resized after the picture was set, so the scan stops at the smaller of the
  // two sizes.
  const int w = std::min(image.width(), client_width_);
  const int h = std::min(image.height(), client_height_);
  for (int y = 0; y < h; ++y) {
    const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    int x = 0;
    while (x < w) {
      if ((line[x] & 0x00FFFFFF) != key) {
        ++x;
        continue;
      }
      const int start = x;
      while (x < w && (line[x] & 0x00FFFFFF) == key) {
        ++x;
      }
      // If pixels 3 to 5 of a row match, start is 3 and x has stopped at 6, so a rectangle 3 wide
      // is removed. Adding the client's origin turns picture coordinates into window coordinates.
      region -= QRegion(origin.x() + start, origin.y() + y, x - start, 1);
    }
  }
  return region;
}

bool TKovalinForm::PlatformShapesWindows() {
  // Qt's Wayland platform takes a window's mask as its input region only: what the mask cuts
  // out is still drawn.
  return !QGuiApplication::platformName().startsWith(QLatin1String("wayland"));
}

void TKovalinForm::ApplyColorKey() {
  // A form embedded in another widget is not a window, so it gets neither a mask nor holes.
  if (!isWindow()) {
    return;
  }
  // Emptied first, so that switching the keying off leaves no old holes for the client to clear.
  key_holes_ = QRegion();
  if (transparent_color_ && background_bitmap_ != nullptr) {
    const QRegion shape = ColorKeyRegion();
    // The mask also keeps the pointer from the cut-out pixels where the shape itself is not
    // shown.
    setMask(shape);
    if (!PlatformShapesWindows()) {
      // What the mask cuts out, moved from window to client coordinates because the client paints
      // the holes. With the client at (2, 22), window pixel (12, 32) becomes hole pixel (10, 10).
      key_holes_ = (QRegion(rect()) - shape).translated(-client_->pos());
      if (!testAttribute(Qt::WA_TranslucentBackground)) {
        setAttribute(Qt::WA_TranslucentBackground);
      }
      client_->update();
    }
  } else {
    clearMask();
  }
}

void TKovalinForm::RepaintFrame() {
  const TFrameMetrics m = FrameMetricsOf(border_style_);
  if (m.Border == 0 && m.Caption == 0) {
    return;
  }
  // Leaving out the client's rectangle spares the background picture a repaint whenever only the
  // frame changes, such as when the close button is pressed.
  update(QRegion(rect()) - QRegion(client_->geometry()));
}

// The bitmap is filled in each case, but the result differs: a form without a picture gives its
// plain colour and true, while a picture object holding no image gives the colour and false.
// Client and picture coordinates are the same, so the rectangle is used directly as the source.
bool TKovalinForm::CopyBackgroundTo(QImage& bitmap, const TRect& rect) const {
  if (background_bitmap_ == nullptr || background_bitmap_->isNull()) {
    bitmap.fill(ui::ToQRgb(color_));
    return background_bitmap_ == nullptr;
  }
  ui::TCanvas canvas(&bitmap);
  canvas.CopyRect(ui::Rect(0, 0, rect.Width(), rect.Height()), *background_bitmap_, rect);
  return true;
}

void TKovalinForm::UpdateChildBackgrounds() {
  TKvTransparentControl::UpdateChildBackgrounds(client_, false);
}

void TKovalinForm::Paint(ui::TCanvas& canvas, const QRegion& region) {
  // The colour goes down even when there is a picture, since the client may have been made larger
  // than the picture.
  canvas.SetBrushColor(color_);
  canvas.FillRect(ui::Rect(0, 0, client_width_, client_height_));
  if (background_bitmap_ == nullptr) {
    return;
  }
  // The picture is copied rectangle by rectangle of what is to be painted, each under a clip of
  // that rectangle alone: Qt then copies it as a block. Under the clip of the whole region (the
  // client area less its opaque controls, many rectangles) it would go through the generic
  // line-by-line fill, which spreads a picture this large over a pool of worker threads that
  // then stay in the program.
  const QRect whole(0, 0, width(), height());
  QPainter& painter = canvas.Painter();
  for (const QRect& rect : region) {
    const QRect piece = rect & whole;
    if (piece.isEmpty()) {
      continue;
    }
    painter.save();
    painter.setClipRect(piece);
    const ui::TRect area = ui::Bounds(piece.x(), piece.y(), piece.width(), piece.height());
    canvas.CopyRect(area, *background_bitmap_, area);
    painter.restore();
  }
}

void TKovalinForm::paintEvent(QPaintEvent*) {
  {
    // What the window system would paint under a frame: the face colour.
    ui::TCanvas canvas(this);
    canvas.SetBrushColor(color_);
    canvas.FillRect(ui::Rect(0, 0, width(), height()));
  }
  PaintFrame();
}

void TKovalinForm::PaintFrame() {
  if (border_style_ == bsNone) {
    return;
  }
  TNCCanvas canvas(this);
  const TRect r = canvas.WindowRect();
  const int w = r.Right + 1;
  const int h = r.Bottom + 1;
  // The border is recovered from the actual window width: (212 - 200) / 2 gives 6. The number of
  // rings below follows from it.
  const int b = (w - client_width_) / 2;

  if (b > 0) {
    canvas.SetPenColor(frame_color_);
    canvas.MoveTo(r.Left, r.Top);
    canvas.LineTo(r.Left, r.Bottom);
    canvas.LineTo(r.Right, r.Bottom);
    canvas.LineTo(r.Right, r.Top);
    canvas.LineTo(r.Left, r.Top);
  }
  // Draws one bevel ring. The shadow runs from bottom left along the bottom and up the right side,
  // and the highlight continues from that corner along the top and down the left, so the two
  // halves depend on being drawn in this order.
  const auto ring = [&](int inset, TColor shadow, TColor highlite) {
    const TRect q = ui::Rect(r.Left + inset, r.Top + inset, r.Right - inset, r.Bottom - inset);
    canvas.SetPenColor(shadow);
    canvas.MoveTo(q.Left, q.Bottom);
    canvas.LineTo(q.Right, q.Bottom);
    canvas.LineTo(q.Right, q.Top);
    canvas.SetPenColor(highlite);
    canvas.LineTo(q.Left, q.Top);
    canvas.LineTo(q.Left, q.Bottom);
  };
  if (b > 1) {
    ring(1, shadow_color_, highlite_color_);
  }
  if (b > 2) {
    ring(2, minor_shadow_color_, minor_highlite_color_);
  }
  if (b > 3) {
    ring(3, minor_shadow_color_, minor_highlite_color_);
  }

  // The bottom edge is what remains above the client. In the single style with a client height of
  // 150 the window is 174 high, so it lies at 174 - 2 - 150 = 22 and the caption spans 2 to 22,
  // its 20 pixels.
  const TRect caption = ui::Rect(b, b, w - b, h - b - client_height_);
  if (!caption.IsEmpty() && !caption_gradient_.Updating() &&
      caption_gradient_.Pattern() != nullptr) {
    canvas.StretchDraw(caption, *caption_gradient_.Pattern());
  }
  if (close_button_image_list_ != nullptr) {
    const int iw = close_button_image_list_->Width();
    // Recorded during painting, so mouse hits are tested against the place where the button was
    // last drawn.
    close_button_rect_ =
        ui::Bounds(caption.Right - iw, caption.Top, iw, close_button_image_list_->Height());
    close_button_image_list_->Draw(canvas, close_button_rect_.Left, close_button_rect_.Top,
                                   close_button_image_index_);
  }
  int icon_width = 0;
  if (has_caption_bitmap_ && caption_bitmap_ != nullptr) {
    icon_width = caption_bitmap_->Width();
    const int y = caption.Top + (caption.Height() - caption_bitmap_->Height()) / 2;
    caption_bitmap_->Draw(canvas, caption.Left, y, 0);
  }
  if (!windowTitle().isEmpty()) {
    canvas.SetFont(font_.ToQFont(), font_.Color);
    const QSize extent = canvas.TextExtent(windowTitle());
    canvas.TextOut(caption.Left + icon_width + 5,
                   caption.Top + (caption.Height() - extent.height()) / 2, windowTitle());
  }
  canvas.FreeHandle();
}

void TKovalinForm::mousePressEvent(QMouseEvent* event) {
  if (event->button() != Qt::LeftButton) {
    QWidget::mousePressEvent(event);
    return;
  }
  const QPoint p = event->position().toPoint();
  // A press on the close button returns before a move is prepared, so dragging off the button
  // cannot carry the window along.
  if (close_button_rect_.Contains(p.x(), p.y())) {
    close_button_down_ = true;
    close_button_image_index_ = 1;
    RepaintFrame();
    return;
  }
  // The rest of the frame and caption behaves like a system caption: dragging it moves the
  // window.
  move_pending_ = true;
  move_press_at_ = event->globalPosition().toPoint();
  drag_start_x_ = p.x();
  drag_start_y_ = p.y();
}

bool TKovalinForm::FollowPendingMove(QMouseEvent* event) {
  if (!move_pending_) {
    return false;
  }
  // The button is no longer held although no release reached the form, so the stale press is
  // dropped.
  if (!event->buttons().testFlag(Qt::LeftButton)) {
    move_pending_ = false;
    return false;
  }
  // A click is not a move. The window system's move takes the pointer from the moment it starts;
  // started on a press whose release has already gone by, it would carry the window with no
  // button held until the next click. So it starts only when the user is really dragging.
  const QPoint at = event->globalPosition().toPoint();
  // The horizontal and vertical distances are added. With a drag distance of 10, moving 6 right
  // and 4 down is just enough.
  if ((at - move_press_at_).manhattanLength() < QApplication::startDragDistance()) {
    return true;
  }
  move_pending_ = false;
  if (windowHandle() != nullptr && windowHandle()->startSystemMove()) {
    return true;
  }
  // Without a window manager that moves windows, the form follows the mouse itself.
  dragging_ = true;
  return true;
}

void TKovalinForm::mouseMoveEvent(QMouseEvent* event) {
  if (!close_button_down_) {
    FollowPendingMove(event);
    if (dragging_) {
      const QPoint p = event->position().toPoint();
      // Keeps the pressed point under the pointer. Pressed at x 30 with the pointer now at 37, the
      // window moves by 7, after which the pointer is at local x 30 again and nothing accumulates.
      move(x() + p.x() - drag_start_x_, y() + p.y() - drag_start_y_);
      return;
    }
    QWidget::mouseMoveEvent(event);
    return;
  }
  const QPoint p = event->position().toPoint();
  const bool inside = close_button_rect_.Contains(p.x(), p.y());
  // While the button is held its picture follows the pointer in and out; comparing with the
  // current index limits repaints to actual crossings.
  if (inside && close_button_image_index_ == 0) {
    close_button_image_index_ = 1;
    RepaintFrame();
  } else if (!inside && close_button_image_index_ == 1) {
    close_button_image_index_ = 0;
    RepaintFrame();
  }
}

void TKovalinForm::mouseReleaseEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    // Any left release ends a pending or running move, even when it belongs to the close button.
    move_pending_ = false;
    dragging_ = false;
  }
  if (!close_button_down_ || event->button() != Qt::LeftButton) {
    QWidget::mouseReleaseEvent(event);
    return;
  }
  close_button_down_ = false;
  close_button_image_index_ = 0;
  RepaintFrame();
  const QPoint p = event->position().toPoint();
  if (close_button_rect_.Contains(p.x(), p.y())) {
    // Closing comes last, after the pressed state was reset, so a form that is shown again starts
    // with a normal button and no member is touched after the call.
    close();
  }
}

void TKovalinForm::ClientMousePress(QMouseEvent* event) {
  // The event stays accepted on this early return, so Qt does not pass it up to the form, whose
  // own handler would take it for a press on the caption and prepare a move.
  if (!full_window_moving_ || event->button() != Qt::LeftButton) {
    return;
  }
  // The window system moves the window where it can; elsewhere the form follows the mouse.
  // Either starts once the press is dragged (see FollowPendingMove).
  move_pending_ = true;
  move_press_at_ = event->globalPosition().toPoint();
  drag_start_x_ = event->position().toPoint().x();
  drag_start_y_ = event->position().toPoint().y();
}

void TKovalinForm::ClientMouseMove(QMouseEvent* event) {
  FollowPendingMove(event);
  // The flag is checked again here, so turning it off in mid-drag stops the window from following.
  if (dragging_ && full_window_moving_) {
    const QPoint p = event->position().toPoint();
    move(x() + p.x() - drag_start_x_, y() + p.y() - drag_start_y_);
  }
}

void TKovalinForm::ClientMouseRelease(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    move_pending_ = false;
    dragging_ = false;
  }
}

// The caption is exactly as wide as the client, so the sum is a client width. An icon of 16, a
// title of 90 and a button of 18 give 16 + 5 + 90 + 5 + 18 = 134.
int TKovalinForm::ClientWidthForCaption() const {
  const int icon = has_caption_bitmap_ && caption_bitmap_ != nullptr ? caption_bitmap_->Width() : 0;
  const int close = close_button_image_list_ != nullptr ? close_button_image_list_->Width() : 0;
  const int title = QFontMetrics(font_.ToQFont()).horizontalAdvance(windowTitle());
  // The title starts 5 pixels after the icon (see PaintFrame) and keeps as much before the
  // close button.
  return icon + 5 + title + 5 + close;
}

void TKovalinForm::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  // SetCaption relies on this: it only sets the window title, and the resulting event repaints the
  // caption.
  if (event->type() == QEvent::WindowTitleChange || event->type() == QEvent::FontChange ||
      event->type() == QEvent::ActivationChange) {
    RepaintFrame();
  }
}

void TKovalinForm::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // The whole frame is redrawn, because the gradient is stretched to the caption's width and the
  // close button hangs on its right edge.
  RepaintFrame();
}

} // namespace vkx::skin
