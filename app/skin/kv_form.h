// TKovalinForm: the base of every window of the program. A frameless window that paints its own
// frame rings, caption gradient, caption icon, caption text and close button from skin values,
// shows an optional background picture in its client area, lets the user drag it by the client
// area, and hands transparent controls placed on it the part of its background under them.
#pragma once

#include <QImage>
#include <QPoint>
#include <QRegion>
#include <QString>
#include <QWidget>

#include "skin/kv_gradient.h"
#include "ui/canvas.h"
#include "ui/color.h"
#include "ui/font.h"
#include "ui/image_list.h"
#include "ui/rect.h"

namespace vkx::skin {

using ui::TColor;
using ui::TRect;

// Numbers as stored in skin documents.
enum TFormBorderStyle { bsNone = 0, bsSingle = 1, bsSizeable = 2, bsDialog = 3 };

// Frame thickness (each side) and caption height of a border style. The windows draw their own
// frames, so these are the program's own constants:
//   none      0 frame, no caption
//   single    2 frame (rings 0 and 1), caption 20
//   dialog    3 frame (rings 0 to 2), caption 20
//   sizable   6 frame (rings 0 to 3 and two pixels of face colour), caption 20
struct TFrameMetrics {
  int Border = 0;
  int Caption = 0;
};
TFrameMetrics FrameMetricsOf(TFormBorderStyle style);

class TKovalinForm : public QWidget {
  Q_OBJECT
public:
  explicit TKovalinForm(QWidget* parent = nullptr);
  ~TKovalinForm() override;

  // Frame and client area.
  TFormBorderStyle BorderStyle() const { return border_style_; }
  void SetBorderStyle(TFormBorderStyle style);
  int ClientWidth() const { return client_width_; }
  void SetClientWidth(int width);
  int ClientHeight() const { return client_height_; }
  void SetClientHeight(int height);
  // The client area: the parent of the form's controls.
  QWidget* Client() const { return client_; }
  // The form whose client area the widget is, or null.
  static TKovalinForm* FromClient(const QWidget* widget);

  QString Caption() const { return windowTitle(); }
  void SetCaption(const QString& caption) { setWindowTitle(caption); }
  // The narrowest client width at which the caption's icon and whole title end before the close
  // button, in the form's caption font.
  int ClientWidthForCaption() const;
  // The form's font; its controls inherit it. A change repaints the frame.
  const ui::TFont& Font() const { return font_; }
  void SetFont(const ui::TFont& font);
  // Colour of the client area without a background picture.
  TColor Color() const { return color_; }
  void SetColor(TColor color);

  TColor HighliteColor() const { return highlite_color_; }
  void SetHighliteColor(TColor color);
  TColor MinorHighliteColor() const { return minor_highlite_color_; }
  void SetMinorHighliteColor(TColor color);
  TColor FrameColor() const { return frame_color_; }
  void SetFrameColor(TColor color);
  TColor ShadowColor() const { return shadow_color_; }
  void SetShadowColor(TColor color);
  TColor MinorShadowColor() const { return minor_shadow_color_; }
  void SetMinorShadowColor(TColor color);

  bool HasCaptionBitmap() const { return has_caption_bitmap_; }
  void SetHasCaptionBitmap(bool value) { has_caption_bitmap_ = value; }
  const ui::TImageList* CaptionBitmap() const { return caption_bitmap_; }
  void SetCaptionBitmap(const ui::TImageList* list);
  // Not owned. Null is ignored (the current picture stays). The client area takes its size.
  const QImage* BackgroundBitmap() const { return background_bitmap_; }
  void SetBackgroundBitmap(const QImage* bitmap);
  // Close button pictures: 0 normal, 1 pressed. Not owned.
  const ui::TImageList* CloseButtonImageList() const { return close_button_image_list_; }
  void SetCloseButtonImageList(const ui::TImageList* list);

  TColor GradientColorBegin() const { return caption_gradient_.ColorBegin(); }
  void SetGradientColorBegin(TColor color);
  TColor GradientColorEnd() const { return caption_gradient_.ColorEnd(); }
  void SetGradientColorEnd(TColor color);
  bool GradientReverse() const { return caption_gradient_.Reverse(); }
  void SetGradientReverse(bool value);
  int GradientRotation() const { return caption_gradient_.Rotation(); }
  void SetGradientRotation(int value);
  int GradientShift() const { return caption_gradient_.Shift(); }
  void SetGradientShift(int value);
  TGradientStyle GradientStyle() const { return caption_gradient_.Style(); }
  void SetGradientStyle(TGradientStyle style);
  const TKovalinGradient& CaptionGradient() const { return caption_gradient_; }

  bool FullWindowMoving() const { return full_window_moving_; }
  void SetFullWindowMoving(bool value) { full_window_moving_ = value; }
  // Colour keying: pixels of the background picture in the key colour are cut out of the window.
  bool TransparentColor() const { return transparent_color_; }
  void SetTransparentColor(bool value);
  TColor TransparentColorValue() const { return transparent_color_value_; }
  void SetTransparentColorValue(TColor color);

  // Close button and drag state.
  TRect CloseButtonRect() const { return close_button_rect_; }
  bool CloseButtonDown() const { return close_button_down_; }
  int CloseButtonImageIndex() const { return close_button_image_index_; }
  bool Dragging() const { return dragging_; }

  // The part Rect (client coordinates) of the client background, into the whole bitmap.
  bool CopyBackgroundTo(QImage& bitmap, const TRect& rect) const;
  // Marks the background of every transparent painted control on the form stale and rebuilds it.
  void UpdateChildBackgrounds();
  // Schedules a repaint of the frame and caption.
  void RepaintFrame();
  // The window region left after colour keying (the whole window without keying).
  QRegion ColorKeyRegion() const;
  // Whether the display platform cuts a window to its mask. Where it does not, the colour-keyed
  // pixels are drawn transparent on a window with an alpha channel instead.
  static bool PlatformShapesWindows();

protected:
  // Paints the frame rings, caption bar, close button, icon and text on the whole window.
  virtual void PaintFrame();
  // Paints `region` of the client area (client coordinates).
  virtual void Paint(ui::TCanvas& canvas, const QRegion& region);

  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void changeEvent(QEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

private:
  friend class TKovalinFormClient;
  void ClientMousePress(QMouseEvent* event);
  void ClientMouseMove(QMouseEvent* event);
  void ClientMouseRelease(QMouseEvent* event);
  // Starts the window system's move once a pending press has been dragged far enough; answers
  // whether the event was taken.
  bool FollowPendingMove(QMouseEvent* event);
  void UpdateGeometry();
  void ApplyColorKey();
  void SetColorField(TColor& field, TColor value);

  QWidget* client_;
  TKovalinGradient caption_gradient_;
  TFormBorderStyle border_style_ = bsSingle;
  int client_width_ = 200;
  int client_height_ = 150;
  ui::TFont font_;
  TColor color_ = ui::clBtnFace;
  TColor highlite_color_ = 0xD0D0D0;
  TColor minor_highlite_color_ = 0xA0A0A0;
  TColor frame_color_ = 0xFFFFFF;
  TColor shadow_color_ = 0x707070;
  TColor minor_shadow_color_ = 0x808080;
  TRect close_button_rect_{};
  const ui::TImageList* close_button_image_list_ = nullptr;
  bool close_button_down_ = false;
  int close_button_image_index_ = 0;
  bool has_caption_bitmap_ = true;
  const ui::TImageList* caption_bitmap_ = nullptr;
  const QImage* background_bitmap_ = nullptr;
  // The colour-keyed pixels (client coordinates) drawn transparent where the platform shows no
  // window shapes; empty elsewhere.
  QRegion key_holes_;
  bool dragging_ = false;
  int drag_start_x_ = 0;
  int drag_start_y_ = 0;
  // A left press on the caption or on a full-window-moving client that becomes a move only once
  // the pointer has travelled the drag distance with the button held (global coordinates).
  bool move_pending_ = false;
  QPoint move_press_at_;
  bool full_window_moving_ = false;
  bool transparent_color_ = false;
  TColor transparent_color_value_ = 0;
};

} // namespace vkx::skin
