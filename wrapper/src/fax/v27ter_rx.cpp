#include "v27ter_rx.h"

#include "fax_modem_tables.h"

#include <cmath>
#include <cstdio>

namespace {

constexpr int kCarrierHz = 1800;
constexpr float kCarrierOn = 13057.8f;
constexpr float kCarrierOff = 4129.2f;
constexpr int kSettleSymbols = 29;
constexpr int kReversalsToAlign = 8;
constexpr int kMaxSearchSymbols = 800; // carrier, silence and reversals of the longest start
constexpr int kMaxReversalSymbols = 80;
constexpr int kTrainSymbols = 1074; // the scrambled reversal segment
constexpr int kErrorFrom = 215;     // the equaliser has settled by then
constexpr int kOnesSymbols = 8;

int bits_per_symbol(const fax_modem* modem) {
  return modem->kind == FAX_MODEM_V27_2400 ? 2 : 3;
}

// The unit point of each phase state, computed once.
struct StatePoints {
  float re[8];
  float im[8];
};

const StatePoints& state_points() {
  static const StatePoints points = [] {
    StatePoints p{};
    for (int state = 0; state < 8; ++state) {
      p.re[state] = std::cos(static_cast<float>(M_PI / 4) * static_cast<float>(state));
      p.im[state] = std::sin(static_cast<float>(M_PI / 4) * static_cast<float>(state));
    }
    return p;
  }();
  return points;
}

float point_re(int state) {
  return state_points().re[state & 7];
}
float point_im(int state) {
  return state_points().im[state & 7];
}

// The nearest phase state of a point by its angle (eighths of a turn); at 2400 bit/s only the
// even ones.
int slice_by_angle(int bitsPerSymbol, float zr, float zi) {
  float angle = std::atan2(zi, zr);
  if (bitsPerSymbol == 2) {
    return (static_cast<int>(std::lround(angle / static_cast<float>(M_PI / 2))) * 2) & 7;
  }
  return static_cast<int>(std::lround(angle / static_cast<float>(M_PI / 4))) & 7;
}

} // namespace

// The same state from the point's coordinates: folded into the first quadrant, the angle's
// place against the sector edges (22.5 and 67.5 degrees, or 45 at 2400 bit/s) is the sign of
// |zi| - |zr| tan(edge). Within 1e-4 of the sum of the two of an edge, where rounding in either
// way could tell the sides apart differently, the angle itself decides; so does a point
// (nearly) without size or not a number.
int v27ter_nearest_state(int bitsPerSymbol, float zr, float zi) {
  const float a = std::fabs(zi), b = std::fabs(zr);
  const float margin = 1e-4f * (a + b);
  if (!(a + b > 1e-20f)) {
    return slice_by_angle(bitsPerSymbol, zr, zi);
  }
  int folded;  // in steps of the sector size, 0 at the real axis
  int sectors; // in half a turn
  if (bitsPerSymbol == 2) {
    const float d = a - b;
    if (!(std::fabs(d) > margin)) {
      return slice_by_angle(bitsPerSymbol, zr, zi);
    }
    folded = d > 0 ? 1 : 0;
    sectors = 2;
  } else {
    constexpr float kTan22 = 0.414213562f, kTan67 = 2.41421356f;
    const float low = a - b * kTan22, high = a - b * kTan67;
    if (!(std::fabs(low) > margin) || !(std::fabs(high) > margin)) {
      return slice_by_angle(bitsPerSymbol, zr, zi);
    }
    folded = (low > 0 ? 1 : 0) + (high > 0 ? 1 : 0);
    sectors = 4;
  }
  // Unfold: the left half mirrors the angle about the imaginary axis, the lower half about the
  // real one (a point on an axis lands on the same state either way).
  int state = zr < 0 ? sectors - folded : folded;
  state = zi < 0 ? -state : state;
  return (state * (8 / (2 * sectors))) & 7;
}

namespace {

// The descrambler (guard applied), fed with the received line bits.
int descramble(qam_rx_state* s, int in) {
  v27_scrambler d{s->scramble, s->guard};
  int out = v27_descramble(&d, in, 1);
  s->scramble = d.reg;
  s->guard = d.runCount;
  return out;
}

// The next symbol of the scrambled reversal segment: 1 for a 180-degree step. Each symbol uses
// three scrambler bits, of which the first sets the step.
int next_training_step(qam_rx_state* s) {
  v27_scrambler sc{s->trainScramble, s->trainGuard};
  int bit = v27_scramble(&sc, 1, 1);
  v27_scramble(&sc, 1, 1);
  v27_scramble(&sc, 1, 1);
  s->trainScramble = sc.reg;
  s->trainGuard = sc.runCount;
  return bit;
}

// Decodes the phase step to `state` into bits, descrambles them and returns how many were zero;
// the bits go to the sink when `deliver` is set.
int decode(fax_modem* modem, int state, int deliver) {
  qam_rx_state* s = &modem->qam;
  int step = (state - s->prevState) & 7;
  s->prevState = state;
  int n = bits_per_symbol(modem);
  int code = n == 2 ? qam_code_of_step(V27_DIBIT_STEP, 4, step)
                    : qam_code_of_step(V27_TRIBIT_STEP, 8, step);
  int zeros = 0;
  for (int i = n - 1; i >= 0; --i) {
    int bit = descramble(s, (code >> i) & 1);
    zeros += bit == 0;
    if (deliver && modem->sink) {
      modem->sink(modem->sinkUser, bit);
    }
  }
  return zeros;
}

int symbol(fax_modem* modem, float zr, float zi, float* refRe, float* refIm) {
  qam_rx_state* s = &modem->qam;
  ++s->symbols;
  switch (s->stage) {
  case V27_RX_SETTLE:
    if (s->symbols >= kSettleSymbols) {
      s->stage = V27_RX_FIND_REVERSALS;
      s->symbols = 0;
      s->matches = 0;
    }
    s->prevRe = zr;
    s->prevIm = zi;
    return QAM_ADAPT_NONE;
  case V27_RX_FIND_REVERSALS: {
    // A step within one radian of half a turn.
    float wr = zr * s->prevRe + zi * s->prevIm;
    float wi = zi * s->prevRe - zr * s->prevIm;
    bool strong = zr * zr + zi * zi > 0.05f;
    if (strong && std::fabs(std::atan2(wi, wr)) > static_cast<float>(M_PI) - 1.0f) {
      if (s->matches == 0) {
        s->accRe = s->prevRe;
        s->accIm = s->prevIm;
      }
      ++s->matches;
      float sign = (s->matches & 1) ? -1.0f : 1.0f;
      s->accRe += sign * zr;
      s->accIm += sign * zi;
    } else {
      s->matches = 0;
    }
    s->prevRe = zr;
    s->prevIm = zi;
    if (s->matches >= kReversalsToAlign) {
      // acc holds (matches + 1) copies of the first point; scale it to the unit circle.
      float pr = s->accRe / static_cast<float>(s->matches + 1);
      float pi = s->accIm / static_cast<float>(s->matches + 1);
      float p2 = pr * pr + pi * pi;
      // Centre tap 1/p: the first point of the run lands on state 0.
      qam_rx_set_centre(s, pr / p2, -pi / p2);
      s->prevState = (s->matches & 1) ? 4 : 0;
      s->stage = V27_RX_REVERSALS;
      s->symbols = 0;
      qam_rx_set_timing_gain(s, 0.03f);
    } else if (s->symbols > kMaxSearchSymbols) {
      return -1;
    }
    return QAM_ADAPT_NONE;
  }
  case V27_RX_REVERSALS: {
    float same = zr * point_re(s->prevState) + zi * point_im(s->prevState);
    if (same > 0) {
      // The first step of 0: the scrambled segment has begun. Find where in it we are.
      s->trainScramble = V27_SCRAMBLER_SEED;
      s->trainGuard = 0;
      s->index = 0;
      while (s->index < kTrainSymbols && next_training_step(s) == 1) {
        ++s->index;
      }
      ++s->index;
      s->stage = V27_RX_TRAIN;
      s->mismatches = 0;
      s->errorSum = 0;
    } else {
      s->prevState = (s->prevState + 4) & 7;
      if (s->symbols > kMaxReversalSymbols) {
        return -1;
      }
    }
    *refRe = point_re(s->prevState);
    *refIm = point_im(s->prevState);
    return QAM_ADAPT_TRAIN;
  }
  case V27_RX_TRAIN: {
    int step = next_training_step(s);
    float same = zr * point_re(s->prevState) + zi * point_im(s->prevState);
    if ((same < 0) != (step == 1)) {
      ++s->mismatches;
    }
    s->prevState = (s->prevState + 4 * step) & 7;
    *refRe = point_re(s->prevState);
    *refIm = point_im(s->prevState);
    if (s->index >= kErrorFrom) {
      float er = zr - *refRe, ei = zi - *refIm;
      s->errorSum += er * er + ei * ei;
    }
    if (++s->index >= kTrainSymbols) {
      float mean = s->errorSum / static_cast<float>(kTrainSymbols - kErrorFrom);
      if (mean > 0.1f || s->mismatches > kTrainSymbols / 50) {
        std::fprintf(stderr, "V.27ter training failed (error %f, %d wrong)\n",
                     static_cast<double>(mean), s->mismatches);
        return -1;
      }
      // The descrambler continues where the transmitter's scrambler now stands.
      s->scramble = s->trainScramble;
      s->guard = s->trainGuard;
      s->stage = V27_RX_ONES;
      s->index = 0;
      s->zeros = 0;
      qam_rx_set_timing_gain(s, 0.005f);
    }
    return QAM_ADAPT_TRAIN;
  }
  case V27_RX_ONES:
  case V27_RX_DATA: {
    int state = v27ter_nearest_state(bits_per_symbol(modem), zr, zi);
    *refRe = point_re(state);
    *refIm = point_im(state);
    if (s->stage == V27_RX_ONES) {
      int zeros = decode(modem, state, 0);
      if (zeros) {
        std::fprintf(stderr, "GOT 0 IN THE ONES!!!\n");
        s->zeros += zeros;
      }
      if (++s->index >= kOnesSymbols) {
        if (s->zeros > 4) {
          return -1;
        }
        s->stage = V27_RX_DATA;
        s->dataStarted = 1;
      }
    } else {
      decode(modem, state, 1);
    }
    return QAM_ADAPT_TRACK;
  }
  default:
    return QAM_ADAPT_NONE;
  }
}

} // namespace

void v27ter_rx_init(fax_modem* modem) {
  qam_rx_setup(&modem->qam, kCarrierHz,
               modem->kind == FAX_MODEM_V27_2400 ? QAM_FILTER_1200 : QAM_FILTER_1600, kCarrierOn,
               kCarrierOff);
}

int v27ter_rx(fax_modem* modem, const int16_t* audio, int samples) {
  return qam_rx_drive(modem, &modem->qam, audio, samples, symbol, V27_RX_PARKED);
}
