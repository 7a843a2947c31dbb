#include "v17_subsets.h"

#include "fax_modem_tables.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

constexpr int kMaxSlots = 16; // points in a subset of the largest constellation

// The table's square: kCells by kCells squares of 1 / kPerUnit, from kLow up in both
// coordinates. The constellations reach 9 (14,400 bit/s); a received point beyond 11 is rare.
constexpr float kLow = -11.0f;
constexpr float kPerUnit = 2.0f;
constexpr int kCells = 44;
// A square is taken this much larger on every side when its candidates are chosen: the received
// point's square is found by two roundings ((z - kLow) kPerUnit), which move it by far less.
constexpr double kEdge = 1.0 / 1024;
// Distances are compared with this much to spare: the single-precision sums inside the table's
// square are off the exact ones by less than 1e-3.
constexpr double kSpare = 1.0 / 64;

// One candidate for every subset: coordinates and label by lane.
struct Round {
  int8_t x[8];
  int8_t y[8];
  int8_t label[8];
};

} // namespace

struct v17_subsets {
  int slots; // points in each subset
  // Point j of subset s (label s + 8 j) by slot and lane, for the search of every point.
  alignas(16) float x[kMaxSlots][8];
  alignas(16) float y[kMaxSlots][8];
  // The candidates of square c: rounds[first[c]] up to rounds[first[c + 1]], each lane's in
  // label order, a lane with fewer repeating its last (which then never wins again).
  uint16_t first[kCells * kCells + 1];
  static_assert(kCells * kCells * kMaxSlots < 65536, "a square's first round fits 16 bits");
  std::vector<Round> rounds;
};

namespace {

v17_subsets build(const v17_constellation& k) {
  v17_subsets t{};
  t.slots = k.points / 8;
  for (int j = 0; j < t.slots; ++j) {
    for (int lane = 0; lane < 8; ++lane) {
      const int label = V17_SUBSET_OF_LANE[lane] + 8 * j;
      t.x[j][lane] = k.xy[label][0];
      t.y[j][lane] = k.xy[label][1];
    }
  }
  // The least and greatest squared distance from each point to each column and row of squares,
  // each taken kEdge larger on every side; a square's are the sums of its column's and row's.
  struct Span {
    double least;
    double most;
  };
  std::vector<Span> across(kCells * 8 * kMaxSlots), along(kCells * 8 * kMaxSlots);
  auto span = [](double p, int cell) {
    const double low = kLow + cell / double{kPerUnit} - kEdge;
    const double high = kLow + (cell + 1) / double{kPerUnit} + kEdge;
    const double least = p < low ? low - p : (p > high ? p - high : 0.0);
    const double most = std::max(p - low, high - p);
    return Span{least * least, most * most};
  };
  for (int cell = 0; cell < kCells; ++cell) {
    for (int lane = 0; lane < 8; ++lane) {
      for (int j = 0; j < t.slots; ++j) {
        const size_t at = (static_cast<size_t>(cell) * 8 + lane) * kMaxSlots + j;
        across[at] = span(t.x[j][lane], cell);
        along[at] = span(t.y[j][lane], cell);
      }
    }
  }
  t.rounds.reserve(kCells * kCells * 4);
  for (int cy = 0; cy < kCells; ++cy) {
    for (int cx = 0; cx < kCells; ++cx) {
      // A point can be a subset's nearest somewhere in the square only when its least squared
      // distance to the square is within the least greatest one of the subset's points.
      int candidates[8][kMaxSlots];
      int counts[8] = {};
      int rounds = 0;
      for (int lane = 0; lane < 8; ++lane) {
        const Span* x = &across[(static_cast<size_t>(cx) * 8 + lane) * kMaxSlots];
        const Span* y = &along[(static_cast<size_t>(cy) * 8 + lane) * kMaxSlots];
        double bound = 1e300;
        for (int j = 0; j < t.slots; ++j) {
          bound = std::min(bound, x[j].most + y[j].most);
        }
        for (int j = 0; j < t.slots; ++j) {
          if (x[j].least + y[j].least <= bound + kSpare) {
            candidates[lane][counts[lane]++] = j;
          }
        }
        rounds = std::max(rounds, counts[lane]);
      }
      t.first[cy * kCells + cx] = static_cast<uint16_t>(t.rounds.size());
      for (int r = 0; r < rounds; ++r) {
        Round round{};
        for (int lane = 0; lane < 8; ++lane) {
          const int j = candidates[lane][std::min(r, counts[lane] - 1)];
          round.x[lane] = static_cast<int8_t>(t.x[j][lane]);
          round.y[lane] = static_cast<int8_t>(t.y[j][lane]);
          round.label[lane] = static_cast<int8_t>(V17_SUBSET_OF_LANE[lane] + 8 * j);
        }
        t.rounds.push_back(round);
      }
    }
  }
  t.first[kCells * kCells] = static_cast<uint16_t>(t.rounds.size());
  t.rounds.shrink_to_fit();
  return t;
}

template <int kBitRate> const v17_subsets& tables() {
  static const v17_subsets t = build(*v17_constellation_for(kBitRate));
  return t;
}

// Lanes of a where mask is set, else of b.
inline __m128i select(__m128i mask, __m128i a, __m128i b) {
  return _mm_or_si128(_mm_and_si128(mask, a), _mm_andnot_si128(mask, b));
}

// Four lanes' distances to the points (x, y); a lane takes a point closer than its best so far
// (so the first of equals stays, and one that is not a number never counts).
inline void measure(__m128 re, __m128 im, __m128 x, __m128 y, __m128i label, __m128* distance,
                    __m128i* best) {
  const __m128 dr = _mm_sub_ps(re, x);
  const __m128 di = _mm_sub_ps(im, y);
  const __m128 d = _mm_add_ps(_mm_mul_ps(dr, dr), _mm_mul_ps(di, di));
  const __m128i closer = _mm_castps_si128(_mm_cmplt_ps(d, *distance));
  *distance = _mm_min_ps(d, *distance);
  *best = select(closer, label, *best);
}

} // namespace

const v17_subsets& v17_subsets_for(int bitRate) {
  switch (bitRate) {
  case 7200:
    return tables<7200>();
  case 9600:
    return tables<9600>();
  case 12000:
    return tables<12000>();
  default:
    return tables<14400>();
  }
}

void v17_nearest_in_subsets_by_search(const v17_subsets& t, float zr, float zi, __m128 distance[2],
                                      __m128i label[2]) {
  const __m128 re = _mm_set1_ps(zr);
  const __m128 im = _mm_set1_ps(zi);
  distance[0] = distance[1] = _mm_set1_ps(V17_FAR);
  label[0] = _mm_setr_epi32(0, 2, 4, 6);
  label[1] = _mm_setr_epi32(1, 3, 5, 7);
  for (int j = 0; j < t.slots; ++j) {
    const __m128i step = _mm_set1_epi32(8 * j);
    measure(re, im, _mm_load_ps(t.x[j]), _mm_load_ps(t.y[j]),
            _mm_add_epi32(_mm_setr_epi32(0, 2, 4, 6), step), &distance[0], &label[0]);
    measure(re, im, _mm_load_ps(t.x[j] + 4), _mm_load_ps(t.y[j] + 4),
            _mm_add_epi32(_mm_setr_epi32(1, 3, 5, 7), step), &distance[1], &label[1]);
  }
}

void v17_nearest_in_subsets(const v17_subsets& t, float zr, float zi, __m128 distance[2],
                            __m128i label[2]) {
  const float fx = (zr - kLow) * kPerUnit;
  const float fy = (zi - kLow) * kPerUnit;
  if (!(fx >= 0.0f && fx < kCells && fy >= 0.0f && fy < kCells)) {
    v17_nearest_in_subsets_by_search(t, zr, zi, distance, label);
    return;
  }
  const int cell = static_cast<int>(fy) * kCells + static_cast<int>(fx);
  const Round* round = t.rounds.data() + t.first[cell];
  const Round* const end = t.rounds.data() + t.first[cell + 1];
  const __m128 re = _mm_set1_ps(zr);
  const __m128 im = _mm_set1_ps(zi);
  distance[0] = distance[1] = _mm_set1_ps(V17_FAR);
  label[0] = _mm_setr_epi32(0, 2, 4, 6);
  label[1] = _mm_setr_epi32(1, 3, 5, 7);
  for (; round != end; ++round) {
    // Coordinates and labels as 16-bit words in the high half, then as floats and 32-bit words.
    const __m128i xy = _mm_loadu_si128(reinterpret_cast<const __m128i*>(round->x));
    const __m128i x = _mm_unpacklo_epi8(_mm_setzero_si128(), xy);
    const __m128i y = _mm_unpackhi_epi8(_mm_setzero_si128(), xy);
    const __m128i labels = _mm_unpacklo_epi8(
        _mm_loadl_epi64(reinterpret_cast<const __m128i*>(round->label)), _mm_setzero_si128());
    measure(re, im, _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(_mm_setzero_si128(), x), 24)),
            _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(_mm_setzero_si128(), y), 24)),
            _mm_unpacklo_epi16(labels, _mm_setzero_si128()), &distance[0], &label[0]);
    measure(re, im, _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(_mm_setzero_si128(), x), 24)),
            _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(_mm_setzero_si128(), y), 24)),
            _mm_unpackhi_epi16(labels, _mm_setzero_si128()), &distance[1], &label[1]);
  }
}
