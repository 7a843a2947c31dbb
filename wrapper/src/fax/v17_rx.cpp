#include "v17_rx.h"

#include "fax_modem_tables.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <immintrin.h>

namespace {

constexpr int kCarrierHz = 1800;
constexpr float kCarrierOn = 13057.8f;
constexpr float kCarrierOff = 4129.2f;
constexpr int kSettleSymbols = 40;
constexpr int kAlternationsToAlign = 8;
constexpr int kMaxSearchSymbols = 800; // echo protection carrier, silence and alternations
constexpr int kMaxAlternationSymbols = 300;
constexpr int kLongTrain = 2976;
constexpr int kShortTrain = 38;
constexpr int kBridgeSymbols = 64;
constexpr int kOnesSymbols = 48;
constexpr float kFar = 1e30f;

bool long_training(const fax_modem* modem) {
  return (modem->kind - FAX_MODEM_V17_7200_LONG) % 2 == 0;
}

const v17_constellation& constellation(const fax_modem* modem) {
  const v17_constellation* c = v17_constellation_for(fax_modem_bit_rate(modem->kind));
  return c ? *c : *v17_constellation_for(14400);
}

// A constellation's points by trellis subset (the label's three low bits): point j of subset s is
// label s + 8 j, its coordinates as floats, so that the decoder measures a subset's sixteen slots
// four at a time. Slots beyond a smaller constellation's points lie so far off that they are never
// the nearest.
constexpr int kSubsetSlots = 16;
constexpr float kNowhere = 1e18f;

struct SubsetPoints {
  alignas(16) float x[8][kSubsetSlots];
  alignas(16) float y[8][kSubsetSlots];
};

const SubsetPoints& subset_points(const v17_constellation& c) {
  static const std::array<SubsetPoints, 4> tables = [] {
    std::array<SubsetPoints, 4> t{};
    const int rates[4] = {7200, 9600, 12000, 14400};
    for (int r = 0; r < 4; ++r) {
      const v17_constellation& k = *v17_constellation_for(rates[r]);
      for (int s = 0; s < 8; ++s) {
        for (int j = 0; j < kSubsetSlots; ++j) {
          t[r].x[s][j] = t[r].y[s][j] = kNowhere;
        }
      }
      for (int label = 0; label < k.points; ++label) {
        t[r].x[label & 7][label >> 3] = k.xy[label][0];
        t[r].y[label & 7][label >> 3] = k.xy[label][1];
      }
    }
    return t;
  }();
  return tables[static_cast<std::size_t>(c.bitRate / 2400 - 3)];
}

int nearest_abcd(float zr, float zi) {
  return qam_nearest_point(V17_ABCD, 4, 1, zr, zi);
}

// The next point of the scrambled training segment (index into V17_ABCD), from the
// transmitter's scrambler run alongside.
int next_training_point(qam_rx_state* s) {
  fax_scrambler23 sc{s->trainScramble};
  int first = fax_scramble23(&sc, 1);
  int second = fax_scramble23(&sc, 1);
  s->trainScramble = sc.reg;
  return V17_DIBIT_TO_ABCD[(first << 1) | second];
}

int reference(float* refRe, float* refIm, int point) {
  *refRe = V17_ABCD[point].re;
  *refIm = V17_ABCD[point].im;
  return QAM_ADAPT_TRAIN;
}

void start_ones(fax_modem* modem) {
  qam_rx_state* s = &modem->qam;
  // Keep what the training taught the equaliser for later short trainings.
  std::memcpy(s->savedRe, s->eqRe, sizeof s->savedRe);
  std::memcpy(s->savedIm, s->eqIm, sizeof s->savedIm);
  s->savedFreq = s->freq;
  s->haveSaved = 1;
  s->scramble = s->trainScramble;
  for (int k = 0; k < QAM_RX_STATES; ++k) {
    s->metric[k] = k == 0 ? 0.0f : 1e6f;
  }
  s->trellisPos = 0;
  s->trellisFill = 0;
  // The transmitter's differential coder starts from 1 after a long training, 0 after a short.
  s->lastDiff = long_training(modem) ? 1 : 0;
  s->stage = V17_RX_ONES;
  s->index = 0;
  s->zeros = 0;
  qam_rx_set_timing_gain(s, 0.005f);
}

// The bits of a decided symbol: Q1 Q2 from the change of Y1 Y2, then the uncoded bits,
// descrambled. Returns the number of zeros; the bits go to the sink when `deliver` is set.
int deliver_symbol(fax_modem* modem, int label, int deliver) {
  qam_rx_state* s = &modem->qam;
  const v17_constellation& c = constellation(modem);
  int y = (label >> 1) & 3;
  int q = (y - s->lastDiff) & 3;
  s->lastDiff = y;
  int bits = q | ((label >> 3) << 2);
  fax_scrambler23 d{s->scramble};
  int zeros = 0;
  for (int i = 0; i < c.dataBits; ++i) {
    int bit = fax_descramble23(&d, (bits >> i) & 1);
    zeros += bit == 0;
    if (deliver && modem->sink) {
      modem->sink(modem->sinkUser, bit);
    }
  }
  s->scramble = d.reg;
  return zeros;
}

// The transitions into each state of the trellis code, in the order the decoder weighs them
// (by the state they leave, then by Y1 Y2): the state left and the subset sent (Y1 Y2 from the
// input, Y0 from the state reached).
static_assert(QAM_RX_TRELLIS % 8 == 0, "survivor paths fill whole words");

struct Incoming {
  int from[4];
  int subset[4];
};
using IncomingTransitions = std::array<Incoming, QAM_RX_STATES>;

const IncomingTransitions& incoming_transitions() {
  static const IncomingTransitions table = [] {
    IncomingTransitions t{};
    int count[QAM_RX_STATES] = {};
    for (int from = 0; from < QAM_RX_STATES; ++from) {
      for (int y = 0; y < 4; ++y) {
        const int to = V17_TRELLIS_NEXT[from][y];
        const int j = count[to]++;
        t[static_cast<std::size_t>(to)].from[j] = from;
        t[static_cast<std::size_t>(to)].subset[j] = (y << 1) | ((to >> 2) & 1);
      }
    }
    return t;
  }();
  return table;
}

// One symbol into the Viterbi decoder; the tentative nearest point goes to *nearest. Returns the
// label decided QAM_RX_TRELLIS - 1 symbols back, or -1 while the decoder is filling.
int trellis_step(fax_modem* modem, float zr, float zi, int* nearest) {
  qam_rx_state* s = &modem->qam;
  const v17_constellation& c = constellation(modem);
  const SubsetPoints& points = subset_points(c);
  // The nearest point of each subset (the first of equals, in label order), and the nearest of
  // all: the least distance, among equals the least label. The distances are those of the plain
  // sum (dr dr + di di, single precision), four slots at a time.
  float subsetDistance[8];
  int subsetLabel[8];
  float bestDistance = kFar;
  int bestLabel = -1;
  const __m128 re = _mm_set1_ps(zr);
  const __m128 im = _mm_set1_ps(zi);
  for (int s = 0; s < 8; ++s) {
    __m128 d[kSubsetSlots / 4];
    __m128 least = _mm_set1_ps(kFar);
    for (int q = 0; q < kSubsetSlots / 4; ++q) {
      const __m128 dr = _mm_sub_ps(re, _mm_load_ps(&points.x[s][4 * q]));
      const __m128 di = _mm_sub_ps(im, _mm_load_ps(&points.y[s][4 * q]));
      d[q] = _mm_add_ps(_mm_mul_ps(dr, dr), _mm_mul_ps(di, di));
      least = _mm_min_ps(d[q], least); // the lesser; one that is not a number never counts
    }
    least = _mm_min_ps(least, _mm_shuffle_ps(least, least, _MM_SHUFFLE(2, 3, 0, 1)));
    least = _mm_min_ps(least, _mm_shuffle_ps(least, least, _MM_SHUFFLE(1, 0, 3, 2)));
    const float value = _mm_cvtss_f32(least);
    int label = s;
    if (value < kFar) {
      unsigned mask = 0;
      for (int q = 0; q < kSubsetSlots / 4; ++q) {
        mask |= static_cast<unsigned>(_mm_movemask_ps(_mm_cmpeq_ps(d[q], least))) << (4 * q);
      }
      label = s + 8 * __builtin_ctz(mask);
    }
    subsetDistance[s] = value;
    subsetLabel[s] = label;
    if (value < bestDistance || (value == bestDistance && bestLabel >= 0 && label < bestLabel)) {
      bestDistance = value;
      bestLabel = label;
    }
  }
  if (bestLabel >= 0) {
    *nearest = bestLabel;
  }
  // Add, compare, select: each state keeps the first of its best incoming paths.
  const int pos = s->trellisPos;
  const IncomingTransitions& incoming = incoming_transitions();
  float next[QAM_RX_STATES];
  for (int to = 0; to < QAM_RX_STATES; ++to) {
    const Incoming& in = incoming[static_cast<std::size_t>(to)];
    float least = kFar;
    int from = -1;
    int label = 0;
    for (int j = 0; j < 4; ++j) {
      const float m = s->metric[in.from[j]] + subsetDistance[in.subset[j]];
      const bool better = m < least;
      least = better ? m : least;
      from = better ? in.from[j] : from;
      label = better ? subsetLabel[in.subset[j]] : label;
    }
    next[to] = least;
    if (from >= 0) {
      s->fromState[pos][to] = static_cast<uint8_t>(from);
      s->label[pos][to] = static_cast<uint8_t>(label);
    }
  }
  int best = 0;
  for (int k = 1; k < QAM_RX_STATES; ++k) {
    if (next[k] < next[best]) {
      best = k;
    }
  }
  float floor = next[best];
  for (int k = 0; k < QAM_RX_STATES; ++k) {
    s->metric[k] = next[k] - floor;
  }
  // Each state's path is the one of the state it came from (as fromState names it now, written
  // or left from before) with its label in front: what tracing back from it would pass.
  uint64_t paths[QAM_RX_STATES][QAM_RX_TRELLIS / 8];
  for (int to = 0; to < QAM_RX_STATES; ++to) {
    const uint64_t* old = s->survivor[s->fromState[pos][to]];
    paths[to][0] = (old[0] << 8) | s->label[pos][to];
    for (int w = 1; w < QAM_RX_TRELLIS / 8; ++w) {
      paths[to][w] = (old[w] << 8) | (old[w - 1] >> 56);
    }
  }
  std::memcpy(s->survivor, paths, sizeof paths);
  s->trellisPos = pos + 1 < QAM_RX_TRELLIS ? pos + 1 : 0;
  if (++s->trellisFill < QAM_RX_TRELLIS) {
    return -1;
  }
  // The label QAM_RX_TRELLIS - 1 symbols back on the best state's path.
  return static_cast<int>(s->survivor[best][QAM_RX_TRELLIS / 8 - 1] >> 56);
}

int data_symbol(fax_modem* modem, float zr, float zi, float* refRe, float* refIm) {
  qam_rx_state* s = &modem->qam;
  const v17_constellation& c = constellation(modem);
  int nearest = 0;
  int label = trellis_step(modem, zr, zi, &nearest);
  *refRe = c.xy[nearest][0];
  *refIm = c.xy[nearest][1];
  if (label >= 0) {
    int number = s->index - (QAM_RX_TRELLIS - 1); // which symbol since the ones began
    if (number >= kOnesSymbols) {
      deliver_symbol(modem, label, 1);
    } else {
      int zeros = deliver_symbol(modem, label, 0);
      // The descrambler has caught up after the first half of the ones.
      if (zeros && number >= kOnesSymbols / 2) {
        std::fprintf(stderr, "GOT 0 IN THE ONES!!!\n");
        s->zeros += zeros;
      }
      if (number == kOnesSymbols - 1) {
        if (s->zeros > 25) {
          return -1;
        }
        s->stage = V17_RX_DATA;
        s->dataStarted = 1;
      }
    }
  }
  ++s->index;
  if (s->index % 2400 == 0) {
    std::fprintf(stderr, "ERRI %f\n", static_cast<double>(s->errorSum / 2400.0f));
    s->errorSum = 0;
  }
  float er = zr - *refRe, ei = zi - *refIm;
  s->errorSum += er * er + ei * ei;
  return QAM_ADAPT_TRACK;
}

int train_symbol(fax_modem* modem, float zr, float zi, float* refRe, float* refIm) {
  qam_rx_state* s = &modem->qam;
  const int length = long_training(modem) ? kLongTrain : kShortTrain;
  int point = next_training_point(s);
  if (nearest_abcd(zr, zi) != point) {
    ++s->mismatches;
  }
  s->prevState = point;
  reference(refRe, refIm, point);
  if (length == kShortTrain || s->index >= length / 2) {
    float er = zr - *refRe, ei = zi - *refIm;
    s->errorSum += (er * er + ei * ei) / (*refRe * *refRe + *refIm * *refIm);
  }
  if (++s->index >= length) {
    int counted = length == kShortTrain ? length : length - length / 2;
    float mean = s->errorSum / static_cast<float>(counted);
    if (mean > 0.05f || s->mismatches > length / 50) {
      std::fprintf(stderr, "V.17 training failed (error %f, %d wrong)\n", static_cast<double>(mean),
                   s->mismatches);
      return -1;
    }
    s->errorSum = 0;
    if (length == kShortTrain) {
      start_ones(modem);
    } else {
      s->stage = V17_RX_BRIDGE;
      s->index = 0;
      s->mismatches = 0;
      s->bridgeWord = 0;
      s->scramble = s->trainScramble;
    }
  }
  return QAM_ADAPT_TRAIN;
}

int bridge_symbol(fax_modem* modem, float zr, float zi, float* refRe, float* refIm) {
  qam_rx_state* s = &modem->qam;
  int shift = (s->index & 7) << 1;
  fax_scrambler23 sc{s->trainScramble};
  int first = fax_scramble23(&sc, (V17_BRIDGE_WORD >> shift) & 1);
  int second = fax_scramble23(&sc, (V17_BRIDGE_WORD >> (shift + 1)) & 1);
  s->trainScramble = sc.reg;
  int expected = (s->prevState + V17_BRIDGE_DIBIT_STEP[(first << 1) | second]) & 3;
  // What the line says: the step to the nearest point, back through the descrambler.
  int seen = nearest_abcd(zr, zi);
  int step = (seen - s->prevState) & 3;
  int dibit = qam_code_of_step(V17_BRIDGE_DIBIT_STEP, 4, step);
  fax_scrambler23 d{s->scramble};
  int a = fax_descramble23(&d, dibit >> 1);
  int b = fax_descramble23(&d, dibit & 1);
  s->scramble = d.reg;
  if (s->index < 8) {
    s->bridgeWord |= (a << shift) | (b << (shift + 1));
    if (s->index == 7) {
      std::fprintf(stderr, "got bridge word %d", s->bridgeWord);
      if (s->bridgeWord != V17_BRIDGE_WORD) {
        std::fprintf(stderr, " not equal to %d", V17_BRIDGE_WORD);
      }
      std::fprintf(stderr, "\n");
    }
  }
  if (seen != expected) {
    ++s->mismatches;
  }
  s->prevState = expected;
  reference(refRe, refIm, expected);
  if (++s->index >= kBridgeSymbols) {
    if (s->mismatches > kBridgeSymbols / 8) {
      return -1;
    }
    start_ones(modem);
  }
  return QAM_ADAPT_TRAIN;
}

int symbol(fax_modem* modem, float zr, float zi, float* refRe, float* refIm) {
  qam_rx_state* s = &modem->qam;
  ++s->symbols;
  switch (s->stage) {
  case V17_RX_SETTLE:
    if (s->symbols == 1 && s->haveSaved && !long_training(modem)) {
      // A short training starts from what the last long one taught the equaliser.
      std::memcpy(s->eqRe, s->savedRe, sizeof s->eqRe);
      std::memcpy(s->eqIm, s->savedIm, sizeof s->eqIm);
      s->freq = s->savedFreq;
    }
    if (s->symbols >= kSettleSymbols) {
      s->stage = V17_RX_FIND_ALTERNATIONS;
      s->symbols = 0;
      s->matches = 0;
    }
    qam_rx_remember(s, zr, zi);
    return QAM_ADAPT_NONE;
  case V17_RX_FIND_ALTERNATIONS:
    if (qam_rx_find_alternations(s, zr, zi, V17_ABCD[0].re, V17_ABCD[0].im, V17_ABCD[1].re,
                                 V17_ABCD[1].im, kAlternationsToAlign)) {
      s->stage = V17_RX_ALTERNATIONS;
      s->symbols = 0;
      qam_rx_set_timing_gain(s, 0.03f);
    } else if (s->symbols > kMaxSearchSymbols) {
      return -1;
    }
    return QAM_ADAPT_NONE;
  case V17_RX_ALTERNATIONS: {
    int seen = nearest_abcd(zr, zi);
    int expected = s->prevState ^ 1;
    if (seen == expected) {
      s->prevState = expected;
      if (s->symbols > kMaxAlternationSymbols) {
        return -1;
      }
      return reference(refRe, refIm, expected);
    }
    // The scrambled segment has begun. Its first points may continue the alternation (A, B,
    // A...); this one is the first that does not.
    s->trainScramble = V17_SCRAMBLER_SEED;
    s->index = 0;
    s->mismatches = 0;
    s->errorSum = 0;
    s->stage = V17_RX_TRAIN;
    for (int i = 0; i < kShortTrain; ++i) {
      uint32_t before = s->trainScramble;
      if (next_training_point(s) != i % 2) {
        s->trainScramble = before; // train_symbol takes this point again
        break;
      }
      ++s->index;
    }
    return train_symbol(modem, zr, zi, refRe, refIm);
  }
  case V17_RX_TRAIN:
    return train_symbol(modem, zr, zi, refRe, refIm);
  case V17_RX_BRIDGE:
    return bridge_symbol(modem, zr, zi, refRe, refIm);
  case V17_RX_ONES:
  case V17_RX_DATA:
    return data_symbol(modem, zr, zi, refRe, refIm);
  default:
    return QAM_ADAPT_NONE;
  }
}

} // namespace

void v17_rx_init(fax_modem* modem) {
  qam_rx_state* s = &modem->qam;
  // The equaliser of the last long training outlives the set-up.
  int haveSaved = s->haveSaved;
  float savedRe[QAM_RX_EQ_SLOTS], savedIm[QAM_RX_EQ_SLOTS];
  std::memcpy(savedRe, s->savedRe, sizeof savedRe);
  std::memcpy(savedIm, s->savedIm, sizeof savedIm);
  float savedFreq = s->savedFreq;
  qam_rx_setup(s, kCarrierHz, QAM_FILTER_2400, kCarrierOn, kCarrierOff);
  s->haveSaved = haveSaved;
  std::memcpy(s->savedRe, savedRe, sizeof savedRe);
  std::memcpy(s->savedIm, savedIm, sizeof savedIm);
  s->savedFreq = savedFreq;
}

int v17_rx(fax_modem* modem, const int16_t* audio, int samples) {
  return qam_rx_drive(modem, &modem->qam, audio, samples, symbol, V17_RX_PARKED);
}
