// TKvBaseButtonControl: the common base of the painted check box and radio button. Keeps the
// behaviour of a standard button control (click on release or Space, the caption's accelerator,
// focus taken by a mouse press without clicking) and leaves the checked state to descendants.
#pragma once

#include <QString>
#include <functional>

#include "skin/kv_bitmap_button.h"
#include "skin/kv_control_types.h"
#include "skin/kv_transparent_control.h"
#include "ui/font.h"

namespace vkx::skin {

class TKvBaseButtonControl : public TKvTransparentControl {
  Q_OBJECT
public:
  explicit TKvBaseButtonControl(QWidget* parent = nullptr);
  ~TKvBaseButtonControl() override;

  // Set while a mouse press gives the control the focus, so that focusing does not click.
  bool ClicksDisabled() const { return clicks_disabled_; }
  void SetClicksDisabled(bool value) { clicks_disabled_ = value; }
  bool WordWrap() const { return word_wrap_; }
  void SetWordWrap(bool value);

  virtual bool GetChecked() const { return false; }
  virtual void SetChecked(bool) {}
  bool Checked() const { return GetChecked(); }

  TAlignment Alignment() const { return alignment_; }
  void SetAlignment(TAlignment value);
  QString Caption() const { return caption_; }
  void SetCaption(const QString& caption);
  QString Hint() const { return toolTip(); }
  void SetHint(const QString& hint) { setToolTip(hint); }
  const ui::TFont& Font() const { return font_; }
  void SetFont(const ui::TFont& font);
  bool TabStop() const { return focusPolicy() == Qt::StrongFocus; }
  void SetTabStop(bool value) { setFocusPolicy(value ? Qt::StrongFocus : Qt::ClickFocus); }

  // Fires OnClick.
  virtual void Click();

  TNotifyEvent OnClick, OnDblClick, OnEnter, OnExit;

protected:
  // The clicked notification of the button (mouse release on it, Space, accelerator).
  virtual void ButtonClicked() = 0;
  // The caption's accelerator was pressed.
  virtual void AcceleratorPressed() = 0;
  // Paints the background, then the caption at textLeft (check box 20, radio button 15) with
  // its focus rectangle; M is half the height. Answers the caption rectangle.
  ui::TRect PaintCaption(ui::TCanvas& canvas, int textLeft);
  // The glyph canvas: a 16-pixel-wide transparent strip the glyph is drawn on, placed at the
  // left (or at the right in right-to-left reading).
  void PlaceGlyph(ui::TCanvas& canvas, const QImage& glyph) const;
  bool RightToLeft() const { return layoutDirection() == Qt::RightToLeft; }

  bool event(QEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;
  void keyReleaseEvent(QKeyEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

private:
  bool clicks_disabled_ = false;
  bool word_wrap_ = false;
  bool mouse_pressed_ = false;
  bool space_pressed_ = false;
  TAlignment alignment_ = taRightJustify;
  QString caption_;
  ui::TFont font_;
  int shortcut_id_ = 0;
};

} // namespace vkx::skin
