// Integer helpers with the rounding rules of the platform the units were designed on.
#pragma once

#include <cmath>
#include <cstdint>

namespace vkx::ui {

// Multiply then divide with a 64-bit intermediate, rounding half away from zero; -1 when the
// divisor is 0 (as the system routine answers).
inline int MulDiv(int number, int numerator, int denominator) {
  if (denominator == 0) {
    return -1;
  }
  const std::int64_t product = static_cast<std::int64_t>(number) * numerator;
  const std::int64_t half = (denominator < 0 ? -denominator : denominator) / 2;
  const bool negative = (product < 0) != (denominator < 0);
  const std::int64_t magnitude = (product < 0 ? -product : product) + half;
  const std::int64_t quotient = magnitude / (denominator < 0 ? -denominator : denominator);
  return static_cast<int>(negative ? -quotient : quotient);
}

// Rounds half to even (banker's rounding), as Round of the class library does.
inline int Round(double value) {
  return static_cast<int>(std::nearbyint(value));
}

} // namespace vkx::ui
