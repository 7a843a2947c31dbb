// The picture format of a video stream: one of the H.263 source formats (SQCIF to 16CIF) or a
// custom size, with the frame rate carried as an H.263 minimum picture interval (MPI).
#pragma once

#include <cstdint>
#include <string>

class CIFResolution {
public:
  enum Format : std::int32_t {
    kSqcif = 0,
    kQcif = 1,
    kCif = 2,
    k4Cif = 3,
    k16Cif = 4,
    kCustom = 5,
    kUnknown = 6,
  };

  // A named format ("qcif", "CIF", ...; any case) at one picture per MPI unit. A name not in
  // the table gives kUnknown and a size of 0 x 0; "CUSTOM" keeps the size 0 x 0.
  explicit CIFResolution(const std::string& name);
  // A size and frame rate; a size equal to a named format takes that format's name.
  CIFResolution(std::int32_t width, std::int32_t height, float fps);
  CIFResolution(const CIFResolution&) = default;
  CIFResolution& operator=(const CIFResolution&) = default;
  virtual ~CIFResolution() = default;

  // The MPI of a frame rate: one picture every mpi x 1001/30000 s, from 1 to 32.
  static std::int32_t MpiForFrameRate(float fps);
  // The frame rate of this resolution's MPI.
  float FrameRate() const;

  std::string name;
  std::int32_t format = kUnknown;
  std::int32_t mpi = 1;
  std::int32_t width = 0;
  std::int32_t height = 0;
};
