// TKovalinGradient: turns two colours, a shift and a rotation into a small 24-bit pattern in
// one of 23 shapes. Users stretch the pattern over the area they fill. The pattern is drawn when
// it is first asked for after a change, not at each change: a form or control that is created,
// skinned and never painted (or made transparent before it is) never holds its pixels.
#pragma once

#include <QImage>
#include <array>
#include <cstdint>
#include <memory>

#include "ui/color.h"

namespace vkx::skin {

using ui::TColor;

// The numbers are stored by users (skin documents, properties): keep the order.
enum TGradientStyle : std::uint8_t {
  gsRadialC,
  gsRadialT,
  gsRadialB,
  gsRadialL,
  gsRadialR,
  gsRadialTL,
  gsRadialTR,
  gsRadialBL,
  gsRadialBR,
  gsLinearH,
  gsLinearV,
  gsReflectedH,
  gsReflectedV,
  gsDiagonalLF,
  gsDiagonalLB,
  gsDiagonalRF,
  gsDiagonalRB,
  gsArrowL,
  gsArrowR,
  gsArrowU,
  gsArrowD,
  gsDiamond,
  gsButterfly,
};
constexpr int kGradientStyleCount = 23;

using TGradientShift = std::int8_t;    // -100..100
using TGradientRotation = std::int8_t; // -100..100

class TKovalinGradient {
public:
  // 256 entries of (red, green, blue); the pattern's pixels are copies of entries.
  using ColorTable = std::array<QRgb, 256>;

  TKovalinGradient();
  virtual ~TKovalinGradient();
  TKovalinGradient(const TKovalinGradient&) = delete;
  TKovalinGradient& operator=(const TKovalinGradient&) = delete;

  TColor ColorBegin() const { return color_begin_; }
  void SetColorBegin(TColor value);
  TColor ColorEnd() const { return color_end_; }
  void SetColorEnd(TColor value);
  TGradientStyle Style() const { return style_; }
  void SetStyle(TGradientStyle value);
  int Shift() const { return shift_; }
  // Clamped to -100..100.
  void SetShift(int value);
  int Rotation() const { return rotation_; }
  void SetRotation(int value);
  bool Reverse() const { return reverse_; }
  void SetReverse(bool value);

  // Active: a pattern exists and follows every change of a value.
  bool Active() const { return active_; }
  void SetActive(bool value);
  // The pattern of the current values (drawn here when a change left it stale), or null when
  // not active.
  const QImage* Pattern() const;
  // True while the pattern is being generated, or once an owner started destroying it.
  bool Updating() const { return updating_; }
  void SetUpdating(bool value) { updating_ = value; }

  // Makes the pattern follow the current values (it is drawn anew when next asked for); nothing
  // when not active.
  virtual void Update();

  // Number of changes the pattern followed so far (owners and tests see whether a change was
  // real).
  int UpdateCount() const { return update_count_; }
  // Number of times the pattern's pixels were drawn.
  int DrawCount() const { return draw_count_; }
  // Whether the pattern's pixels are held now.
  bool PatternHeld() const { return pattern_ != nullptr; }

private:
  ColorTable BuildColorTable() const;

  TColor color_begin_ = ui::clWhite;
  TColor color_end_ = ui::clBtnFace;
  TGradientStyle style_ = gsRadialC;
  TGradientShift shift_ = 0;
  TGradientRotation rotation_ = 0;
  bool reverse_ = false;
  bool active_ = false;
  // Drawn on demand from a const reader: the pixels are a cache of the values above.
  mutable std::unique_ptr<QImage> pattern_;
  mutable bool stale_ = true;
  mutable bool updating_ = false;
  int update_count_ = 0;
  mutable int draw_count_ = 0;
};

} // namespace vkx::skin
