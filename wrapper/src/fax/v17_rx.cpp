#include "v17_rx.h"

#include "fax_modem_tables.h"
#include "v17_subsets.h"

#include <algorithm>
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

bool long_training(const fax_modem* modem) {
  return (modem->kind - FAX_MODEM_V17_7200_LONG) % 2 == 0;
}

const v17_constellation& constellation(const fax_modem* modem) {
  const v17_constellation* c = v17_constellation_for(fax_modem_bit_rate(modem->kind));
  return c ? *c : *v17_constellation_for(14400);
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

// The bits of six-bit words in the opposite order.
constexpr int kMaxDataBits = 6;
constexpr std::array<uint8_t, 1 << kMaxDataBits> kReversed = [] {
  std::array<uint8_t, 1 << kMaxDataBits> r{};
  for (int v = 0; v < (1 << kMaxDataBits); ++v) {
    for (int i = 0; i < kMaxDataBits; ++i) {
      r[static_cast<std::size_t>(v)] |=
          static_cast<uint8_t>(((v >> i) & 1) << (kMaxDataBits - 1 - i));
    }
  }
  return r;
}();

// The bits of a decided symbol: Q1 Q2 from the change of Y1 Y2, then the uncoded bits,
// descrambled. Returns the number of zeros; the bits go to the sink when `deliver` is set.
int deliver_symbol(fax_modem* modem, const v17_constellation& c, int label, int deliver) {
  qam_rx_state* s = &modem->qam;
  int y = (label >> 1) & 3;
  int q = (y - s->lastDiff) & 3;
  s->lastDiff = y;
  // Sent first to last: Q1 Q2, then the uncoded bits from the least significant; descrambled
  // at once with the first in the most significant place.
  const int n = c.dataBits;
  const int line = kReversed[q | ((label >> 3) << 2)] >> (kMaxDataBits - n);
  fax_scrambler23 d{s->scramble};
  const int bits = fax_descramble23_bits(&d, line, n);
  s->scramble = d.reg;
  if (deliver && modem->sink) {
    for (int i = n - 1; i >= 0; --i) {
      modem->sink(modem->sinkUser, (bits >> i) & 1);
    }
  }
  return n - __builtin_popcount(static_cast<unsigned>(bits));
}

// The trellis code's transitions, in the order the decoder weighs them. Into each of the states
// 0 to 3 come transitions from the states 0, 2, 4 and 6 (the j-th from state 2 j), into each of
// 4 to 7 from 1, 3, 5 and 7 (the j-th from 2 j + 1), each sending one of the even or the odd
// subsets. kEvenSubsets[j] names, for the states 0 to 3, the lane of the even subsets' vector
// (subsets 0 2 4 6) that the j-th transition sends; kOddSubsets[j] the same for the states 4 to 7
// and the odd subsets (1 3 5 7).
constexpr int lanes(int a, int b, int c, int d) {
  return a | (b << 2) | (c << 4) | (d << 6);
}
constexpr int kEvenSubsets[4] = {lanes(0, 3, 1, 2), lanes(3, 0, 2, 1), lanes(1, 2, 0, 3),
                                 lanes(2, 1, 3, 0)};
constexpr int kOddSubsets[4] = {lanes(0, 2, 3, 1), lanes(1, 3, 2, 0), lanes(3, 1, 0, 2),
                                lanes(2, 0, 1, 3)};

// The subset the j-th transition into state `to` sends, from the tables above.
constexpr int subset_sent(int to, int j) {
  const int lane = ((to < 4 ? kEvenSubsets[j] : kOddSubsets[j]) >> (2 * (to & 3))) & 3;
  return V17_SUBSET_OF_LANE[(to < 4 ? 0 : 4) + lane];
}

// The tables above are the trellis code's: the transition from state 2 j (or 2 j + 1) into `to`
// exists and sends Y1 Y2 from its input and Y0 from the state reached.
constexpr bool transitions_agree() {
  for (int to = 0; to < QAM_RX_STATES; ++to) {
    for (int j = 0; j < 4; ++j) {
      const int from = 2 * j + (to >= 4);
      const int subset = subset_sent(to, j);
      if (V17_TRELLIS_NEXT[from][subset >> 1] != to || (subset & 1) != ((to >> 2) & 1)) {
        return false;
      }
    }
  }
  return true;
}
static_assert(transitions_agree(), "the decoder's transition tables are the trellis code's");

// Lanes of a where mask is set, else of b.
inline __m128i select(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// The least of the four lanes, in every lane.
inline __m128 least_lane(__m128 v) {
  v = _mm_min_ps(v, _mm_shuffle_ps(v, v, lanes(1, 0, 3, 2)));
  return _mm_min_ps(v, _mm_shuffle_ps(v, v, lanes(2, 3, 0, 1)));
}

// One add-compare-select step of a transition for the four states of one half: the path
// metric of from state `from` plus the distance of the subset each transition sends; a state
// takes it when it is less than the best so far (so the first of equals stays).
template <int kLanes>
inline void take(float fromMetric, int from, __m128 distance, __m128i label, __m128* best,
                 __m128i* bestFrom, __m128i* bestLabel) {
  const __m128 m = _mm_add_ps(_mm_set1_ps(fromMetric), _mm_shuffle_ps(distance, distance, kLanes));
  const __m128i better = _mm_castps_si128(_mm_cmplt_ps(m, *best));
  *best = _mm_min_ps(m, *best);
  *bestFrom = select(better, _mm_set1_epi32(from), *bestFrom);
  *bestLabel = select(better, _mm_shuffle_epi32(label, kLanes), *bestLabel);
}

// Add, compare, select for one half of the states (0 to 3 when `odd` is 0, 4 to 7 when 1) from
// that half's subsets: transition j comes from state 2 j + odd and sends the subsets kSubsets[j]
// names. Each state keeps the first of its best incoming paths, or none (from -1) when every
// one is at V17_FAR or beyond.
template <const int (&kSubsets)[4]>
inline void add_compare_select(const float* metric, int odd, __m128 distance, __m128i label,
                               __m128* best, __m128i* bestFrom, __m128i* bestLabel) {
  *best = _mm_set1_ps(V17_FAR);
  *bestFrom = _mm_set1_epi32(-1);
  *bestLabel = _mm_setzero_si128();
  take<kSubsets[0]>(metric[odd], odd, distance, label, best, bestFrom, bestLabel);
  take<kSubsets[1]>(metric[2 + odd], 2 + odd, distance, label, best, bestFrom, bestLabel);
  take<kSubsets[2]>(metric[4 + odd], 4 + odd, distance, label, best, bestFrom, bestLabel);
  take<kSubsets[3]>(metric[6 + odd], 6 + odd, distance, label, best, bestFrom, bestLabel);
}

// One symbol into the Viterbi decoder; the tentative nearest point goes to *nearest. Returns the
// label decided QAM_RX_TRELLIS - 1 symbols back, or -1 while the decoder is filling.
int trellis_step(fax_modem* modem, const v17_constellation& c, float zr, float zi, int* nearest) {
  qam_rx_state* s = &modem->qam;
  // The nearest point of each subset and its distance.
  __m128 distance[2];
  __m128i label[2];
  v17_nearest_in_subsets(v17_subsets_for(c.bitRate), zr, zi, distance, label);
  // The nearest of all: the least distance, among equals the least label.
  const __m128 least = least_lane(_mm_min_ps(distance[0], distance[1]));
  if (_mm_cvtss_f32(least) < V17_FAR) {
    const unsigned equal =
        static_cast<unsigned>(_mm_movemask_ps(_mm_cmpeq_ps(distance[0], least))) |
        static_cast<unsigned>(_mm_movemask_ps(_mm_cmpeq_ps(distance[1], least))) << 4;
    alignas(16) int32_t labels[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(labels), label[0]);
    _mm_store_si128(reinterpret_cast<__m128i*>(labels + 4), label[1]);
    int bestLabel = 1 << 30;
    for (unsigned m = equal; m != 0; m &= m - 1) {
      bestLabel = std::min(bestLabel, labels[__builtin_ctz(m)]);
    }
    *nearest = bestLabel;
  }
  // Add, compare, select: the states 0 to 3 in one vector, 4 to 7 in the other.
  __m128 next[2];
  __m128i from[2], chosen[2];
  add_compare_select<kEvenSubsets>(s->metric, 0, distance[0], label[0], &next[0], &from[0],
                                   &chosen[0]);
  add_compare_select<kOddSubsets>(s->metric, 1, distance[1], label[1], &next[1], &from[1],
                                  &chosen[1]);
  // The best state: the least metric, the first of equals; the metrics go on relative to it.
  const __m128 floor = least_lane(_mm_min_ps(next[0], next[1]));
  const unsigned atFloor = static_cast<unsigned>(_mm_movemask_ps(_mm_cmpeq_ps(next[0], floor))) |
                           static_cast<unsigned>(_mm_movemask_ps(_mm_cmpeq_ps(next[1], floor)))
                               << 4;
  const int best = __builtin_ctz(atFloor);
  _mm_storeu_ps(s->metric, _mm_sub_ps(next[0], floor));
  _mm_storeu_ps(s->metric + 4, _mm_sub_ps(next[1], floor));
  // A state that took no path (every one at V17_FAR or beyond) keeps the from state and label it
  // had at this position.
  const int pos = s->trellisPos;
  alignas(16) int32_t fromOf[QAM_RX_STATES], labelOf[QAM_RX_STATES];
  _mm_store_si128(reinterpret_cast<__m128i*>(fromOf), from[0]);
  _mm_store_si128(reinterpret_cast<__m128i*>(fromOf + 4), from[1]);
  _mm_store_si128(reinterpret_cast<__m128i*>(labelOf), chosen[0]);
  _mm_store_si128(reinterpret_cast<__m128i*>(labelOf + 4), chosen[1]);
  for (int to = 0; to < QAM_RX_STATES; ++to) {
    if (fromOf[to] >= 0) {
      s->fromState[pos][to] = static_cast<uint8_t>(fromOf[to]);
      s->label[pos][to] = static_cast<uint8_t>(labelOf[to]);
    }
  }
  // Each state's path is the one of the state it came from (as fromState names it now, written
  // or left from before) with its label at this position.
  static_assert(QAM_RX_TRELLIS <= 32, "a survivor path holds its labels in two vectors");
  const int side = s->survivorSide;
  for (int to = 0; to < QAM_RX_STATES; ++to) {
    const uint8_t* old = s->survivor[side][s->fromState[pos][to]];
    uint8_t* path = s->survivor[side ^ 1][to];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(path),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(old)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(path + 16),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(old + 16)));
    path[pos] = s->label[pos][to];
  }
  s->survivorSide = side ^ 1;
  const int oldest = pos + 1 < QAM_RX_TRELLIS ? pos + 1 : 0;
  s->trellisPos = oldest;
  if (++s->trellisFill < QAM_RX_TRELLIS) {
    return -1;
  }
  // The label QAM_RX_TRELLIS - 1 symbols back on the best state's path.
  return s->survivor[side ^ 1][best][oldest];
}

int data_symbol(fax_modem* modem, float zr, float zi, float* refRe, float* refIm) {
  qam_rx_state* s = &modem->qam;
  const v17_constellation& c = constellation(modem);
  int nearest = 0;
  int label = trellis_step(modem, c, zr, zi, &nearest);
  *refRe = c.xy[nearest][0];
  *refIm = c.xy[nearest][1];
  if (label >= 0) {
    int number = s->index - (QAM_RX_TRELLIS - 1); // which symbol since the ones began
    if (number >= kOnesSymbols) {
      deliver_symbol(modem, c, label, 1);
    } else {
      int zeros = deliver_symbol(modem, c, label, 0);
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
  v17_subsets_for(constellation(modem).bitRate); // built before the first sample, not in it
}

int v17_rx(fax_modem* modem, const int16_t* audio, int samples) {
  return qam_rx_drive(modem, &modem->qam, audio, samples, symbol, V17_RX_PARKED);
}
