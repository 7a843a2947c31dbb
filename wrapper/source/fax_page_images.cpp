#include "fax_page_images.h"

#include "log.h"
#include "tiff_open_options.h"

#include <tiffio.h>

#include <algorithm>
#include <cstring>

namespace {

constexpr const char* kLog = "fax";

// The read side of libtiff's client interface over bytes held in memory. Writing stores
// nothing; seeking before the start lands at 0, beyond the end at the end.
struct MemoryReader {
  const std::vector<std::uint8_t>& bytes;
  toff_t position = 0;

  static tmsize_t Read(thandle_t h, void* out, tmsize_t size) {
    auto* r = static_cast<MemoryReader*>(h);
    if (size <= 0 || r->position >= r->bytes.size()) {
      return 0;
    }
    const auto n = std::min<toff_t>(static_cast<toff_t>(size), r->bytes.size() - r->position);
    std::memcpy(out, r->bytes.data() + r->position, n);
    r->position += n;
    return static_cast<tmsize_t>(n);
  }
  static tmsize_t Write(thandle_t, void*, tmsize_t size) { return size; }
  static toff_t Seek(thandle_t h, toff_t offset, int whence) {
    auto* r = static_cast<MemoryReader*>(h);
    const auto size = static_cast<std::int64_t>(r->bytes.size());
    std::int64_t base = 0;
    if (whence == SEEK_CUR) {
      base = static_cast<std::int64_t>(r->position);
    } else if (whence == SEEK_END) {
      base = size;
    }
    // Offsets are unsigned to libtiff; a "negative" one arrives as a huge value.
    const std::int64_t target = base + static_cast<std::int64_t>(offset);
    r->position = target < 0 ? 0 : static_cast<toff_t>(std::min(target, size));
    return r->position;
  }
  static int Close(thandle_t) { return 0; }
  static toff_t Size(thandle_t h) { return static_cast<MemoryReader*>(h)->bytes.size(); }
  static int Map(thandle_t, void**, toff_t*) { return 0; }
  static void Unmap(thandle_t, void*, toff_t) {}
};

struct TiffCloser {
  void operator()(TIFF* tif) const { TIFFClose(tif); }
};

std::shared_ptr<const FaxPageImage> Decode(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) {
    return nullptr;
  }
  MemoryReader reader{bytes};
  TiffOpenOptions options = MakeTiffOpenOptions();
  std::unique_ptr<TIFF, TiffCloser> tif(
      TIFFClientOpenExt("(fake)", "r", &reader, &MemoryReader::Read, &MemoryReader::Write,
                        &MemoryReader::Seek, &MemoryReader::Close, &MemoryReader::Size,
                        &MemoryReader::Map, &MemoryReader::Unmap, options.get()));
  if (!tif) {
    return nullptr;
  }
  std::uint16_t bps = 0, spp = 0, photometric = PHOTOMETRIC_MINISBLACK;
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif.get(), TIFFTAG_SAMPLESPERPIXEL, &spp);
  if (bps != 8) {
    VKX_DEBUG(kLog, "MemoryTiffImage: " << bps << " bits per sample, not 8");
    return nullptr;
  }
  int pixelType = -1;
  if (spp == 1) {
    pixelType = FaxPageImage::kGrey;
  } else if (spp == 2) {
    std::uint16_t count = 0;
    std::uint16_t* kinds = nullptr;
    if (TIFFGetField(tif.get(), TIFFTAG_EXTRASAMPLES, &count, &kinds) && count >= 1 && kinds &&
        kinds[0] == EXTRASAMPLE_UNASSALPHA) {
      pixelType = FaxPageImage::kGreyAlpha;
    }
  }
  if (pixelType < 0) {
    VKX_DEBUG(kLog, "MemoryTiffImage: unsupported samples (" << spp << ")");
    return nullptr;
  }
  std::uint16_t present = 0;
  if (TIFFGetField(tif.get(), TIFFTAG_PHOTOMETRIC, &present)) {
    photometric = present;
  }
  if (photometric != PHOTOMETRIC_MINISWHITE && photometric != PHOTOMETRIC_MINISBLACK) {
    VKX_DEBUG(kLog, "MemoryTiffImage: unsupported photometric " << photometric);
    return nullptr;
  }
  std::uint32_t length = 0, width = 0;
  if (!TIFFGetField(tif.get(), TIFFTAG_IMAGELENGTH, &length) ||
      !TIFFGetField(tif.get(), TIFFTAG_IMAGEWIDTH, &width)) {
    VKX_DEBUG(kLog, "MemoryTiffImage: no image length or width");
    return nullptr;
  }
  // Sizes beyond a fax page are refused before anything is allocated; a row must hold exactly
  // the samples of its pixels (interleaved), so that no sample is read from outside it.
  const tmsize_t lineSize = TIFFScanlineSize(tif.get());
  if (width == 0 || length == 0 || width > static_cast<std::uint32_t>(kMaxFaxPageWidth) ||
      length > static_cast<std::uint32_t>(kMaxFaxPageRows) ||
      lineSize != static_cast<tmsize_t>(width) * spp) {
    VKX_DEBUG(kLog, "MemoryTiffImage: size " << width << " x " << length
                                             << " is outside the fax page range");
    return nullptr;
  }
  try {
    auto image =
        std::make_shared<FaxPageImage>(static_cast<int>(width), 0, pixelType, 200.0f, 200.0f);
    // Zero-filled: a row is only ever taken from bytes libtiff wrote.
    std::vector<std::uint8_t> line(static_cast<std::size_t>(lineSize), 0);
    for (std::uint32_t r = 0; r < length; ++r) {
      if (TIFFReadScanline(tif.get(), line.data(), r, 0) < 0) {
        break; // the rows read so far stay
      }
      if (photometric == PHOTOMETRIC_MINISWHITE) {
        for (std::size_t i = 0; i < line.size(); i += spp) {
          line[i] = static_cast<std::uint8_t>(255 - line[i]);
        }
      }
      image->AppendRow(line.data());
    }
    return image;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

struct Slots {
  std::mutex mutex;
  std::shared_ptr<const MemoryTiffImage> watermark;
  std::shared_ptr<const MemoryTiffImage> footer;
};

Slots& TheSlots() {
  static Slots slots;
  return slots;
}

std::shared_ptr<const MemoryTiffImage> FromBlob(const void* blob) {
  std::vector<std::uint8_t> copy;
  if (blob) {
    std::uint32_t length = 0;
    std::memcpy(&length, blob, sizeof length);
    const auto* bytes = static_cast<const std::uint8_t*>(blob) + sizeof length;
    copy.assign(bytes, bytes + length);
  }
  return std::make_shared<const MemoryTiffImage>(std::move(copy));
}

} // namespace

std::shared_ptr<const FaxPageImage> MemoryTiffImage::Get() const {
  std::lock_guard lock(decodeMutex_);
  if (!decoded_) {
    decoded_ = Decode(bytes_);
  }
  return decoded_;
}

void SetFaxWatermarkImage(const void* blob) {
  auto image = FromBlob(blob);
  std::lock_guard lock(TheSlots().mutex);
  TheSlots().watermark = std::move(image);
}

void SetFaxFooterImage(const void* blob) {
  auto image = FromBlob(blob);
  std::lock_guard lock(TheSlots().mutex);
  TheSlots().footer = std::move(image);
}

std::shared_ptr<const FaxPageImage> GetFaxWatermarkImage() {
  std::shared_ptr<const MemoryTiffImage> slot;
  {
    std::lock_guard lock(TheSlots().mutex);
    slot = TheSlots().watermark;
  }
  return slot ? slot->Get() : nullptr;
}

std::shared_ptr<const FaxPageImage> GetFaxFooterImage() {
  std::shared_ptr<const MemoryTiffImage> slot;
  {
    std::lock_guard lock(TheSlots().mutex);
    slot = TheSlots().footer;
  }
  return slot ? slot->Get() : nullptr;
}
