// Format parameters of a media codec, written as the text of an SDP a=fmtp line.
#pragma once

#include "cif_resolution.h"

#include <cstdint>
#include <string>
#include <vector>

class CodecParams {
public:
  virtual ~CodecParams() = default;
  virtual std::string Format() const = 0;
};

// H.263 (RFC 4629) parameters: the picture sizes with their MPIs, the annexes and the limits.
class H263Params : public CodecParams {
public:
  explicit H263Params(const std::vector<CIFResolution>& list);

  // Items separated by single spaces, with no leading or trailing space.
  std::string Format() const override;

  std::vector<CIFResolution> resolutions;
  std::int32_t annexF = 0;
  std::int32_t annexI = 0;
  std::int32_t annexJ = 0;
  std::int32_t annexT = 0;
  std::int32_t annexK = 0;
  std::int32_t annexN = 0;
  std::vector<CIFResolution> customResolutions; // not written by Format
  std::int32_t parWidth = 12;
  std::int32_t parHeight = 11;
  std::int32_t profile = -1; // -1: absent
  std::int32_t level = -1;   // -1: absent
  std::int32_t maxBr = 0;    // 0: absent
};
