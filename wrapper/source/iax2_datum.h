// A unit of work handed to the IAX2 engine: an owned copy of some bytes with the kind of
// work, whether it is media, the engine client (call) it belongs to and a timestamp. The
// engine's voice processor sends a media datum of kind kIax2DatumVoice as a voice frame of the
// call that the client descriptor names.
#pragma once

#include <cstdint>
#include <memory>

inline constexpr int kIax2DatumVoice = 78;

struct Iax2Datum {
  int length = 0;
  int kind = 0;
  int media = 0;
  int clientDescriptor = 0;
  std::uint32_t timestampMs = 0;
  std::unique_ptr<std::uint8_t[]> bytes;
};

// A datum owning a copy of `length` bytes; null when memory runs out or the arguments cannot
// describe a payload (negative length, or null bytes with a positive length).
Iax2Datum* iax2_datum_create(int length, int kind, int media, int clientDescriptor,
                             std::uint32_t timestampMs, const std::uint8_t* bytes);
// Frees a datum and its payload copy; null is ignored.
void iax2_datum_free(Iax2Datum* datum);
