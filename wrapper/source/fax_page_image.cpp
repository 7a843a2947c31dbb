#include "fax_page_image.h"

#include "lanczos_resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

struct G3ExpandTable {
  std::uint8_t bytes[256][8];
  G3ExpandTable() {
    for (int b = 0; b < 256; ++b) {
      for (int bit = 0; bit < 8; ++bit) {
        bytes[b][bit] = ((b >> (7 - bit)) & 1) ? 0x00 : 0xFF;
      }
    }
  }
};
const G3ExpandTable kG3Expand;

int RowSizeFor(int width, int pixelType) {
  switch (pixelType) {
  case FaxPageImage::kGrey:
    return width;
  case FaxPageImage::kGreyAlpha:
    return 2 * width;
  default:
    return (width + 7) / 8;
  }
}

// One plane (grey or alpha) of a page, `planes` samples a pixel, as a contiguous buffer.
std::vector<std::uint8_t> PlaneOf(const FaxPageImage& image, int plane, int planes) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(image.width()) *
                                static_cast<std::size_t>(image.rowCount()));
  for (int r = 0; r < image.rowCount(); ++r) {
    const std::uint8_t* row = image.RowAt(r);
    std::uint8_t* dst = out.data() + static_cast<std::size_t>(r) * image.width();
    for (int x = 0; x < image.width(); ++x) {
      dst[x] = row[x * planes + plane];
    }
  }
  return out;
}

// Scales one plane; a dimension whose size stays is not resampled.
std::vector<std::uint8_t> ScalePlane(const std::vector<std::uint8_t>& source, int width, int height,
                                     int newWidth, int newHeight) {
  std::vector<std::uint8_t> out;
  if (newWidth != width && newHeight != height) {
    if (!ScaleImage(source.data(), height, width, out, newWidth, newHeight, nullptr)) {
      throw std::bad_alloc();
    }
  } else if (newWidth != width) {
    out.resize(static_cast<std::size_t>(newWidth) * static_cast<std::size_t>(height));
    const LanczosResampler across(width, newWidth);
    for (int r = 0; r < height; ++r) {
      across.ResampleRow(source.data() + static_cast<std::size_t>(r) * width,
                         out.data() + static_cast<std::size_t>(r) * newWidth);
    }
  } else if (newHeight != height) {
    out.assign(static_cast<std::size_t>(newWidth) * static_cast<std::size_t>(newHeight), 255);
    const LanczosResampler down(height, newHeight);
    for (int c = 0; c < width; ++c) {
      down.ResampleRow(source.data() + c, out.data() + c, width, newWidth);
    }
  } else {
    // Neither size changes (a resolution change too small to alter them): the page as it is.
    out = source;
  }
  return out;
}

} // namespace

const std::uint8_t* G3ExpandedByte(std::uint8_t bits) {
  return kG3Expand.bytes[bits];
}

FaxPageImage::FaxPageImage(int width, int pageNumber, int pixelType, float xResolution,
                           float yResolution)
    : width_(std::max(0, width)), rowSize_(RowSizeFor(width_, pixelType)), pageNumber_(pageNumber),
      pixelType_(pixelType), xResolution_(xResolution), yResolution_(yResolution) {}

void FaxPageImage::AppendRow(const std::uint8_t* row) {
  rows_.emplace_back(row, row + rowSize_);
}

void FaxPageImage::AppendBilevelRow(const std::uint8_t* bits) {
  const int octets = bilevelRowSize();
  if (pixelType_ == kBilevel) {
    rows_.emplace_back(bits, bits + octets);
    return;
  }
  // Grey: one sample a pixel. (A grey-with-alpha page never comes from fax rows.)
  std::vector<std::uint8_t> row(static_cast<std::size_t>(rowSize_), 255);
  for (int x = 0; x < width_ && pixelType_ == kGrey; ++x) {
    row[static_cast<std::size_t>(x)] = G3ExpandedByte(bits[x / 8])[x % 8];
  }
  rows_.push_back(std::move(row));
}

void FaxPageImage::NextRow(std::uint8_t* destination) {
  if (cursor_ < rows_.size()) {
    std::memcpy(destination, rows_[cursor_].data(), rows_[cursor_].size());
    ++cursor_;
  }
}

const std::uint8_t* FaxPageImage::RowAt(int index) const {
  if (index < 0 || index >= rowCount()) {
    return nullptr;
  }
  return rows_[static_cast<std::size_t>(index)].data();
}

void FaxPageImage::PadRows(int count) {
  const std::vector<std::uint8_t> white(static_cast<std::size_t>(bilevelRowSize()), 0);
  while (rowCount() < count) {
    AppendBilevelRow(white.data());
  }
}

std::unique_ptr<FaxPageImage> FaxPageImage::Scaled(int newWidth, int newHeight, float xResolution,
                                                   float yResolution) const {
  if (pixelType_ == kBilevel || width_ <= 0 || rows_.empty() || newWidth <= 0 || newHeight <= 0 ||
      newWidth > kMaxFaxPageWidth || newHeight > kMaxFaxPageRows) {
    return nullptr;
  }
  const int planes = pixelType_ == kGreyAlpha ? 2 : 1;
  try {
    auto out =
        std::make_unique<FaxPageImage>(newWidth, pageNumber_, pixelType_, xResolution, yResolution);
    std::vector<std::vector<std::uint8_t>> scaled;
    for (int p = 0; p < planes; ++p) {
      scaled.push_back(
          ScalePlane(PlaneOf(*this, p, planes), width_, rowCount(), newWidth, newHeight));
    }
    std::vector<std::uint8_t> row(static_cast<std::size_t>(out->rowSize()));
    for (int r = 0; r < newHeight; ++r) {
      for (int x = 0; x < newWidth; ++x) {
        for (int p = 0; p < planes; ++p) {
          row[static_cast<std::size_t>(x * planes + p)] =
              scaled[static_cast<std::size_t>(p)][static_cast<std::size_t>(r) * newWidth + x];
        }
      }
      out->AppendRow(row.data());
    }
    return out;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::unique_ptr<FaxPageImage> FaxPageImage::ScaledTo(float xResolution, float yResolution) const {
  if (!(xResolution_ > 0.0f) || !(yResolution_ > 0.0f) || !std::isfinite(xResolution) ||
      !std::isfinite(yResolution)) {
    return nullptr;
  }
  const double w = std::trunc(static_cast<double>(width_) * xResolution / xResolution_);
  const double h = std::trunc(static_cast<double>(rowCount()) * yResolution / yResolution_);
  if (!(w >= 1.0) || !(h >= 1.0) || w > kMaxFaxPageWidth || h > kMaxFaxPageRows) {
    return nullptr;
  }
  return Scaled(static_cast<int>(w), static_cast<int>(h), xResolution, yResolution);
}

void StampFaxRow(std::uint8_t* row, int rowWidth, int rowIndex, int placementRows,
                 const FaxPageImage& watermark, const FaxPageImage& footer) {
  if (watermark.pixelType() != FaxPageImage::kGrey ||
      footer.pixelType() != FaxPageImage::kGreyAlpha) {
    return;
  }
  const int top = (placementRows - watermark.rowCount()) / 2;
  if (const std::uint8_t* w = watermark.RowAt(rowIndex - top)) {
    const int left = (rowWidth - watermark.width()) / 2;
    for (int x = 0; x < watermark.width(); ++x) {
      const int at = left + x;
      if (at < 0 || at >= rowWidth || w[x] == 255) {
        continue;
      }
      std::uint8_t& p = row[at];
      // The C library's generator: which pixels flip needs to be neither reproducible nor
      // hard to guess.
      if ((std::rand() & 127) < 6) {
        p = static_cast<std::uint8_t>(255 - p);
      } else if (p == 255) {
        p = w[x];
      }
    }
  }
  const int footerTop = placementRows - footer.rowCount() - 2;
  if (const std::uint8_t* f = footer.RowAt(rowIndex - footerTop)) {
    const int left = (rowWidth - footer.width()) / 2;
    for (int x = 0; x < footer.width(); ++x) {
      const int at = left + x;
      const int grey = f[2 * x];
      const int alpha = f[2 * x + 1];
      if (at < 0 || at >= rowWidth || alpha == 0) {
        continue;
      }
      row[at] = static_cast<std::uint8_t>(((255 - alpha) * row[at] + grey * alpha) / 255);
    }
  }
}
