// TKovalinGroupBox: a captioned container. Its frame runs one pixel inside the right and bottom
// edges, its top edge half a text line down, with a gap for the caption that starts at x = 8
// (from the right in right-to-left reading); with 3-D set a highlight copy lies one pixel down
// and right of the shadow frame. A disabled box embosses its caption.
#pragma once

#include <QString>

#include "skin/kv_transparent_control.h"
#include "ui/font.h"

namespace vkx::skin {

class TCustomKovalinGroupBox : public TKvTransparentControl {
  Q_OBJECT
public:
  explicit TCustomKovalinGroupBox(QWidget* parent = nullptr);

  TColor FrameHighlight() const { return frame_highlight_; }
  void SetFrameHighlight(TColor color);
  TColor FrameShadow() const { return frame_shadow_; }
  void SetFrameShadow(TColor color);
  QString Caption() const { return caption_; }
  void SetCaption(const QString& caption);
  QString Hint() const { return toolTip(); }
  void SetHint(const QString& hint) { setToolTip(hint); }
  bool Ctl3D() const { return ctl3d_; }
  void SetCtl3D(bool value);
  const ui::TFont& Font() const { return font_; }
  void SetFont(const ui::TFont& font);
  bool Enabled() const { return isEnabled(); }
  void SetEnabled(bool value);

  // The caption rectangle and the frame rectangle of the last layout (for the frame's gap).
  ui::TRect CaptionRect() const;
  ui::TRect FrameRect() const;

protected:
  void Paint(ui::TCanvas& canvas) override;
  bool event(QEvent* event) override;

private:
  void UpdateClientArea();

  TColor frame_highlight_ = ui::clBtnHighlight;
  TColor frame_shadow_ = ui::clBtnShadow;
  QString caption_;
  bool ctl3d_ = true;
  ui::TFont font_;
  int shortcut_id_ = 0;
};

class TKovalinGroupBox : public TCustomKovalinGroupBox {
  Q_OBJECT
public:
  explicit TKovalinGroupBox(QWidget* parent = nullptr) : TCustomKovalinGroupBox(parent) {}
};

} // namespace vkx::skin
