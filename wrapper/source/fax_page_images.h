// The process-wide watermark and footer images that are stamped over grey fax pages. The main
// program hands both over once, as TIFF files held in memory; they are kept as handed over
// (undecoded) until a page needs them.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class MemoryTiffImage {
public:
  explicit MemoryTiffImage(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

private:
  std::vector<std::uint8_t> bytes_;
};

// blob points at a 32-bit length followed by that many bytes of TIFF file; the bytes are
// copied. A null blob or a length of 0 empties the slot.
void SetFaxWatermarkImage(const void* blob);
void SetFaxFooterImage(const void* blob);
std::shared_ptr<const MemoryTiffImage> GetFaxWatermarkImage();
std::shared_ptr<const MemoryTiffImage> GetFaxFooterImage();
