// TALComboBox: a combo box whose frame, drop-down button and arrow are painted flat over the
// control's own painting: a one-pixel border (in the control's colour when BorderColor is
// clNone, then without the separator line), a button area in ButtonColor 17 + 3 pixels wide at
// the right, and a small downward triangle. OnPaint may take over (clear its continue flag).
#pragma once

#include <QComboBox>
#include <QLineEdit>
#include <QPointer>
#include <QString>
#include <functional>

#include "ui/canvas.h"
#include "ui/color.h"
#include "ui/font.h"

namespace vkx::skin {

// Sender and the continue flag: leaving it true lets the control paint its own frame.
using TAlPaintEvent = std::function<void(QWidget* sender, bool& continuePainting)>;
using TComboNotifyEvent = std::function<void()>;
// A released key: its code and the modifiers held.
using TComboKeyEvent = std::function<void(int key, Qt::KeyboardModifiers modifiers)>;

class TALCustomComboBox : public QComboBox {
  Q_OBJECT
public:
  // Combo box styles by the numbers skin documents store.
  enum TComboBoxStyle { csDropDown = 0, csSimple = 1, csDropDownList = 2 };
  // Width of the system's vertical scroll bar, which the button area follows.
  static constexpr int kScrollBarWidth = 17;

  explicit TALCustomComboBox(QWidget* parent = nullptr);

  ui::TColor ButtonColor() const { return button_color_; }
  void SetButtonColor(ui::TColor color);
  ui::TColor BorderColor() const { return border_color_; }
  void SetBorderColor(ui::TColor color);
  ui::TColor ArrowColor() const { return arrow_color_; }
  void SetArrowColor(ui::TColor color);
  ui::TColor Color() const { return color_; }
  void SetColor(ui::TColor color);
  const ui::TFont& Font() const { return font_; }
  void SetFont(const ui::TFont& font);
  TComboBoxStyle Style() const { return style_; }
  void SetStyle(TComboBoxStyle style);
  QString Text() const { return currentText(); }
  void SetText(const QString& text);

  bool MouseInside() const { return mouse_inside_; }
  bool Focused() const { return focused_; }

  QString CustomProperty;
  TAlPaintEvent OnPaint;
  // The user changed the text (typing or choosing an item); text set from code is silent.
  TComboNotifyEvent OnChange;
  // The user chose an item of the list.
  TComboNotifyEvent OnSelect;
  TComboNotifyEvent OnDropDown, OnCloseUp;
  TComboKeyEvent OnKeyUp;

protected:
  // Paints the flat frame on a canvas of the control.
  virtual void PaintCustomFrame(ui::TCanvas& canvas);
  void paintEvent(QPaintEvent* event) override;
  // The shown item ends in "…" where it would run under the drop button.
  void initStyleOption(QStyleOptionComboBox* option) const override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
  void focusInEvent(QFocusEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;
  void hidePopup() override;
  void showPopup() override;
  void keyReleaseEvent(QKeyEvent* event) override;

private:
  ui::TColor button_color_ = ui::clBtnFace;
  ui::TColor border_color_ = ui::clBlack;
  ui::TColor arrow_color_ = ui::clBlack;
  ui::TColor color_ = ui::clWindow;
  ui::TFont font_;
  TComboBoxStyle style_ = csDropDown;
  bool mouse_inside_ = false;
  bool focused_ = false;
  QPointer<QLineEdit> connected_edit_;
};

class TALComboBox : public TALCustomComboBox {
  Q_OBJECT
public:
  explicit TALComboBox(QWidget* parent = nullptr) : TALCustomComboBox(parent) {}
};

} // namespace vkx::skin
