// TKovalinGradient: turns two colours, a shift and a rotation into a small 24-bit pattern in
// one of 23 shapes. Users stretch the pattern over the area they fill.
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
  bool Active() const { return pattern_ != nullptr; }
  void SetActive(bool value);
  // The pattern, or null when not active.
  const QImage* Pattern() const { return pattern_.get(); }
  // True while the pattern is being generated, or once an owner started destroying it.
  bool Updating() const { return updating_; }
  void SetUpdating(bool value) { updating_ = value; }

  // Regenerates the pattern from the current values; nothing without a pattern.
  virtual void Update();

  // Number of pattern regenerations so far (owners and tests see whether a change was real).
  int UpdateCount() const { return update_count_; }

private:
  ColorTable BuildColorTable() const;

  TColor color_begin_ = ui::clWhite;
  TColor color_end_ = ui::clBtnFace;
  TGradientStyle style_ = gsRadialC;
  TGradientShift shift_ = 0;
  TGradientRotation rotation_ = 0;
  bool reverse_ = false;
  std::unique_ptr<QImage> pattern_;
  bool updating_ = false;
  int update_count_ = 0;
};

} // namespace vkx::skin
