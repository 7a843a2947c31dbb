#include "skin/al_combo_box.h"

#include "skin/kv_paint_utils.h"
#include "ui/application.h"

#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPalette>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <algorithm>

namespace vkx::skin {

namespace {

// The application's default font is `font` while this lives. Widgets already made keep theirs:
// Qt only posts them the change, and by the time they handle it the font is back. Qt counts the
// font as set by the program from then on, so a desktop font changed while the program runs no
// longer reaches the widgets that use the default font (the skinned ones set their own).
class ScopedApplicationFont {
public:
  explicit ScopedApplicationFont(const QFont& font) : kept_(QGuiApplication::font()) {
    QGuiApplication::setFont(font);
  }
  ~ScopedApplicationFont() { QGuiApplication::setFont(kept_); }
  ScopedApplicationFont(const ScopedApplicationFont&) = delete;
  ScopedApplicationFont& operator=(const ScopedApplicationFont&) = delete;

private:
  const QFont kept_;
};

} // namespace

TALCustomComboBox::TALCustomComboBox(QWidget* parent) : QComboBox(parent) {
  setFrame(false);
  setLayoutDirection(Qt::LeftToRight);
  setAttribute(Qt::WA_Hover);
  // Typed text stays text: Return does not add it to the list.
  setInsertPolicy(QComboBox::NoInsert);
  SetColor(color_);
  SetFont(font_);
  SetStyle(csDropDown);
  connect(this, qOverload<int>(&QComboBox::activated), this, [this](int) {
    if (OnSelect) {
      OnSelect();
    }
    if (OnChange) {
      OnChange();
    }
  });
}

void TALCustomComboBox::SetButtonColor(ui::TColor color) {
  button_color_ = color;
  update();
}

void TALCustomComboBox::SetBorderColor(ui::TColor color) {
  border_color_ = color;
  update();
}

void TALCustomComboBox::SetArrowColor(ui::TColor color) {
  arrow_color_ = color;
  update();
}

void TALCustomComboBox::SetColor(ui::TColor color) {
  color_ = color;
  QPalette p = palette();
  const QColor qc = ui::ToQColor(color);
  p.setColor(QPalette::Base, qc);
  p.setColor(QPalette::Window, qc);
  p.setColor(QPalette::Button, qc);
  setPalette(p);
  update();
}

void TALCustomComboBox::SetFont(const ui::TFont& font) {
  font_ = font;
  setFont(font_.ToQFont());
  QPalette p = palette();
  p.setColor(QPalette::Text, ui::ToQColor(font_.Color));
  p.setColor(QPalette::WindowText, ui::ToQColor(font_.Color));
  p.setColor(QPalette::ButtonText, ui::ToQColor(font_.Color));
  setPalette(p);
  update();
}

void TALCustomComboBox::SetStyle(TComboBoxStyle style) {
  style_ = style;
  if (style != csDropDownList && !lineEdit()) {
    // Qt's line edit lays its empty text out once in the application's default font while it is
    // made, before it takes the box's font: that alone opens the default font's file (which
    // nothing in the box draws) and keeps it, with its face, for the life of the program. Made
    // while the default font is the box's own, it opens only a font the box shows anyway.
    const ScopedApplicationFont boxFont(font_.ToQFont());
    setEditable(true);
  } else {
    setEditable(style != csDropDownList);
  }
  if (QLineEdit* edit = lineEdit()) {
    edit->setFrame(false);
    if (edit != connected_edit_) {
      // A new edit comes with every change to an editable style: connect each once.
      connected_edit_ = edit;
      connect(edit, &QLineEdit::textEdited, this, [this](const QString&) {
        if (OnChange) {
          OnChange();
        }
      });
    }
  }
  update();
}

void TALCustomComboBox::SetText(const QString& text) {
  if (isEditable()) {
    setEditText(text);
    return;
  }
  const int index = findText(text);
  if (index >= 0) {
    setCurrentIndex(index);
  }
}

void TALCustomComboBox::PaintCustomFrame(ui::TCanvas& canvas) {
  const ui::TRect r = ui::Rect(0, 0, width(), height());
  const bool noBorder = border_color_ == ui::clNone;
  // In a window that shows the keyboard focus (a dialog), a box that has it says so.
  const bool showFocus = focused_ && window()->property(ui::kFocusFramesProperty).toBool();
  // The frame: a one-pixel rectangle outline in the brush colour; in the highlight colour while
  // the box shows the focus, as an edit does.
  canvas.SetPenColor(showFocus  ? ui::FromQRgb(palette().color(QPalette::Highlight).rgb())
                     : noBorder ? color_
                                : border_color_);
  canvas.MoveTo(r.Left, r.Top);
  canvas.LineTo(r.Right - 1, r.Top);
  canvas.LineTo(r.Right - 1, r.Bottom - 1);
  canvas.LineTo(r.Left, r.Bottom - 1);
  canvas.LineTo(r.Left, r.Top);
  const int buttonLeft = r.Right - kScrollBarWidth - 3;
  const ui::TRect button = ui::Rect(buttonLeft, r.Top + 1, r.Right - 1, r.Bottom - 1);
  canvas.SetBrushColor(button_color_);
  canvas.FillRect(button);
  canvas.SetBrushColor(color_);
  canvas.FillRect(ui::Rect(buttonLeft, button.Top, buttonLeft + 5, button.Bottom));
  if (!noBorder) {
    canvas.SetPenColor(border_color_);
    canvas.MoveTo(buttonLeft + 4, r.Top);
    canvas.LineTo(buttonLeft + 4, r.Bottom);
  }
  const int x0 = r.Right - 10;
  const int y0 = r.Top + 10;
  canvas.SetPenColor(arrow_color_);
  canvas.MoveTo(x0, y0);
  canvas.LineTo(x0 + 5, y0);
  canvas.MoveTo(x0 + 1, y0 + 1);
  canvas.LineTo(x0 + 4, y0 + 1);
  canvas.MoveTo(x0 + 2, y0 + 2);
  canvas.LineTo(x0 + 3, y0 + 2);
  // A list that has the keyboard shows it round its text as well (the frame above covers the
  // style's own sign).
  if (showFocus && !isEditable() && buttonLeft > 6 && r.Bottom > 6) {
    DrawFocusRect(canvas, ui::Rect(r.Left + 2, r.Top + 2, buttonLeft - 1, r.Bottom - 2),
                  ui::FromQRgb(palette().color(QPalette::Text).rgb()));
  }
}

void TALCustomComboBox::initStyleOption(QStyleOptionComboBox* option) const {
  QComboBox::initStyleOption(option);
  if (isEditable()) {
    return;
  }
  // The style leaves its own room for a button; the flat frame paints a wider one over it.
  const QRect field =
      style()->subControlRect(QStyle::CC_ComboBox, option, QStyle::SC_ComboBoxEditField, this);
  const int right = std::min(field.right(), width() - kScrollBarWidth - 4);
  // The style draws the text one pixel inside the field on either side.
  const int room = std::max(0, right - field.left() + 1 - 2);
  option->currentText = option->fontMetrics.elidedText(option->currentText, Qt::ElideRight, room);
}

void TALCustomComboBox::paintEvent(QPaintEvent* event) {
  QComboBox::paintEvent(event);
  bool proceed = true;
  if (OnPaint) {
    OnPaint(this, proceed);
  }
  if (proceed) {
    ui::TCanvas canvas(this);
    PaintCustomFrame(canvas);
  }
}

void TALCustomComboBox::enterEvent(QEnterEvent* event) {
  QComboBox::enterEvent(event);
  mouse_inside_ = true;
  update();
}

void TALCustomComboBox::leaveEvent(QEvent* event) {
  QComboBox::leaveEvent(event);
  mouse_inside_ = false;
  update();
}

void TALCustomComboBox::focusInEvent(QFocusEvent* event) {
  QComboBox::focusInEvent(event);
  focused_ = true;
  update();
}

void TALCustomComboBox::focusOutEvent(QFocusEvent* event) {
  QComboBox::focusOutEvent(event);
  focused_ = false;
  update();
}

void TALCustomComboBox::hidePopup() {
  QComboBox::hidePopup();
  update();
  if (OnCloseUp) {
    OnCloseUp();
  }
}

void TALCustomComboBox::showPopup() {
  if (OnDropDown) {
    OnDropDown();
  }
  QComboBox::showPopup();
}

void TALCustomComboBox::keyReleaseEvent(QKeyEvent* event) {
  QComboBox::keyReleaseEvent(event);
  if (OnKeyUp && !event->isAutoRepeat()) {
    OnKeyUp(event->key(), event->modifiers());
  }
}

} // namespace vkx::skin
