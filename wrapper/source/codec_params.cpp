#include "codec_params.h"

#include <string>

H263Params::H263Params(const std::vector<CIFResolution>& list) : resolutions(list) {}

std::string H263Params::Format() const {
  std::string out;
  auto item = [&out](const std::string& text) {
    if (!out.empty()) {
      out += ' ';
    }
    out += text;
  };
  for (const CIFResolution& r : resolutions) {
    if (r.format == CIFResolution::kCustom) {
      item("CUSTOM=" + std::to_string(r.width) + "," + std::to_string(r.height) + "," +
           std::to_string(r.mpi));
    } else {
      item(r.name + "=" + std::to_string(r.mpi));
    }
  }
  if (annexF) {
    item("F=1");
  }
  if (annexI) {
    item("I=1");
  }
  if (annexJ) {
    item("J=1");
  }
  if (annexT) {
    item("T=1");
  }
  if (annexK >= 1 && annexK <= 4) {
    item("K=" + std::to_string(annexK));
  }
  if (annexN >= 1 && annexN <= 4) {
    item("N=" + std::to_string(annexN));
  }
  if (parWidth != 12 || parHeight != 11) {
    item("PAR=" + std::to_string(parWidth) + ":" + std::to_string(parHeight));
  }
  if (profile >= 0 && profile <= 10) {
    item("PROFILE=" + std::to_string(profile));
  }
  if (level >= 0 && level <= 100) {
    item("LEVEL=" + std::to_string(level));
  }
  if (maxBr != 0) {
    item("MaxBR=" + std::to_string(maxBr));
  }
  return out;
}
