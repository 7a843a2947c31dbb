// TKvSkinControl: one control that a form's skin section describes: every value read from its
// `control` element, and the control created from them.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <pugixml.hpp>

#include "skin/kv_gradient.h"
#include "ui/color.h"
#include "ui/font.h"

namespace vkx::skin {

enum TSkinControlKind : std::uint8_t {
  skButton = 0,
  skPanel,
  skGroupBox,
  skComboBox,
  skLabel,
  skTrackBar,
  skProgressBar,
  skMemo,
  skStatusBar,
  skTrackAndProgressBar,
  skLine,
  skImage,
  skListBox,
  skUnknown, // ignored with its nested controls
};

class TKvSkinDataParser;

class TKvSkinControl {
public:
  TKvSkinControl(TSkinControlKind kind, int formIdentity, QWidget* parent);
  // Frees the created control (unless it was released).
  ~TKvSkinControl();
  TKvSkinControl(const TKvSkinControl&) = delete;
  TKvSkinControl& operator=(const TKvSkinControl&) = delete;

  // Reads every value of a `control` element (defaults for missing elements).
  void Read(const pugi::xml_node& node);
  // Creates the control, gives it its parent, name and bounds.
  QWidget* CreateControl();
  // Sets the pictures that the control takes from the skin.
  void AssignPictures(TKvSkinDataParser& parser);
  // The created control (the label for a label); null once it was destroyed.
  QWidget* Control() const { return control_.data(); }
  // Forgets the created control without freeing it (its parent keeps it).
  void Release() { control_.clear(); }

  TSkinControlKind Kind;
  QString Name;
  int FormIdentity;
  bool Transparent = false;
  QWidget* Parent;
  int Left = 0, Top = 0, Width = 20, Height = 10;
  ui::TColor Color = 0xFFFFFF;
  int Align = 0;
  bool Gradient = false;
  ui::TColor GradientBegin = 0xFFFFFF, GradientEnd = 0xFFFFFF;
  int GradientStyle = gsLinearV;
  QString FontName;
  int FontSize = 8;
  ui::TColor FontColor = 0;
  ui::TFontStyles FontStyle = 0;
  int FontCharset = 0;
  int FontHeight = 0;
  int PaintMode = 0;
  bool AutoRepeat = false;
  bool ReadOnly = false;
  int ScrollBars = 0;
  int ComboStyle = 0;
  ui::TColor HighlightColor = 0xFFFFFF;
  QString ImageName;
  int BorderStyle = 1;
  int Min = 0, Max = 100;
  int ProgressBarKind = 0, ProgressBarLook = 0;
  bool ShowFullBlock = false, RoundCorner = true;
  ui::TColor ProgressBarGradientBegin = 0xFFFFFF, ProgressBarGradientEnd = 0xFFFFFF;
  int ProgressBarStyle = 0, ProgressBarPaintMode = 0;
  QString ProgressBarImageName;
  bool ReversePosition = false;
  int Orientation = 0;
  int Frequency = 10;
  int TickMarks = 2, TickStyle = 1;
  ui::TColor TickColor = 0xFFFFFF, DisabledTickColor = 0xFFFFFF;
  int SlideStyle = 0;
  QString SlideImageName;
  int SlidePaintMode = 0;
  ui::TColor SlideBorderColor = 0xFFFFFF, DisabledSlideBorderColor = 0xFFFFFF;
  ui::TColor SlideFaceColor = 0xFFFFFF, DisabledSlideFaceColor = 0xFFFFFF;
  int ThumbStyle = 0, ThumbPaintMode = 0;
  QString ThumbImageNormal, ThumbImageHover, ThumbImagePressed, ThumbImageDisabled;
  ui::TColor ThumbBorderColor = 0xFFFFFF, ThumbFaceColor = 0xFFFFFF;
  ui::TColor ThumbBorderColorHover = 0xFFFFFF, ThumbFaceColorHover = 0xFFFFFF;
  ui::TColor ThumbBorderColorPressed = 0xFFFFFF, ThumbFaceColorPressed = 0xFFFFFF;
  ui::TColor ThumbBorderColorDisabled = 0xFFFFFF, ThumbFaceColorDisabled = 0xFFFFFF;
  bool AutoSize = true;
  int Alignment = 0;

  // The font the values describe: name when not empty, size, charset, colour, style, height
  // when not 0.
  ui::TFont MakeFont(const ui::TFont& base) const;

private:
  QPointer<QWidget> control_;
};

} // namespace vkx::skin
