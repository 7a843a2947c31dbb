// TColor: the $00BBGGRR colour value of the forms and the skin. A top byte of $FF names a
// system colour, resolved through one fixed table of classic values so that painting never
// depends on the desktop palette.
#pragma once

#include <QColor>
#include <cstdint>

namespace vkx::ui {

using TColor = std::int32_t;

constexpr TColor clNone = 0x1FFFFFFF;
constexpr TColor clDefault = 0x20000000;

// System colours: $FF000000 plus the index of the classic system colour.
constexpr TColor clScrollBar = static_cast<TColor>(0xFF000000);
constexpr TColor clBackground = static_cast<TColor>(0xFF000001);
constexpr TColor clActiveCaption = static_cast<TColor>(0xFF000002);
constexpr TColor clInactiveCaption = static_cast<TColor>(0xFF000003);
constexpr TColor clMenu = static_cast<TColor>(0xFF000004);
constexpr TColor clWindow = static_cast<TColor>(0xFF000005);
constexpr TColor clWindowFrame = static_cast<TColor>(0xFF000006);
constexpr TColor clMenuText = static_cast<TColor>(0xFF000007);
constexpr TColor clWindowText = static_cast<TColor>(0xFF000008);
constexpr TColor clCaptionText = static_cast<TColor>(0xFF000009);
constexpr TColor clActiveBorder = static_cast<TColor>(0xFF00000A);
constexpr TColor clInactiveBorder = static_cast<TColor>(0xFF00000B);
constexpr TColor clAppWorkSpace = static_cast<TColor>(0xFF00000C);
constexpr TColor clHighlight = static_cast<TColor>(0xFF00000D);
constexpr TColor clHighlightText = static_cast<TColor>(0xFF00000E);
constexpr TColor clBtnFace = static_cast<TColor>(0xFF00000F);
constexpr TColor clBtnShadow = static_cast<TColor>(0xFF000010);
constexpr TColor clGrayText = static_cast<TColor>(0xFF000011);
constexpr TColor clBtnText = static_cast<TColor>(0xFF000012);
constexpr TColor clInactiveCaptionText = static_cast<TColor>(0xFF000013);
constexpr TColor clBtnHighlight = static_cast<TColor>(0xFF000014);
constexpr TColor cl3DDkShadow = static_cast<TColor>(0xFF000015);
constexpr TColor cl3DLight = static_cast<TColor>(0xFF000016);
constexpr TColor clInfoText = static_cast<TColor>(0xFF000017);
constexpr TColor clInfoBk = static_cast<TColor>(0xFF000018);

constexpr TColor clBlack = 0x000000;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clFuchsia = 0xFF00FF;

// Builds a colour value from its red, green and blue bytes.
constexpr TColor RGB(int r, int g, int b) {
  return static_cast<TColor>((r & 0xFF) | ((g & 0xFF) << 8) | ((b & 0xFF) << 16));
}
constexpr int GetRValue(TColor c) {
  return c & 0xFF;
}
constexpr int GetGValue(TColor c) {
  return (c >> 8) & 0xFF;
}
constexpr int GetBValue(TColor c) {
  return (c >> 16) & 0xFF;
}

// True when the value names a system colour (top byte $FF).
constexpr bool IsSystemColor(TColor c) {
  return (static_cast<std::uint32_t>(c) & 0xFF000000u) == 0xFF000000u;
}

// Resolves a system colour through the classic table; other values lose their top byte.
// clNone and clDefault resolve to black, as GDI does with them.
TColor ColorToRGB(TColor color);

// The resolved colour as an opaque Qt colour, and back.
QRgb ToQRgb(TColor color);
inline QColor ToQColor(TColor color) {
  return QColor(ToQRgb(color));
}
TColor FromQRgb(QRgb rgb);

} // namespace vkx::ui
