#include "ilbc_bitstream.h"

#include <cstring>

namespace VkxIlbc {
namespace {

constexpr int kClasses = 3;

// Bits of each parameter in protection class 0, 1 and 2.
struct Allocation {
  int lsf[6][kClasses];
  int start[kClasses];
  int stateFirst[kClasses];
  int scale[kClasses];
  int state[kClasses];
  int extraIndex[kStages][kClasses];
  int extraGain[kStages][kClasses];
  int index[4][kStages][kClasses];
  int gain[4][kStages][kClasses];
};

constexpr Allocation kAllocation20 = {
    {{6, 0, 0}, {7, 0, 0}, {7, 0, 0}, {0, 0, 0}, {0, 0, 0}, {0, 0, 0}},
    {2, 0, 0},
    {1, 0, 0},
    {6, 0, 0},
    {0, 1, 2},
    {{6, 0, 1}, {0, 0, 7}, {0, 0, 7}},
    {{2, 0, 3}, {1, 1, 2}, {0, 0, 3}},
    {{{7, 0, 1}, {0, 0, 7}, {0, 0, 7}}, {{0, 0, 8}, {0, 0, 8}, {0, 0, 8}}, {}, {}},
    {{{1, 2, 2}, {1, 1, 2}, {0, 0, 3}}, {{1, 1, 3}, {0, 2, 2}, {0, 0, 3}}, {}, {}},
};

constexpr Allocation kAllocation30 = {
    {{6, 0, 0}, {7, 0, 0}, {7, 0, 0}, {6, 0, 0}, {7, 0, 0}, {7, 0, 0}},
    {3, 0, 0},
    {1, 0, 0},
    {6, 0, 0},
    {0, 1, 2},
    {{4, 2, 1}, {0, 0, 7}, {0, 0, 7}},
    {{1, 1, 3}, {1, 1, 2}, {0, 0, 3}},
    {{{6, 1, 1}, {0, 0, 7}, {0, 0, 7}},
     {{0, 7, 1}, {0, 0, 8}, {0, 0, 8}},
     {{0, 7, 1}, {0, 0, 8}, {0, 0, 8}},
     {{0, 7, 1}, {0, 0, 8}, {0, 0, 8}}},
    {{{1, 2, 2}, {1, 2, 1}, {0, 0, 3}},
     {{0, 2, 3}, {0, 2, 2}, {0, 0, 3}},
     {{0, 1, 4}, {0, 1, 3}, {0, 0, 3}},
     {{0, 1, 4}, {0, 1, 3}, {0, 0, 3}}},
};

const Allocation& AllocationFor(const Mode& mode) {
  return mode.ms == 20 ? kAllocation20 : kAllocation30;
}

// Bits of a parameter that belong to classes after `cls`.
int BitsAfter(const int (&bits)[kClasses], int cls) {
  int n = 0;
  for (int c = cls + 1; c < kClasses; ++c) {
    n += bits[c];
  }
  return n;
}

class BitWriter {
public:
  explicit BitWriter(std::uint8_t* out, int bytes) : out_(out) { std::memset(out, 0, bytes); }
  // Appends the low `bits` bits of value (fewer than 32), most significant first; whole octets
  // go out as they fill.
  void Put(unsigned value, int bits) {
    pending_ = (pending_ << bits) | (value & ((1u << bits) - 1u));
    count_ += bits;
    while (count_ >= 8) {
      count_ -= 8;
      out_[pos_++] = static_cast<std::uint8_t>(pending_ >> count_);
    }
  }
  // The bits of a last, partly filled octet, zero after them.
  void Flush() {
    if (count_ > 0) {
      out_[pos_++] = static_cast<std::uint8_t>(pending_ << (8 - count_));
      count_ = 0;
    }
  }
  // Puts the part of `value` that class `cls` carries.
  void PutPart(int value, const int (&bits)[kClasses], int cls) {
    if (bits[cls] == 0) {
      return;
    }
    const unsigned part = static_cast<unsigned>(value) >> BitsAfter(bits, cls);
    Put(part & ((1u << bits[cls]) - 1u), bits[cls]);
  }

private:
  std::uint8_t* out_;
  std::uint64_t pending_ = 0; // bits not yet written, the newest lowest
  int count_ = 0;             // how many
  int pos_ = 0;               // octets written
};

class BitReader {
public:
  explicit BitReader(const std::uint8_t* in) : in_(in) {}
  unsigned Get(int bits) {
    unsigned value = 0;
    for (int b = 0; b < bits; ++b) {
      value = (value << 1) | ((in_[pos_ >> 3] >> (7 - (pos_ & 7))) & 1u);
      ++pos_;
    }
    return value;
  }
  void GetPart(int& value, const int (&bits)[kClasses], int cls) {
    if (bits[cls] == 0) {
      return;
    }
    value |= static_cast<int>(Get(bits[cls]) << BitsAfter(bits, cls));
  }

private:
  const std::uint8_t* in_;
  int pos_ = 0;
};

// Visits every parameter in packing order, class by class.
template <typename Visit, typename Params>
void ForEachField(const Mode& mode, Params& p, Visit&& visit) {
  const Allocation& a = AllocationFor(mode);
  for (int cls = 0; cls < kClasses; ++cls) {
    for (int k = 0; k < kLsfSplits * mode.lpcSets; ++k) {
      visit(p.lsf[k], a.lsf[k], cls);
    }
    visit(p.start, a.start, cls);
    visit(p.stateFirst, a.stateFirst, cls);
    visit(p.scaleIndex, a.scale, cls);
    for (int k = 0; k < mode.stateLength; ++k) {
      visit(p.state[k], a.state, cls);
    }
    for (int k = 0; k < kStages; ++k) {
      visit(p.extraIndex[k], a.extraIndex[k], cls);
    }
    for (int k = 0; k < kStages; ++k) {
      visit(p.extraGain[k], a.extraGain[k], cls);
    }
    for (int i = 0; i < mode.codedSubBlocks; ++i) {
      for (int k = 0; k < kStages; ++k) {
        visit(p.index[i * kStages + k], a.index[i][k], cls);
      }
    }
    for (int i = 0; i < mode.codedSubBlocks; ++i) {
      for (int k = 0; k < kStages; ++k) {
        visit(p.gain[i * kStages + k], a.gain[i][k], cls);
      }
    }
  }
}

} // namespace

void PackFrame(const Mode& mode, const FrameParams& params, std::uint8_t* out) {
  BitWriter writer(out, mode.bytes);
  ForEachField(mode, params, [&](const int& value, const int(&bits)[kClasses], int cls) {
    writer.PutPart(value, bits, cls);
  });
  writer.Put(0, 1); // a coded frame, not an empty one
  writer.Flush();
}

bool UnpackFrame(const Mode& mode, const std::uint8_t* in, FrameParams& params) {
  params = FrameParams{};
  BitReader reader(in);
  ForEachField(mode, params, [&](int& value, const int(&bits)[kClasses], int cls) {
    reader.GetPart(value, bits, cls);
  });
  return reader.Get(1) == 0;
}

} // namespace VkxIlbc
