// The process-wide watermark and footer images that are stamped over grey fax pages. The main
// program hands both over once, as TIFF files held in memory; each is decoded (by libtiff) the
// first time a page needs it and kept until its slot is set again.
//
// The watermark must be 8-bit grey, the footer 8-bit grey with an unassociated alpha sample;
// users ignore a slot whose image has another pixel type. Images larger than a fax page are
// refused.
#pragma once

#include "fax_page_image.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

class MemoryTiffImage {
public:
  explicit MemoryTiffImage(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

  // The decoded image (decoded on the first call), or null when the bytes are not an image of
  // the kinds above; a failed decoding is tried again on the next call.
  std::shared_ptr<const FaxPageImage> Get() const;

private:
  std::vector<std::uint8_t> bytes_;
  mutable std::mutex decodeMutex_;
  mutable std::shared_ptr<const FaxPageImage> decoded_;
};

// blob points at a 32-bit length followed by that many bytes of TIFF file; the bytes are
// copied. A null blob or a length of 0 leaves a slot whose image is always null.
void SetFaxWatermarkImage(const void* blob);
void SetFaxFooterImage(const void* blob);
// The slot's decoded image, or null (empty slot, or an image that does not decode).
std::shared_ptr<const FaxPageImage> GetFaxWatermarkImage();
std::shared_ptr<const FaxPageImage> GetFaxFooterImage();
