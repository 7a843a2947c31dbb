// A fax page held as rows of pixels in memory (bilevel as coded, 8-bit grey, or grey with
// alpha), and the stamping of the watermark and footer images over 8-bit grey page rows.
//
// Grey samples are 0 black to 255 white; alpha is 0 transparent to 255 opaque. Bilevel rows are
// kept most significant bit first with 1 black, as a fax page is coded.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

// The largest page any fax resolution gives (1200 dpi across, the longest page a receiver
// keeps); images beyond it are refused.
inline constexpr int kMaxFaxPageWidth = 10368;
inline constexpr int kMaxFaxPageRows = 16384;

class FaxPageImage {
public:
  enum PixelType { kBilevel = 0, kGrey = 1, kGreyAlpha = 2 };

  FaxPageImage(int width, int pageNumber, int pixelType, float xResolution, float yResolution);

  int width() const { return width_; }
  int rowSize() const { return rowSize_; }
  int bilevelRowSize() const { return (width_ + 7) / 8; }
  int rowCount() const { return static_cast<int>(rows_.size()); }
  int pageNumber() const { return pageNumber_; }
  int pixelType() const { return pixelType_; }
  float xResolution() const { return xResolution_; }
  float yResolution() const { return yResolution_; }

  int badRows = 0;
  int longestBadRun = 0;

  // Appends a copy of one row of rowSize() bytes.
  void AppendRow(const std::uint8_t* row);
  // Appends a row made from one bilevel row (bilevelRowSize() bytes): copied for a bilevel
  // image, expanded to a grey sample a pixel (1 black, 0 white) for a grey one.
  void AppendBilevelRow(const std::uint8_t* bits);
  // Copies the row at the read cursor and advances it; past the last row nothing is copied.
  void NextRow(std::uint8_t* destination);
  // The row at `index`, or null outside the rows.
  const std::uint8_t* RowAt(int index) const;
  // Appends white rows while there are fewer than `count`.
  void PadRows(int count);
  // A copy scaled to the given size (Lanczos-3), with the page number and pixel type kept and
  // the given resolutions; null for a bilevel image, an empty one or a size outside the fax page
  // range, and when memory runs out.
  std::unique_ptr<FaxPageImage> Scaled(int newWidth, int newHeight, float xResolution,
                                       float yResolution) const;
  // Scaled to the size the page has at the given resolutions.
  std::unique_ptr<FaxPageImage> ScaledTo(float xResolution, float yResolution) const;

private:
  int width_;
  int rowSize_;
  int pageNumber_;
  int pixelType_;
  float xResolution_;
  float yResolution_;
  std::vector<std::vector<std::uint8_t>> rows_;
  std::size_t cursor_ = 0;
};

// The eight grey samples of one bilevel byte, most significant bit first (1 black = 0x00,
// 0 white = 0xFF).
const std::uint8_t* G3ExpandedByte(std::uint8_t bits);

// Stamps row `rowIndex` of a grey page `rowWidth` pixels wide with the watermark (grey) centred
// on a page of `placementRows` rows and the footer (grey with alpha) two rows above that page's
// bottom, both centred across. A watermark pixel other than white shows only on white paper and
// flips about 6 in 128 of the page pixels it covers; a footer pixel is blended by its alpha.
// Pixels that fall outside the row are skipped.
void StampFaxRow(std::uint8_t* row, int rowWidth, int rowIndex, int placementRows,
                 const FaxPageImage& watermark, const FaxPageImage& footer);
