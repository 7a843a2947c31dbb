/*
 * Creates and frees datums that own a copy of their bytes; allocation does not throw, so lack of
 * memory comes back as null.
 */
#include "iax2_datum.h"

#include <cstring>
#include <new>

Iax2Datum* iax2_datum_create(int length, int kind, int media, int clientDescriptor,
                             std::uint32_t timestampMs, const std::uint8_t* bytes) {
  if (length < 0 || (length > 0 && !bytes)) {
    return nullptr;
  }
  // Held by a unique_ptr until release, so a failed payload allocation also frees the datum.
  std::unique_ptr<Iax2Datum> datum(new (std::nothrow) Iax2Datum);
  if (!datum) {
    return nullptr;
  }
  if (length > 0) {
    datum->bytes.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(length)]);
    if (!datum->bytes) {
      return nullptr;
    }
    std::memcpy(datum->bytes.get(), bytes, static_cast<std::size_t>(length));
  }
  datum->length = length;
  datum->kind = kind;
  datum->media = media;
  datum->clientDescriptor = clientDescriptor;
  datum->timestampMs = timestampMs;
  return datum.release();
}

void iax2_datum_free(Iax2Datum* datum) {
  delete datum;
}
