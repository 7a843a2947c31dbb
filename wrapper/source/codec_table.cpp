#include "codec_table.h"

#include <map>
#include <utility>

const CodecTableEntry CodecTable[kCodecCount] = {
    {0, "PCMU", 8000, 20, 0, 4},        {3, "GSM", 8000, 20, 0, 2},
    {4, "G723", 8000, 30, 0, 0},        {5, "DVI4", 8000, 0, 0, 0},
    {6, "DVI4", 16000, 0, 0, 0},        {7, "LPC", 8000, 0, 0, 0},
    {8, "PCMA", 8000, 20, 0, 8},        {9, "G722", 8000, 0, 0, 0},
    {10, "L16", 44100, 0, 0, 0},        {11, "L16", 44100, 0, 0, 0},
    {12, "QCELP", 8000, 0, 0, 0},       {13, "CN", 8000, 0, 0, 0},
    {14, "MPA", 90000, 0, 0, 0},        {15, "G728", 8000, 0, 0, 0},
    {16, "DVI4", 11025, 0, 0, 0},       {17, "DVI4", 22050, 0, 0, 0},
    {18, "G729", 8000, 20, 0, 256},     {25, "CelB", 90000, 0, 0, 0},
    {26, "JPEG", 90000, 0, 0, 0},       {28, "nv", 90000, 0, 0, 0},
    {31, "H261", 90000, 0, 0, 0},       {32, "MPV", 90000, 0, 0, 0},
    {33, "MP2T", 90000, 0, 0, 0},       {34, "H263", 90000, 0, 0, 0},
    {110, "speex", 8000, 20, 1, 512},   {111, "speex", 16000, 20, 1, 0},
    {112, "speex", 32000, 20, 1, 0},    {98, "iLBC", 8000, 30, 1, 1024},
    {98, "iLBC", 8000, 20, 1, 1024},    {99, "G726-32", 8000, 20, 1, 0},
    {115, "H263-1998", 90000, 0, 1, 0}, {116, "VP8", 90000, 0, 1, 0},
    {118, "H264", 90000, 0, 1, 0},      {101, "telephone-event", 8000, 0, 1, 0},
};

namespace {

using CodecKey = std::pair<std::string, int>;

std::string UpperCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 'a' + 'A');
    }
  }
  return out;
}

// Built on first use from the constant table; the first row with a key wins, so "iLBC"/8000
// maps to the 30 ms row and "L16"/44100 to row 8.
const std::map<CodecKey, int>& CodecIndexMap() {
  static const std::map<CodecKey, int> map = [] {
    std::map<CodecKey, int> m;
    for (int id = 0; id < kCodecCount; ++id) {
      m.emplace(CodecKey{UpperCase(CodecTable[id].name), CodecTable[id].clockRate}, id);
    }
    return m;
  }();
  return map;
}

} // namespace

bool IsSupportedAudioCodec(int id) {
  switch (id) {
  case 0:
  case 1:
  case 6:
  case 16:
  case 24:
  case 27:
  case 28:
  case 33:
    return true;
  default:
    return false;
  }
}

bool IsOfferableAudioCodec(int id) {
  switch (id) {
  case 0:
  case 1:
  case 2:
  case 6:
  case 7:
  case 8:
  case 9:
  case 16:
    return true;
  default:
    return id >= 24 && id <= 29;
  }
}

int FindCodecIndex(std::string_view name, int clockRate) {
  const auto& map = CodecIndexMap();
  auto it = map.find(CodecKey{UpperCase(name), clockRate});
  return it == map.end() ? kNoCodec : it->second;
}
