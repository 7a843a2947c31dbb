#include "v29_rx.h"

#include "fax_modem_tables.h"

#include <cmath>
#include <cstdio>

namespace {

constexpr int kCarrierHz = 1700;
constexpr float kCarrierOn = 654440.1f;
constexpr float kCarrierOff = 206952.1f;
constexpr int kSettleSymbols = 59;
constexpr int kAlternationsToAlign = 8;
constexpr int kMaxSearchSymbols = 700; // carrier, silence and alternations of the longest start
constexpr int kMaxAlternationSymbols = 200;
constexpr int kTrainSymbols = 384;
constexpr int kErrorFrom = 193;
constexpr int kOnesSymbols = 48;

int rate_of(const fax_modem* modem) {
  return fax_modem_bit_rate(modem->kind);
}

const v29_training_points& training(const fax_modem* modem) {
  const v29_training_points* t = v29_training_for(rate_of(modem));
  return t ? *t : *v29_training_for(9600);
}

// Index into V29_POINTS of the nearest point the rate uses.
int slice(const fax_modem* modem, float zr, float zi) {
  int rate = rate_of(modem);
  int count = rate == 9600 ? 16 : 8;
  int stride = rate == 4800 ? 2 : 1;
  return qam_nearest_point(V29_POINTS, count, stride, zr, zi);
}

// Turns the point `index` into bits (amplitude bit first at 9600 bit/s, then the phase change
// code, first bit most significant), descrambles them and returns how many came out zero. The
// bits go to the sink when `deliver` is set.
int decode(fax_modem* modem, int index, int deliver) {
  qam_rx_state* s = &modem->qam;
  int rate = rate_of(modem);
  int state = index & 7;
  int step = (state - s->prevState) & 7;
  s->prevState = state;
  int line[4];
  int n = 0;
  if (rate == 9600) {
    line[n++] = index >> 3;
  }
  if (rate == 4800) {
    int code = qam_code_of_step(V29_DIBIT_STEP, 4, step);
    line[n++] = (code >> 1) & 1;
    line[n++] = code & 1;
  } else {
    int code = qam_code_of_step(V29_TRIBIT_STEP, 8, step);
    line[n++] = (code >> 2) & 1;
    line[n++] = (code >> 1) & 1;
    line[n++] = code & 1;
  }
  fax_scrambler23 d{s->scramble};
  int zeros = 0;
  for (int i = 0; i < n; ++i) {
    int bit = fax_descramble23(&d, line[i]);
    zeros += bit == 0;
    if (deliver && modem->sink) {
      modem->sink(modem->sinkUser, bit);
    }
  }
  s->scramble = d.reg;
  return zeros;
}

float distance(float zr, float zi, const fax_point& p) {
  float dr = zr - p.re, di = zi - p.im;
  return dr * dr + di * di;
}

// One symbol of the C/D segment: the reference comes from the training pattern.
int train_symbol(fax_modem* modem, float zr, float zi, float* refRe, float* refIm) {
  qam_rx_state* s = &modem->qam;
  const v29_training_points& t = training(modem);
  v29_training_pattern pattern{static_cast<uint8_t>(s->trainScramble)};
  int bit = v29_training_bit(&pattern);
  s->trainScramble = pattern.history;
  const fax_point& ref = bit ? t.d : t.c;
  const fax_point& other = bit ? t.c : t.d;
  if (distance(zr, zi, other) < distance(zr, zi, ref)) {
    ++s->mismatches;
  }
  *refRe = ref.re;
  *refIm = ref.im;
  if (s->index >= kErrorFrom) {
    s->errorSum += distance(zr, zi, ref) / (ref.re * ref.re + ref.im * ref.im);
  }
  if (++s->index >= kTrainSymbols) {
    float mean = s->errorSum / static_cast<float>(kTrainSymbols - kErrorFrom);
    if (mean > 0.05f || s->mismatches > kTrainSymbols / 50) {
      std::fprintf(stderr, "V.29 training failed (error %f, %d wrong)\n", static_cast<double>(mean),
                   s->mismatches);
      return -1;
    }
    // The transmitter's data scrambler starts from zero with the ones; differential coding
    // goes on from the last training point.
    s->scramble = 0;
    s->prevState = slice(modem, ref.re, ref.im) & 7;
    s->stage = V29_RX_ONES;
    s->index = 0;
    s->zeros = 0;
    qam_rx_set_timing_gain(s, 0.005f);
  }
  return QAM_ADAPT_TRAIN;
}

int symbol(fax_modem* modem, float zr, float zi, float* refRe, float* refIm) {
  qam_rx_state* s = &modem->qam;
  const v29_training_points& t = training(modem);
  ++s->symbols;
  switch (s->stage) {
  case V29_RX_SETTLE:
    if (s->symbols >= kSettleSymbols) {
      s->stage = V29_RX_FIND_ALTERNATIONS;
      s->symbols = 0;
      s->matches = 0;
    }
    break;
  case V29_RX_FIND_ALTERNATIONS:
    if (qam_rx_find_alternations(s, zr, zi, t.a.re, t.a.im, t.b.re, t.b.im, kAlternationsToAlign)) {
      s->stage = V29_RX_ALTERNATIONS;
      s->symbols = 0;
      qam_rx_set_timing_gain(s, 0.03f);
    } else if (s->symbols > kMaxSearchSymbols) {
      return -1;
    }
    return QAM_ADAPT_NONE;
  case V29_RX_ALTERNATIONS: {
    const fax_point* four[4] = {&t.a, &t.b, &t.c, &t.d};
    int nearest = 0;
    for (int k = 1; k < 4; ++k) {
      if (distance(zr, zi, *four[k]) < distance(zr, zi, *four[nearest])) {
        nearest = k;
      }
    }
    if (nearest >= 2) {
      // The C/D segment has begun with this symbol.
      v29_training_pattern pattern;
      v29_training_pattern_init(&pattern);
      s->trainScramble = pattern.history;
      s->stage = V29_RX_TRAIN;
      s->index = 0;
      s->mismatches = 0;
      s->errorSum = 0;
      return train_symbol(modem, zr, zi, refRe, refIm);
    }
    s->prevState ^= 1;
    *refRe = s->prevState ? t.b.re : t.a.re;
    *refIm = s->prevState ? t.b.im : t.a.im;
    if (s->symbols > kMaxAlternationSymbols) {
      return -1;
    }
    return QAM_ADAPT_TRAIN;
  }
  case V29_RX_TRAIN:
    return train_symbol(modem, zr, zi, refRe, refIm);
  case V29_RX_ONES:
  case V29_RX_DATA: {
    int index = slice(modem, zr, zi);
    *refRe = V29_POINTS[index].re;
    *refIm = V29_POINTS[index].im;
    if (s->stage == V29_RX_DATA) {
      decode(modem, index, 1);
      return QAM_ADAPT_TRACK;
    }
    int zeros = decode(modem, index, 0);
    // The descrambler has caught up after the first half of the ones.
    if (zeros && s->index >= kOnesSymbols / 2) {
      std::fprintf(stderr, "GOT 0 IN THE ONES!!!\n");
      s->zeros += zeros;
    }
    if (++s->index >= kOnesSymbols) {
      if (s->zeros > 25) {
        return -1;
      }
      s->stage = V29_RX_DATA;
      s->dataStarted = 1;
    }
    return QAM_ADAPT_TRACK;
  }
  default:
    break;
  }
  qam_rx_remember(s, zr, zi);
  return QAM_ADAPT_NONE;
}

} // namespace

void v29_rx_init(fax_modem* modem) {
  qam_rx_setup(&modem->qam, kCarrierHz, QAM_FILTER_2400, kCarrierOn, kCarrierOff);
}

int v29_rx(fax_modem* modem, const int16_t* audio, int samples) {
  return qam_rx_drive(modem, &modem->qam, audio, samples, symbol, V29_RX_PARKED);
}
