// Small value types shared by the painted sliders, bars and lines of the skin vocabulary. The
// numbers are the ones skin documents store: keep them.
#pragma once

#include <cstdint>

namespace vkx::skin {

enum TTrackBarOrientation : std::uint8_t { trHorizontal = 0, trVertical = 1 };
enum TTickMark : std::uint8_t { tmBottomRight = 0, tmTopLeft = 1, tmBoth = 2 };
enum TTickStyle : std::uint8_t { tsNone = 0, tsAuto = 1, tsManual = 2 };
// Whether a part of a control is drawn from colours or from a picture.
enum TDrawStyle : std::uint8_t { dsDraw = 0, dsImage = 1 };
// Side or alignment of a caption.
enum TAlignment : std::uint8_t { taLeftJustify = 0, taRightJustify = 1, taCenter = 2 };

} // namespace vkx::skin
