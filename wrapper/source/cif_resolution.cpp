#include "cif_resolution.h"

#include <array>

namespace {

struct NamedFormat {
  const char* name;
  std::int32_t width;
  std::int32_t height;
};

// The row is the format number.
constexpr std::array<NamedFormat, 6> kFormats = {{
    {"SQCIF", 128, 96},
    {"QCIF", 176, 144},
    {"CIF", 352, 288},
    {"4CIF", 704, 576},
    {"16CIF", 1408, 1152},
    {"CUSTOM", 0, 0},
}};

constexpr float kNtscFactor = 1.001f;

std::string UpperCase(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return text;
}

} // namespace

CIFResolution::CIFResolution(const std::string& resolutionName) : name(resolutionName), mpi(1) {
  const std::string upper = UpperCase(resolutionName);
  for (std::size_t row = 0; row < kFormats.size(); ++row) {
    if (upper == kFormats[row].name) {
      format = static_cast<std::int32_t>(row);
      width = kFormats[row].width;
      height = kFormats[row].height;
      return;
    }
  }
  format = kUnknown;
  width = 0;
  height = 0;
}

CIFResolution::CIFResolution(std::int32_t w, std::int32_t h, float fps)
    : name("CUSTOM"), format(kCustom), mpi(MpiForFrameRate(fps)), width(w), height(h) {
  for (std::size_t row = 0; row < kCustom; ++row) {
    if (kFormats[row].width == w && kFormats[row].height == h) {
      name = kFormats[row].name;
      format = static_cast<std::int32_t>(row);
      return;
    }
  }
}

std::int32_t CIFResolution::MpiForFrameRate(float fps) {
  std::int32_t m = 1;
  while (m < 32 && 30.0f / (static_cast<float>(m + 1) * kNtscFactor) >= fps) {
    ++m;
  }
  return m;
}

float CIFResolution::FrameRate() const {
  return 30.0f / (static_cast<float>(mpi) * kNtscFactor);
}
