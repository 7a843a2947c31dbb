// V.17 symbols: 1800 Hz carrier, 2400 Bd, trellis coded. Training: A/B alternations, scrambled
// ones on the four points A-D, the bridge word (long training), then scrambled ones through the
// trellis encoder; data the same way. Scrambler 1 + x^-18 + x^-23 from its fixed start state.
#include "fax_line_tx.h"

#include <array>
#include <cstddef>
#include <cstdint>

namespace {

// Six bits in the opposite order.
constexpr auto kReversed6 = [] {
  std::array<uint8_t, 64> r{};
  for (int v = 0; v < 64; ++v) {
    for (int b = 0; b < 6; ++b) {
      r[v] |= static_cast<uint8_t>(((v >> b) & 1) << (5 - b));
    }
  }
  return r;
}();

int scrambled(fax_line_tx* t, int bit) {
  return fax_scramble23(&t->scrambler, bit);
}

fax_point abcd_point(fax_line_tx* t) {
  return V17_ABCD[t->abcd & 3];
}

} // namespace

fax_point v17_tx_symbol(fax_line_tx* t) {
  const v17_constellation* c = t->v17;
  if (!c) {
    return {0.0f, 0.0f};
  }
  switch (t->segment) {
  case FAX_SEG_ECHO_CARRIER:
    return V17_ABCD[0];
  case FAX_SEG_ALTERNATIONS:
    t->abcd = t->segmentIndex & 1; // A, B, A, B...
    return abcd_point(t);
  case FAX_SEG_SCRAMBLED: {
    int dibit = scrambled(t, 1);
    dibit = (dibit << 1) | scrambled(t, 1);
    t->abcd = V17_DIBIT_TO_ABCD[dibit];
    return abcd_point(t);
  }
  case FAX_SEG_BRIDGE: {
    int shift = (t->segmentIndex & 7) << 1;
    int dibit = scrambled(t, (V17_BRIDGE_WORD >> shift) & 1);
    dibit = (dibit << 1) | scrambled(t, (V17_BRIDGE_WORD >> (shift + 1)) & 1);
    t->abcd = (t->abcd + V17_BRIDGE_DIBIT_STEP[dibit]) & 3;
    return abcd_point(t);
  }
  case FAX_SEG_ONES:
  case FAX_SEG_DATA:
  case FAX_SEG_TAIL_ONES: {
    if (t->segment == FAX_SEG_ONES && t->segmentIndex == 0) {
      t->diff = 0;
      t->trellis = 0;
    }
    // The first bit of a symbol is Q1, the next Q2, then the uncoded Q3, Q4...: q holds them
    // from bit 0 up, the line bits come first bit most significant.
    const int line =
        fax_scramble23_bits(&t->scrambler, fax_line_tx_data_bits(t, c->dataBits), c->dataBits);
    const int q = kReversed6[static_cast<std::size_t>(line)] >> (6 - c->dataBits);
    t->diff = v17_differential(t->diff, q & 3);
    t->trellis = V17_TRELLIS_NEXT[t->trellis][t->diff];
    int redundant = (t->trellis >> 2) & 1;
    int symbol = ((q >> 2) << 3) | (t->diff << 1) | redundant;
    return {static_cast<float>(c->xy[symbol][0]), static_cast<float>(c->xy[symbol][1])};
  }
  default:
    return {0.0f, 0.0f}; // silence
  }
}
