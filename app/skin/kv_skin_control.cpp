/*
 * Turns one control description from a skin document into a live widget. Read copies the XML
 * values into plain fields, CreateControl picks a widget class by Kind, applies the fields that
 * class takes and stores the result in control_, and AssignPictures then fetches images from the
 * parser. The order matters: CreateControl uses what the fields hold at that moment, and
 * AssignPictures does nothing until control_ is set. Values chosen from tables stay plain ints
 * until they are cast to a widget's enum, so table numbers and enum values must agree.
 */
#include "skin/kv_skin_control.h"

#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QStatusBar>

#include "skin/al_combo_box.h"
#include "skin/kv_bitmap_button.h"
#include "skin/kv_group_box.h"
#include "skin/kv_image.h"
#include "skin/kv_line.h"
#include "skin/kv_panel.h"
#include "skin/kv_track_bar_and_progress_bar.h"
#include "skin/kv_transparent_control.h"
#include "skin/q_progress_bar.h"
#include "skin/skin_data_parser.h"
#include "skin/skin_values.h"
#include "skin/xi_track_bar.h"

namespace vkx::skin {

TKvSkinControl::TKvSkinControl(TSkinControlKind kind, int formIdentity, QWidget* parent)
    : Kind(kind), FormIdentity(formIdentity), Parent(parent) {}

// The widget is deleted here even when it has a Parent; a QWidget takes itself out of its parent
// as it is destroyed, so the parent does not delete it again. The pointer is cleared first so that
// nothing run during the deletion can reach the dying widget through control_.
TKvSkinControl::~TKvSkinControl() {
  if (QWidget* control = control_.data()) {
    control_.clear();
    delete control;
  }
}

// Reads the same elements whatever the Kind, so CreateControl finds a value in each field read
// here. The last argument of a read call is the value for a document that gives none.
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
  // Reset first, because the lines below set a style only for a name they know; otherwise a second
  // Read could keep the old one.
  FontStyle = 0;
  if (const pugi::xml_node style = n.child("font_style")) {
    // The table gives a bit position, not a mask: position 2 becomes 1u << 2 = 4. Only the first
    // font_style element is looked at, so at most one style is set. An unknown name gives -1,
    // which must not reach the shift.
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
  // Here the face name has the odd spelling while the border name above is regular; both have to
  // match the document's elements.
  ThumbFaceColorDisabled = ReadColor(n, "thumb_face_color_disbaled", 0xFFFFFF);
  HighlightColor = ReadColor(n, "highlight_color", 0xFFFFFF);
  ImageName = ReadText(n, "image", QString());
}

// Lays the document's font over base. An empty FontName keeps the name from base, but size,
// charset, colour and style are replaced in any case, so a document without font values gives size
// 8 and colour 0.
ui::TFont TKvSkinControl::MakeFont(const ui::TFont& base) const {
  ui::TFont font = base;
  if (!FontName.isEmpty()) {
    font.Name = FontName;
  }
  font.SetSize(FontSize);
  font.Charset = FontCharset;
  font.Color = FontColor;
  font.Style = FontStyle;
  // 0 stands for no height given. The height comes after the size so that it is applied last when
  // the document has both.
  if (FontHeight != 0) {
    font.SetHeight(FontHeight);
  }
  return font;
}

namespace {

void ApplyQtFont(QWidget* widget, const ui::TFont& font) {
  widget->setFont(font.ToQFont());
  // Changes only the text roles in a copy of the current palette, so colours from ApplyQtColor
  // survive and the two routines can run in either order. QLabel draws its text with WindowText,
  // the memo and the list with Text.
  QPalette palette = widget->palette();
  palette.setColor(QPalette::WindowText, ui::ToQColor(font.Color));
  palette.setColor(QPalette::Text, ui::ToQColor(font.Color));
  widget->setPalette(palette);
}

void ApplyQtColor(QWidget* widget, ui::TColor color) {
  QPalette palette = widget->palette();
  // The memo and the list fill their area from Base, labels from Window; setting the roles
  // together lets one routine serve them.
  palette.setColor(QPalette::Base, ui::ToQColor(color));
  palette.setColor(QPalette::Window, ui::ToQColor(color));
  palette.setColor(QPalette::Button, ui::ToQColor(color));
  widget->setPalette(palette);
  // Without this flag a QLabel would not paint its Window colour.
  widget->setAutoFillBackground(true);
}

// The background values every painted control takes like a panel: colour, transparency and
// the gradient.
void ApplyBackground(TKvTransparentControl* control, const TKvSkinControl& c) {
  control->SetColor(c.Color);
  control->SetTransparent(c.Transparent);
  control->SetGradientBackground(c.Gradient);
  control->SetGradientColorBegin(c.GradientBegin);
  control->SetGradientColorEnd(c.GradientEnd);
  control->SetGradientStyle(static_cast<TGradientStyle>(c.GradientStyle));
}

TXiTrackBar* MakeTrackBar(const TKvSkinControl& c) {
  auto* bar = new TXiTrackBar();
  ApplyBackground(bar, c);
  // The track bar paints its background in BackColor.
  bar->SetBackColor(c.Color);
  bar->SetMin(c.Min);
  bar->SetMax(c.Max);
  bar->SetTickMarks(static_cast<TTickMark>(c.TickMarks));
  bar->SetTickStyle(static_cast<TTickStyle>(c.TickStyle));
  bar->SetFrequency(c.Frequency);
  bar->SetOrientation(static_cast<TTrackBarOrientation>(c.Orientation));
  return bar;
}

// Goes without ApplyBackground and MakeFont: the gradient pair becomes the bar's start and final
// colours, and only name, size and charset of the font are taken, so the bar's own font colour and
// style stay.
TQProgressBar* MakeProgressBar(const TKvSkinControl& c) {
  auto* bar = new TQProgressBar();
  bar->setBackgroundColor(c.Color);
  bar->setStartColor(c.GradientBegin);
  bar->setFinalColor(c.GradientEnd);
  bar->setMaximum(c.Max);
  bar->setRoundCorner(c.RoundCorner);
  bar->setOrientation(static_cast<TTrackBarOrientation>(c.Orientation));
  bar->setShowFullBlock(c.ShowFullBlock);
  bar->setBarKind(static_cast<TQBarKind>(c.ProgressBarKind));
  bar->setBarLook(static_cast<TQBarLook>(c.ProgressBarLook));
  ui::TFont font = bar->font();
  if (!c.FontName.isEmpty()) {
    font.Name = c.FontName;
  }
  font.SetSize(c.FontSize);
  font.Charset = c.FontCharset;
  // The published font object, and through the setter the caption's font too.
  bar->font() = font;
  bar->setFont(font);
  return bar;
}

// Passes on styles and colours only; the images for slide, progress bar and thumb come from
// AssignPictures. The document's hover and pressed values go to the setters named Over and Down.
TKovalinTrackBarAndProgressBar* MakeVolumeSlider(const TKvSkinControl& c) {
  auto* bar = new TKovalinTrackBarAndProgressBar();
  ApplyBackground(bar, c);
  bar->SetMin(c.Min);
  bar->SetMax(c.Max);
  bar->SetTickMarks(static_cast<TTickMark>(c.TickMarks));
  bar->SetTickStyle(static_cast<TTickStyle>(c.TickStyle));
  bar->SetFrequency(c.Frequency);
  bar->SetOrientation(static_cast<TTrackBarOrientation>(c.Orientation));
  bar->SetProgressBarGradientColorBegin(c.ProgressBarGradientBegin);
  bar->SetProgressBarGradientColorEnd(c.ProgressBarGradientEnd);
  bar->SetProgressBarStyle(static_cast<TDrawStyle>(c.ProgressBarStyle));
  bar->SetProgressBarPaintMode(static_cast<TPaintMode>(c.ProgressBarPaintMode));
  bar->SetReversePosition(c.ReversePosition);
  bar->SetTickColor(c.TickColor);
  bar->SetDisabledTickColor(c.DisabledTickColor);
  bar->SetSlideStyle(static_cast<TDrawStyle>(c.SlideStyle));
  bar->SetSlidePaintMode(static_cast<TPaintMode>(c.SlidePaintMode));
  bar->SetSlideBorderColor(c.SlideBorderColor);
  bar->SetDisabledSlideBorderColor(c.DisabledSlideBorderColor);
  bar->SetSlideFaceColor(c.SlideFaceColor);
  bar->SetDisabledSlideFaceColor(c.DisabledSlideFaceColor);
  bar->SetThumbStyle(static_cast<TDrawStyle>(c.ThumbStyle));
  bar->SetThumbPaintMode(static_cast<TPaintMode>(c.ThumbPaintMode));
  bar->SetThumbBorderColor(c.ThumbBorderColor);
  bar->SetThumbFaceColor(c.ThumbFaceColor);
  bar->SetOverThumbBorderColor(c.ThumbBorderColorHover);
  bar->SetOverThumbFaceColor(c.ThumbFaceColorHover);
  bar->SetDownThumbBorderColor(c.ThumbBorderColorPressed);
  bar->SetDownThumbFaceColor(c.ThumbFaceColorPressed);
  bar->SetDisabledThumbBorderColor(c.ThumbBorderColorDisabled);
  bar->SetDisabledThumbFaceColor(c.ThumbFaceColorDisabled);
  return bar;
}

} // namespace

// Each case that makes a widget makes it without a parent, and the shared end of the method
// attaches, names, places and stores it. A new case must set control before its break, since the
// end uses it without a null test.
QWidget* TKvSkinControl::CreateControl() {
  QWidget* control = nullptr;
  switch (Kind) {
  case skButton: {
    auto* button = new TKvBitmapButton();
    button->SetPaintMode(static_cast<TPaintMode>(PaintMode));
    button->SetAutoRepeat(AutoRepeat);
    // Painted controls pass their own font as base, so a missing font_name keeps the name they
    // came with; the Qt widgets below start from a default TFont.
    button->SetFont(MakeFont(button->Font()));
    control = button;
    break;
  }
  case skPanel: {
    auto* panel = new TKovalinPanel();
    ApplyBackground(panel, *this);
    control = panel;
    break;
  }
  case skGroupBox: {
    auto* group = new TKovalinGroupBox();
    ApplyBackground(group, *this);
    group->SetFont(MakeFont(group->Font()));
    control = group;
    break;
  }
  case skTrackBar:
    control = MakeTrackBar(*this);
    break;
  case skProgressBar:
    control = MakeProgressBar(*this);
    break;
  case skTrackAndProgressBar:
    control = MakeVolumeSlider(*this);
    break;
  case skLine: {
    auto* line = new TKovalinLine();
    line->SetColor(Color);
    line->SetHighlightColor(HighlightColor);
    line->SetOrientation(static_cast<TTrackBarOrientation>(Orientation));
    control = line;
    break;
  }
  case skImage: {
    auto* image = new TKovalinImage();
    image->SetTransparent(Transparent);
    image->SetAutoSize(AutoSize);
    control = image;
    break;
  }
  case skComboBox: {
    auto* combo = new TALComboBox();
    combo->SetColor(Color);
    combo->SetFont(MakeFont(combo->Font()));
    combo->SetStyle(static_cast<TALComboBox::TComboBoxStyle>(ComboStyle));
    control = combo;
    break;
  }
  case skLabel: {
    auto* label = new QLabel();
    // A transparent label skips the fill, so its parent's background shows through.
    if (!Transparent) {
      ApplyQtColor(label, Color);
    }
    ApplyQtFont(label, MakeFont(ui::TFont()));
    // 0 is left, 1 right and 2 centre; other numbers fall to the left.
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
    // ScrollBars holds two bits, 1 for horizontal and 2 for vertical: 3 shows both bars, and 0
    // hides both even when the text is longer than the memo.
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
    // Leaves control_ as it was; callers must be ready for null.
    return nullptr;
  }
  if (Parent != nullptr) {
    // Comes before setGeometry because setParent moves the widget to (0, 0). A widget added to a
    // parent that is already visible stays hidden until it is shown.
    control->setParent(Parent);
  }
  // Read does not fill Name, so it has to be set separately before this call.
  control->setObjectName(Name);
  control->setGeometry(Left, Top, Width, Height);
  control_ = control;
  return control;
}

void TKvSkinControl::AssignPictures(TKvSkinDataParser& parser) {
  // The widget's class is tested, not Kind, and dynamic_cast of a null pointer gives null, so a
  // call before CreateControl or for another kind of control changes nothing.
  if (auto* slider = dynamic_cast<TKovalinTrackBarAndProgressBar*>(control_.data())) {
    slider->SetSlideImage(parser.GetImage(SlideImageName));
    slider->SetProgressBarImage(parser.GetImage(ProgressBarImageName));
    slider->SetThumbImageNormal(parser.GetImage(ThumbImageNormal));
    slider->SetThumbImageHover(parser.GetImage(ThumbImageHover));
    slider->SetThumbImagePressed(parser.GetImage(ThumbImagePressed));
    slider->SetThumbImageDisabled(parser.GetImage(ThumbImageDisabled));
  } else if (auto* image = dynamic_cast<TKovalinImage*>(control_.data())) {
    image->SetImage(parser.GetImage(ImageName));
  }
}

} // namespace vkx::skin
