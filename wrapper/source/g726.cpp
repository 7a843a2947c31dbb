/*
 * Codes 16-bit samples as 4-bit ADPCM words and back by predicting each sample and coding only the
 * difference. Both directions run the same steps: the two predictors give an estimate, StepSize
 * gives the scale, Reconstruct turns the code word into a difference, and Update adapts the state
 * from the result. Update gets only values that follow from the code word and the state, so the
 * states of the two ends stay equal as long as both start from Reset and each code word is decoded
 * once, in order.
 */
#include "g726.h"

#include <algorithm>
#include <bit>
#include <cstdlib>

namespace VkxMedia {

namespace {

// Quantiser decision levels, inverse quantiser output, scale-factor multipliers and the
// transition table of the 32 kbit/s rate.
constexpr std::int16_t kQuantTable[7] = {-124, 80, 178, 246, 300, 349, 400};
// Indexed by the whole code word: entries i and 15 - i are equal, since they differ only in sign.
// The -2048 at both ends keeps the sum in Reconstruct negative, as y >> 2 is at most 1280, and so
// gives a zero difference.
constexpr std::int16_t kDqlnTable[16] = {-2048, 4,   135, 213, 273, 323, 373, 425,
                                         425,   373, 323, 273, 213, 135, 4,   -2048};
constexpr std::int16_t kWiTable[16] = {-12,  18,  41,  64,  112, 198, 355, 1122,
                                       1122, 355, 198, 112, 64,  41,  18,  -12};
constexpr std::int16_t kFiTable[16] = {0,     0,     0,     0x200, 0x200, 0x200, 0x600, 0xE00,
                                       0xE00, 0x600, 0x200, 0x200, 0x200, 0,     0,     0};

// Counts the leading entries not above the value, so the table must ascend. With kQuantTable, 200
// passes -124, 80 and 178 and gives 3.
int Quan(int value, const std::int16_t* table, int size) {
  int i = 0;
  while (i < size && value >= table[i]) {
    ++i;
  }
  return i;
}

// Multiplies a predictor coefficient by a signal in the floating-point form.
// Quan over the powers of two: the number of entries not above the value (a bit scan).
int Quan2(int value) {
  return value <= 0 ? 0
                    : std::min(15, static_cast<int>(std::bit_width(static_cast<unsigned>(value))));
}

// The signal is packed as a 6-bit mantissa with a 4-bit exponent above it, and the coefficient is
// brought to the same form first. For an = 64 and srn = 498 (the packed 100), the mantissas 32 and
// 50 give 103, the exponent is 1 + 7 - 13 = -5, and the result is 103 >> 5 = 3.
int FMult(int an, int srn) {
  const std::int16_t anmag = static_cast<std::int16_t>(an > 0 ? an : ((-an) & 0x1FFF));
  const std::int16_t anexp = static_cast<std::int16_t>(Quan2(anmag) - 6);
  const std::int16_t anmant =
      static_cast<std::int16_t>(anmag == 0 ? 32 : (anexp >= 0 ? anmag >> anexp : anmag << -anexp));
  const std::int16_t wanexp = static_cast<std::int16_t>(anexp + ((srn >> 6) & 0xF) - 13);
  const std::int16_t wanmant = static_cast<std::int16_t>((anmant * (srn & 077) + 0x30) >> 4);
  const std::int16_t result = static_cast<std::int16_t>(wanexp >= 0 ? ((wanmant << wanexp) & 0x7FFF)
                                                                    : (wanmant >> -wanexp));
  return ((an ^ srn) < 0) ? -result : result;
}

// The sum is returned before halving, so that the caller can add the pole part and halve the total
// once.
int PredictorZero(const AdpcmState& s) {
  int sezi = FMult(s.b[0] >> 2, s.dq[0]);
  for (int i = 1; i < 6; ++i) {
    sezi += FMult(s.b[i] >> 2, s.dq[i]);
  }
  return sezi;
}

int PredictorPole(const AdpcmState& s) {
  return FMult(s.a[1] >> 2, s.sr[1]) + FMult(s.a[0] >> 2, s.sr[0]);
}

// Blends the slow and fast scale factors by ap, and takes the fast one alone from 256 up. With
// slow 1000, fast 1400 and ap 128, the weight is 32 of 64 and the result 1200. The 0x3F makes
// negative steps round towards zero as positive ones do.
int StepSize(const AdpcmState& s) {
  if (s.ap >= 256) {
    return s.yu;
  }
  int y = s.yl >> 6;
  const int dif = s.yu - y;
  const int al = s.ap >> 2;
  if (dif > 0) {
    y += (dif * al) >> 6;
  } else if (dif < 0) {
    y += (dif * al + 0x3F) >> 6;
  }
  return y;
}

// Works in base-2 logarithms with 7 fraction bits, where dividing by the scale is a subtraction.
// For d = 4 and y = 544, dl is 256 and dln 120, which gives code 2; d = -4 gives 13.
int Quantize(int d, int y) {
  const std::int16_t dqm = static_cast<std::int16_t>(std::abs(d));
  const std::int16_t exp = static_cast<std::int16_t>(Quan2(dqm >> 1));
  const std::int16_t mant = static_cast<std::int16_t>(((dqm << 7) >> exp) & 0x7F);
  const std::int16_t dl = static_cast<std::int16_t>((exp << 7) + mant);
  const std::int16_t dln = static_cast<std::int16_t>(dl - (y >> 2));
  const int i = Quan(dln, kQuantTable, 7);
  if (d < 0) {
    return (7 << 1) + 1 - i;
  }
  // A positive difference below the second level shares code 15 with the small negative ones, so
  // the encoder never emits 0.
  if (i == 0) {
    return (7 << 1) + 1;
  }
  return i;
}

// Undoes the logarithm and returns sign and magnitude, not two's complement: a negative result is
// the magnitude minus 0x8000. Code 2 at y = 544 gives dql 271 and a difference of 4; with the sign
// set it is -32764, whose low 15 bits are still 4.
int Reconstruct(int sign, int dqln, int y) {
  const std::int16_t dql = static_cast<std::int16_t>(dqln + (y >> 2));
  if (dql < 0) {
    return sign ? -0x8000 : 0;
  }
  const std::int16_t dex = static_cast<std::int16_t>((dql >> 7) & 15);
  const std::int16_t dqt = static_cast<std::int16_t>(128 + (dql & 127));
  const std::int16_t dq = static_cast<std::int16_t>((dqt << 7) >> (14 - dex));
  return sign ? (dq - 0x8000) : dq;
}

std::int16_t ToFloatForm(int value) {
  if (value == 0) {
    return 0x20;
  }
  if (value > 0) {
    const int exp = Quan2(value);
    return static_cast<std::int16_t>((exp << 6) + ((value << 6) >> exp));
  }
  if (value > -32768) {
    const int mag = -value;
    const int exp = Quan2(mag);
    return static_cast<std::int16_t>((exp << 6) + ((mag << 6) >> exp) - 0x400);
  }
  return static_cast<std::int16_t>(0xFC20);
}

// The order matters: the transition test needs the old yl and td, a[1] is adapted from the old
// a[0], a[0] is limited by the new a[1], and the b coefficients need the old dq history, so the
// histories shift last.
void Update(int y, int wi, int fi, int dq, int sr, int dqsez, AdpcmState& s) {
  const std::int16_t pk0 = dqsez < 0 ? 1 : 0;
  std::int16_t mag = static_cast<std::int16_t>(dq & 0x7FFF);

  // Transition detector.
  const std::int16_t ylint = static_cast<std::int16_t>(s.yl >> 15);
  const std::int16_t ylfrac = static_cast<std::int16_t>((s.yl >> 10) & 0x1F);
  const std::int16_t thr1 = static_cast<std::int16_t>((32 + ylfrac) << ylint);
  const std::int16_t thr2 = static_cast<std::int16_t>(ylint > 9 ? 31 << 10 : thr1);
  const std::int16_t dqthr = static_cast<std::int16_t>((thr2 + (thr2 >> 1)) >> 1);
  const bool tr = s.td != 0 && mag > dqthr;

  // Quantiser scale factor adaptation.
  int yu = y + ((wi - y) >> 5);
  if (yu < 544) {
    yu = 544;
  } else if (yu > 5120) {
    yu = 5120;
  }
  s.yu = static_cast<std::int16_t>(yu);
  // yl holds the slow factor times 64 and moves by a 64th of the gap per sample; at 34816 with yu
  // = 544 it stays put.
  s.yl += s.yu + ((-s.yl) >> 6);

  std::int16_t a2p = 0;
  if (tr) {
    s.a[0] = s.a[1] = 0;
    for (auto& b : s.b) {
      b = 0;
    }
  } else {
    const std::int16_t pks1 = static_cast<std::int16_t>(pk0 ^ s.pk[0]);
    a2p = static_cast<std::int16_t>(s.a[1] - (s.a[1] >> 7));
    if (dqsez != 0) {
      const std::int16_t fa1 = pks1 ? s.a[0] : static_cast<std::int16_t>(-s.a[0]);
      if (fa1 < -8191) {
        a2p -= 0x100;
      } else if (fa1 > 8191) {
        a2p += 0xFF;
      } else {
        a2p += fa1 >> 5;
      }
      if (pk0 ^ s.pk[1]) {
        if (a2p <= -12160) {
          a2p = -12288;
        } else if (a2p >= 12416) {
          a2p = 12288;
        } else {
          a2p -= 0x80;
        }
      } else if (a2p <= -12416) {
        a2p = -12288;
      } else if (a2p >= 12160) {
        a2p = 12288;
      } else {
        a2p += 0x80;
      }
    }
    s.a[1] = a2p;
    s.a[0] -= s.a[0] >> 8;
    if (dqsez != 0) {
      s.a[0] += pks1 == 0 ? 192 : -192;
    }
    // Narrows the range of a[0] as a[1] grows, which keeps the two-pole predictor stable: with a2p
    // = 12288 the limit is 3072.
    const std::int16_t a1ul = static_cast<std::int16_t>(15360 - a2p);
    if (s.a[0] < -a1ul) {
      s.a[0] = static_cast<std::int16_t>(-a1ul);
    } else if (s.a[0] > a1ul) {
      s.a[0] = a1ul;
    }
    for (int i = 0; i < 6; ++i) {
      s.b[i] -= s.b[i] >> 8;
      if (dq & 0x7FFF) {
        s.b[i] += ((dq ^ s.dq[i]) >= 0) ? 128 : -128;
      }
    }
  }

  for (int i = 5; i > 0; --i) {
    s.dq[i] = s.dq[i - 1];
  }
  if (mag == 0) {
    s.dq[0] = static_cast<std::int16_t>(dq >= 0 ? 0x20 : 0xFC20);
  } else {
    // ToFloatForm would misread dq, which is in sign and magnitude form, so the magnitude is
    // packed here and the sign added as -0x400.
    const int exp = Quan2(mag);
    const int value = (exp << 6) + ((mag << 6) >> exp);
    s.dq[0] = static_cast<std::int16_t>(dq >= 0 ? value : value - 0x400);
  }
  s.sr[1] = s.sr[0];
  s.sr[0] = ToFloatForm(sr);
  s.pk[1] = s.pk[0];
  s.pk[0] = pk0;

  // Tone detector.
  s.td = (!tr && a2p < -11776) ? 1 : 0;

  // Adaptation speed control.
  s.dms = static_cast<std::int16_t>(s.dms + ((fi - s.dms) >> 5));
  s.dml = static_cast<std::int16_t>(s.dml + (((fi << 2) - s.dml) >> 7));
  if (tr) {
    s.ap = 256;
  } else if (s.yu < 1536 || s.td == 1 || std::abs((s.dms << 2) - s.dml) >= (s.dml >> 3)) {
    s.ap = static_cast<std::int16_t>(s.ap + ((0x200 - s.ap) >> 4));
  } else {
    s.ap = static_cast<std::int16_t>(s.ap + ((-s.ap) >> 4));
  }
}

} // namespace

// 34816 is 544 * 64, so both scale factors start equal, and 32 is the packed form of zero.
void AdpcmState::Reset() {
  yl = 34816;
  yu = 544;
  dms = dml = ap = 0;
  for (int i = 0; i < 2; ++i) {
    a[i] = 0;
    pk[i] = 0;
    sr[i] = 32;
  }
  for (int i = 0; i < 6; ++i) {
    b[i] = 0;
    dq[i] = 32;
  }
  td = 0;
}

int G726Encode32(std::int16_t sample, AdpcmState& state) {
  const int sl = sample >> 2; // 14-bit uniform PCM
  const int sezi = PredictorZero(state);
  const std::int16_t sez = static_cast<std::int16_t>(sezi >> 1);
  const std::int16_t se = static_cast<std::int16_t>((sezi + PredictorPole(state)) >> 1);
  const int d = sl - se;
  const int y = StepSize(state);
  const int i = Quantize(d, y);
  const int dq = Reconstruct(i & 8, kDqlnTable[i], y);
  const std::int16_t sr = static_cast<std::int16_t>(dq < 0 ? se - (dq & 0x3FFF) : se + dq);
  const std::int16_t dqsez = static_cast<std::int16_t>(sr + sez - se);
  Update(y, kWiTable[i] << 5, kFiTable[i], dq, sr, dqsez, state);
  return i;
}

std::int16_t G726Decode32(int code, AdpcmState& state) {
  const int i = code & 0x0F;
  const int sezi = PredictorZero(state);
  const std::int16_t sez = static_cast<std::int16_t>(sezi >> 1);
  const std::int16_t se = static_cast<std::int16_t>((sezi + PredictorPole(state)) >> 1);
  const int y = StepSize(state);
  const int dq = Reconstruct(i & 0x08, kDqlnTable[i], y);
  const std::int16_t sr = static_cast<std::int16_t>(dq < 0 ? se - (dq & 0x3FFF) : se + dq);
  const std::int16_t dqsez = static_cast<std::int16_t>(sr - se + sez);
  Update(y, kWiTable[i] << 5, kFiTable[i], dq, sr, dqsez, state);
  return static_cast<std::int16_t>(sr << 2);
}

} // namespace VkxMedia
