#include "skin/kv_skin_control.h"

#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QStatusBar>

#include "skin/kv_bitmap_button.h"
#include "skin/kv_transparent_control.h"
#include "skin/skin_data_parser.h"
#include "skin/skin_values.h"

namespace vkx::skin {

TKvSkinControl::TKvSkinControl(TSkinControlKind kind, int formIdentity, QWidget* parent)
    : Kind(kind), FormIdentity(formIdentity), Parent(parent) {}

TKvSkinControl::~TKvSkinControl() {
  if (QWidget* control = control_.data()) {
    control_.clear();
    delete control;
  }
}

void TKvSkinControl::Read(const pugi::xml_node& n) {
  Transparent = ReadFlag(n, "transparent", false);
  Left = ReadInteger(n, "left", 0);
  Top = ReadInteger(n, "top", 0);
  Width = ReadInteger(n, "width", 20);
  Height = ReadInteger(n, "height", 10);
  Color = ReadColor(n, "color", 0xFFFFFF);
  Gradient = ReadFlag(n, "gradient", false);
  GradientBegin = ReadColor(n, "gradient_begin", 0xFFFFFF);
  GradientEnd = ReadColor(n, "gradient_end", 0xFFFFFF);
  GradientStyle = ReadTableValue(n, "gradient_style", kGradientStyleTable, gsLinearV);
  FontName = ReadText(n, "font_name", QString());
  FontSize = ReadInteger(n, "font_size", 8);
  FontColor = ReadColor(n, "font_color", 0);
  FontCharset = ReadInteger(n, "font_charset", 0);
  FontHeight = ReadInteger(n, "font_height", 0);
  FontStyle = 0;
  if (const pugi::xml_node style = n.child("font_style")) {
    const int bit = LookupValue(kFontStyleTable, style.child_value(), -1);
    if (bit >= 0) {
      FontStyle = static_cast<ui::TFontStyles>(1u << bit);
    }
  }
  AutoRepeat = ReadFlag(n, "auto_repeat", false);
  Min = ReadInteger(n, "min", 0);
  Max = ReadInteger(n, "max", 100);
  ReadOnly = ReadFlag(n, "readonly", false);
  AutoSize = ReadFlag(n, "auto_size", true);
  BorderStyle = ReadTableValue(n, "border_style", kListBoxBorderStyleTable, 1);
  Align = ReadTableValue(n, "align", kAlignTable, 0);
  PaintMode = ReadTableValue(n, "paint_mode", kPaintModeTable, 0);
  ScrollBars = ReadTableValue(n, "scrollbars", kScrollBarsTable, 0);
  ComboStyle = ReadTableValue(n, "style", kComboBoxStyleTable, 0);
  Alignment = ReadTableValue(n, "alignment", kTextAlignmentTable, 0);
  ProgressBarKind = ReadTableValue(n, "progressbar_kind", kProgressBarKindTable, 0);
  ProgressBarLook = ReadTableValue(n, "progressbar_look", kProgressBarLookTable, 0);
  ShowFullBlock = ReadFlag(n, "show_full_block", false);
  RoundCorner = ReadFlag(n, "round_corner", true);
  ProgressBarGradientBegin = ReadColor(n, "progressbar_gradient_begin", 0xFFFFFF);
  ProgressBarGradientEnd = ReadColor(n, "progressbar_gradient_end", 0xFFFFFF);
  ProgressBarStyle = ReadTableValue(n, "progressbar_style", kDrawingStyleTable, 0);
  ProgressBarPaintMode = ReadTableValue(n, "progressbar_paint_mode", kPaintModeTable, 0);
  ProgressBarImageName = ReadText(n, "progressbar_image_tag", QString());
  TickMarks = ReadTableValue(n, "tick_marks", kTickMarksTable, 2);
  TickStyle = ReadTableValue(n, "tick_style", kTickStyleTable, 1);
  Frequency = ReadInteger(n, "frequency", 10);
  Orientation = ReadTableValue(n, "orientation", kOrientationTable, 0);
  ReversePosition = ReadFlag(n, "reverse_position", false);
  TickColor = ReadColor(n, "tick_color", 0xFFFFFF);
  DisabledTickColor = ReadColor(n, "tick_color_disabled", 0xFFFFFF);
  SlideStyle = ReadTableValue(n, "slide_style", kDrawingStyleTable, 0);
  SlidePaintMode = ReadTableValue(n, "slide_paint_mode", kPaintModeTable, 0);
  SlideImageName = ReadText(n, "slide_image_tag", QString());
  // The document's own spellings of these element names.
  SlideBorderColor = ReadColor(n, "slide_border_color", 0xFFFFFF);
  DisabledSlideBorderColor = ReadColor(n, "slide_border_color_disbaled", 0xFFFFFF);
  SlideFaceColor = ReadColor(n, "slide_face_color", 0xFFFFFF);
  DisabledSlideFaceColor = ReadColor(n, "slide_face_color_diabled", 0xFFFFFF);
  ThumbStyle = ReadTableValue(n, "thumb_style", kDrawingStyleTable, 0);
  ThumbPaintMode = ReadTableValue(n, "thumb_paint_mode", kPaintModeTable, 0);
  ThumbImageNormal = ReadText(n, "thumb_image_normal_tag", QString());
  ThumbImageHover = ReadText(n, "thumb_image_hover_tag", QString());
  ThumbImagePressed = ReadText(n, "thumb_image_pressed_tag", QString());
  ThumbImageDisabled = ReadText(n, "thumb_image_disabled_tag", QString());
  ThumbBorderColor = ReadColor(n, "thumb_border_color", 0xFFFFFF);
  ThumbFaceColor = ReadColor(n, "thumb_face_color", 0xFFFFFF);
  ThumbBorderColorHover = ReadColor(n, "thumb_border_color_hover", 0xFFFFFF);
  ThumbFaceColorHover = ReadColor(n, "thumb_face_color_hover", 0xFFFFFF);
  ThumbBorderColorPressed = ReadColor(n, "thumb_border_color_pressed", 0xFFFFFF);
  ThumbFaceColorPressed = ReadColor(n, "thumb_face_color_pressed", 0xFFFFFF);
  ThumbBorderColorDisabled = ReadColor(n, "thumb_border_color_disabled", 0xFFFFFF);
  ThumbFaceColorDisabled = ReadColor(n, "thumb_face_color_disbaled", 0xFFFFFF);
  HighlightColor = ReadColor(n, "highlight_color", 0xFFFFFF);
  ImageName = ReadText(n, "image", QString());
}

ui::TFont TKvSkinControl::MakeFont(const ui::TFont& base) const {
  ui::TFont font = base;
  if (!FontName.isEmpty()) {
    font.Name = FontName;
  }
  font.SetSize(FontSize);
  font.Charset = FontCharset;
  font.Color = FontColor;
  font.Style = FontStyle;
  if (FontHeight != 0) {
    font.SetHeight(FontHeight);
  }
  return font;
}

namespace {

void ApplyQtFont(QWidget* widget, const ui::TFont& font) {
  widget->setFont(font.ToQFont());
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, ui::ToQColor(font.Color));
  palette.setColor(QPalette::Text, ui::ToQColor(font.Color));
  widget->setPalette(palette);
}

void ApplyQtColor(QWidget* widget, ui::TColor color) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Base, ui::ToQColor(color));
  palette.setColor(QPalette::Window, ui::ToQColor(color));
  palette.setColor(QPalette::Button, ui::ToQColor(color));
  widget->setPalette(palette);
  widget->setAutoFillBackground(true);
}

// A painted stand-in with the background values of a panel; used for the kinds whose own
// control classes take its place as they are built.
TKvTransparentControl* MakePaintedControl(const TKvSkinControl& c) {
  auto* control = new TKvTransparentControl();
  control->SetColor(c.Color);
  control->SetTransparent(c.Transparent);
  control->SetGradientBackground(c.Gradient);
  control->SetGradientColorBegin(c.GradientBegin);
  control->SetGradientColorEnd(c.GradientEnd);
  control->SetGradientStyle(static_cast<TGradientStyle>(c.GradientStyle));
  return control;
}

} // namespace

QWidget* TKvSkinControl::CreateControl() {
  QWidget* control = nullptr;
  switch (Kind) {
  case skButton: {
    auto* button = new TKvBitmapButton();
    button->SetPaintMode(static_cast<TPaintMode>(PaintMode));
    button->SetAutoRepeat(AutoRepeat);
    button->SetFont(MakeFont(button->Font()));
    control = button;
    break;
  }
  case skPanel:
  case skTrackBar:
  case skProgressBar:
  case skTrackAndProgressBar:
  case skLine:
  case skImage:
    control = MakePaintedControl(*this);
    break;
  case skGroupBox: {
    auto* group = MakePaintedControl(*this);
    group->setFont(MakeFont(ui::TFont()).ToQFont());
    control = group;
    break;
  }
  case skComboBox: {
    auto* combo = new QComboBox();
    ApplyQtColor(combo, Color);
    ApplyQtFont(combo, MakeFont(ui::TFont()));
    combo->setEditable(ComboStyle != 2);
    control = combo;
    break;
  }
  case skLabel: {
    auto* label = new QLabel();
    if (!Transparent) {
      ApplyQtColor(label, Color);
    }
    ApplyQtFont(label, MakeFont(ui::TFont()));
    const Qt::Alignment horizontal = Alignment == 2   ? Qt::AlignHCenter
                                     : Alignment == 1 ? Qt::AlignRight
                                                      : Qt::AlignLeft;
    label->setAlignment(horizontal | Qt::AlignVCenter);
    control = label;
    break;
  }
  case skMemo: {
    auto* memo = new QPlainTextEdit();
    ApplyQtColor(memo, Color);
    ApplyQtFont(memo, MakeFont(ui::TFont()));
    memo->setReadOnly(ReadOnly);
    memo->setVerticalScrollBarPolicy((ScrollBars & 2) != 0 ? Qt::ScrollBarAlwaysOn
                                                           : Qt::ScrollBarAlwaysOff);
    memo->setHorizontalScrollBarPolicy((ScrollBars & 1) != 0 ? Qt::ScrollBarAlwaysOn
                                                             : Qt::ScrollBarAlwaysOff);
    control = memo;
    break;
  }
  case skStatusBar: {
    auto* bar = new QStatusBar();
    ApplyQtFont(bar, MakeFont(ui::TFont()));
    ApplyQtColor(bar, Color);
    control = bar;
    break;
  }
  case skListBox: {
    auto* list = new QListWidget();
    ApplyQtColor(list, Color);
    ApplyQtFont(list, MakeFont(ui::TFont()));
    list->setFrameShape(BorderStyle == 0 ? QFrame::NoFrame : QFrame::Box);
    control = list;
    break;
  }
  case skUnknown:
    return nullptr;
  }
  if (Parent != nullptr) {
    control->setParent(Parent);
  }
  control->setObjectName(Name);
  control->setGeometry(Left, Top, Width, Height);
  control_ = control;
  return control;
}

void TKvSkinControl::AssignPictures(TKvSkinDataParser&) {
  // The slider and image classes take their pictures here once they exist; their stand-ins
  // show the background only.
}

} // namespace vkx::skin
