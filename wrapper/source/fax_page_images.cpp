#include "fax_page_images.h"

#include <cstring>
#include <mutex>

namespace {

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
  if (!blob) {
    return nullptr;
  }
  std::uint32_t length = 0;
  std::memcpy(&length, blob, sizeof length);
  if (length == 0) {
    return nullptr;
  }
  const auto* bytes = static_cast<const std::uint8_t*>(blob) + sizeof length;
  return std::make_shared<const MemoryTiffImage>(std::vector<std::uint8_t>(bytes, bytes + length));
}

} // namespace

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

std::shared_ptr<const MemoryTiffImage> GetFaxWatermarkImage() {
  std::lock_guard lock(TheSlots().mutex);
  return TheSlots().watermark;
}

std::shared_ptr<const MemoryTiffImage> GetFaxFooterImage() {
  std::lock_guard lock(TheSlots().mutex);
  return TheSlots().footer;
}
