#include "ilbc_lpc.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace VkxIlbc {
namespace {

constexpr float kPi = 3.14159265358979f;
constexpr float kMinGap = 0.039f; // about 50 Hz between neighbours
constexpr float kMinLsf = 0.01f;
constexpr float kMaxLsf = 3.14f;

// Value at frequency w, given as x = cos(w), of a symmetric polynomial c[0..10], without its
// linear phase.
double SymmetricValueAt(const double* c, double x) {
  // cos(m w) by the Chebyshev recurrence from cos(w), written out for the five terms.
  const double t2 = 2.0 * x * x - 1.0;
  const double t3 = 2.0 * x * t2 - x;
  const double t4 = 2.0 * x * t3 - t2;
  const double t5 = 2.0 * x * t4 - t3;
  double v = c[5] + 2.0 * c[4] * x;
  v += 2.0 * c[3] * t2;
  v += 2.0 * c[2] * t3;
  v += 2.0 * c[1] * t4;
  v += 2.0 * c[0] * t5;
  return v;
}

double SymmetricValue(const double* c, double w) {
  return SymmetricValueAt(c, std::cos(w));
}

constexpr int kGrid = 512;

// The root search's grid point g, and its cosine, computed once.
double GridPoint(int g) {
  return kPi * g / kGrid;
}

// The grid's cosines and the Chebyshev terms SymmetricValueAt builds from each (cos 2w to cos 5w
// by the same recurrence), computed once: the grid's values then take the same products and
// sums as SymmetricValueAt, each point's independent of the others.
struct GridTerms {
  std::array<double, kGrid + 1> t1, t2, t3, t4, t5;
  std::array<double, kGrid + 1> sine; // sin of each grid point, for the bisection's estimates
};

const GridTerms& Grid() {
  static const GridTerms grid = [] {
    GridTerms g{};
    for (int i = 0; i <= kGrid; ++i) {
      const double x = std::cos(GridPoint(i));
      g.t1[i] = x;
      g.t2[i] = 2.0 * x * x - 1.0;
      g.t3[i] = 2.0 * x * g.t2[i] - x;
      g.t4[i] = 2.0 * x * g.t3[i] - g.t2[i];
      g.t5[i] = 2.0 * x * g.t4[i] - g.t3[i];
      g.sine[i] = std::sin(GridPoint(i));
    }
    return g;
  }();
  return grid;
}

// Where SymmetricValueAt is <= 0 at the grid points, as bits (bit g % 64 of word g / 64). Two
// points at a time in the vector registers every x86-64 processor has: the same double-precision
// products and sums, so the same bits.
constexpr int kGridWords = (kGrid + 1 + 63) / 64;

#if defined(__x86_64__)
// Four points at a time where the processor has AVX (no fused multiply-add: the same bits);
// returns the first point left.
__attribute__((target("avx"))) int GridSignsWide(const double* c, std::uint64_t* notPositive) {
  const GridTerms& g = Grid();
  const __m256d v5 = _mm256_set1_pd(c[5]), v4 = _mm256_set1_pd(2.0 * c[4]),
                v3 = _mm256_set1_pd(2.0 * c[3]), v2 = _mm256_set1_pd(2.0 * c[2]),
                v1 = _mm256_set1_pd(2.0 * c[1]), v0 = _mm256_set1_pd(2.0 * c[0]);
  const __m256d zero = _mm256_setzero_pd();
  int i = 0;
  for (; i + 4 <= kGrid + 1; i += 4) {
    __m256d v = _mm256_add_pd(v5, _mm256_mul_pd(v4, _mm256_loadu_pd(&g.t1[i])));
    v = _mm256_add_pd(v, _mm256_mul_pd(v3, _mm256_loadu_pd(&g.t2[i])));
    v = _mm256_add_pd(v, _mm256_mul_pd(v2, _mm256_loadu_pd(&g.t3[i])));
    v = _mm256_add_pd(v, _mm256_mul_pd(v1, _mm256_loadu_pd(&g.t4[i])));
    v = _mm256_add_pd(v, _mm256_mul_pd(v0, _mm256_loadu_pd(&g.t5[i])));
    const auto bits =
        static_cast<std::uint64_t>(_mm256_movemask_pd(_mm256_cmp_pd(v, zero, _CMP_LE_OQ)));
    notPositive[i / 64] |= bits << (i % 64);
  }
  return i;
}
#endif

void GridSigns(const double* c, std::uint64_t* notPositive) {
  const GridTerms& g = Grid();
  // (2.0 * c[k]) * t, as SymmetricValueAt's 2.0 * c[k] * t groups it.
  const double c4 = 2.0 * c[4], c3 = 2.0 * c[3], c2 = 2.0 * c[2], c1 = 2.0 * c[1], c0 = 2.0 * c[0];
  std::fill(notPositive, notPositive + kGridWords, 0);
  int i = 0;
#if defined(__x86_64__)
  static const bool wide = __builtin_cpu_supports("avx");
  if (wide) {
    i = GridSignsWide(c, notPositive);
  }
#endif
#if defined(__SSE2__)
  const __m128d v5 = _mm_set1_pd(c[5]), v4 = _mm_set1_pd(c4), v3 = _mm_set1_pd(c3),
                v2 = _mm_set1_pd(c2), v1 = _mm_set1_pd(c1), v0 = _mm_set1_pd(c0);
  const __m128d zero = _mm_setzero_pd();
  for (; i + 2 <= kGrid + 1; i += 2) {
    __m128d v = _mm_add_pd(v5, _mm_mul_pd(v4, _mm_loadu_pd(&g.t1[i])));
    v = _mm_add_pd(v, _mm_mul_pd(v3, _mm_loadu_pd(&g.t2[i])));
    v = _mm_add_pd(v, _mm_mul_pd(v2, _mm_loadu_pd(&g.t3[i])));
    v = _mm_add_pd(v, _mm_mul_pd(v1, _mm_loadu_pd(&g.t4[i])));
    v = _mm_add_pd(v, _mm_mul_pd(v0, _mm_loadu_pd(&g.t5[i])));
    const auto bits = static_cast<std::uint64_t>(_mm_movemask_pd(_mm_cmple_pd(v, zero)));
    notPositive[i / 64] |= bits << (i % 64);
  }
#endif
  for (; i <= kGrid; ++i) {
    double v = c[5] + c4 * g.t1[i];
    v += c3 * g.t2[i];
    v += c2 * g.t3[i];
    v += c1 * g.t4[i];
    v += c0 * g.t5[i];
    if (v <= 0.0) {
      notPositive[i / 64] |= std::uint64_t{1} << (i % 64);
    }
  }
}

// The grid points g (1 <= g <= kGrid) where the value's sign differs from the point before,
// ascending, at most `room` of them; returns how many.
int SignChanges(const std::uint64_t* notPositive, int* ends, int room) {
  int count = 0;
  for (int w = 0; w < kGridWords && count < room; ++w) {
    // Each point's bit beside its predecessor's; point 0 has none before it.
    const std::uint64_t previous =
        (notPositive[w] << 1) | (w == 0 ? notPositive[0] & 1 : notPositive[w - 1] >> 63);
    std::uint64_t changes = notPositive[w] ^ previous;
    if (w == kGridWords - 1) {
      changes &= (std::uint64_t{1} << ((kGrid + 1) % 64)) - 1; // past the last point
    }
    while (changes != 0 && count < room) {
      ends[count++] = w * 64 + __builtin_ctzll(changes);
      changes &= changes - 1;
    }
  }
  return count;
}

constexpr int kBisections = 30;

// One grid cell that holds a sign change of SymmetricValue(c, w). Near the cell the value is a
// short series in the distance d from the cell's start (from the start's cosine and sine); where
// that series is further from zero than any difference it and the rounding of the exact
// evaluation could make, its sign is the exact one; elsewhere (within about 1e-12 of a root) the
// value is computed as SymmetricValue does.
class Cell {
public:
  Cell() = default;
  Cell(const double* c, int cell)
      : c_(c), base_(GridPoint(cell)), width_(GridPoint(cell + 1) - base_) {
    const GridTerms& g = Grid();
    // cos(k b) and sin(k b) for the cell start b, k = 1..5.
    double ck[6], sk[6];
    ck[1] = g.t1[cell];
    sk[1] = g.sine[cell];
    for (int k = 2; k <= 5; ++k) {
      ck[k] = ck[k - 1] * ck[1] - sk[k - 1] * sk[1];
      sk[k] = sk[k - 1] * ck[1] + ck[k - 1] * sk[1];
    }
    // Taylor coefficients of c[5] + sum 2 c[5-k] cos(k (b + d)) in d; the j-th derivative of
    // cos cycles through cos, -sin, -cos, sin. Over a cell (|d| < 0.0062) the terms beyond d^6
    // add less than 1e-17 of the coefficients' size.
    static constexpr auto kPowers = [] { // k^j / j!
      std::array<std::array<double, 6>, kTerms> p{};
      for (int k = 1; k <= 5; ++k) {
        p[0][k] = 1.0;
        for (int j = 1; j < kTerms; ++j) {
          p[j][k] = p[j - 1][k] * k / j;
        }
      }
      return p;
    }();
    double even[6], odd[6]; // 2 c[5-k] times cos(k b), sin(k b)
    for (int k = 1; k <= 5; ++k) {
      even[k] = 2.0 * c[5 - k] * ck[k];
      odd[k] = 2.0 * c[5 - k] * sk[k];
    }
    for (int j = 0; j < kTerms; ++j) {
      const double* trig = (j & 1) ? odd : even;
      double q = 0.0;
      for (int k = 1; k <= 5; ++k) {
        q += kPowers[j][k] * trig[k];
      }
      q = (j % 4 == 1 || j % 4 == 2) ? -q : q;
      q_[j] = j == 0 ? c[5] + q : q;
      if (j > 0) {
        dq_[j - 1] = j * q_[j];
      }
    }
    // |d/dx cos(k w)| as a polynomial in x = cos(w) is at most k^2 on [-1, 1], so a cosine off
    // by e moves the value by at most slope * e; `size` bounds every term an evaluation adds.
    // The series and the exact evaluation each come within about 1e-15 * (slope + size) of
    // the true value: the margin is a thousand times that.
    const double slope = 2.0 * (std::fabs(c[4]) + 4.0 * std::fabs(c[3]) + 9.0 * std::fabs(c[2]) +
                                16.0 * std::fabs(c[1]) + 25.0 * std::fabs(c[0]));
    const double size =
        std::fabs(c[5]) + 2.0 * (std::fabs(c[4]) + std::fabs(c[3]) + std::fabs(c[2]) +
                                 std::fabs(c[1]) + std::fabs(c[0]));
    margin_ = 1e-12 * (slope + size);
  }

  double base() const { return base_; }
  double width() const { return width_; }
  double Series(double d) const {
    static_assert(kTerms == 7);
    return q_[0] + d * (q_[1] + d * (q_[2] + d * (q_[3] + d * (q_[4] + d * (q_[5] + d * q_[6])))));
  }
  double Slope(double d) const {
    return dq_[0] + d * (dq_[1] + d * (dq_[2] + d * (dq_[3] + d * (dq_[4] + d * dq_[5]))));
  }
  // SymmetricValue(c, w) <= 0.0, given the series' value at w.
  bool NotPositive(double w, double series) const {
    if (std::fabs(series) > margin_) {
      return series < 0.0;
    }
    return SymmetricValue(c_, w) <= 0.0;
  }

private:
  static constexpr int kTerms = 7;
  const double* c_ = nullptr;
  double base_ = 0.0;
  double width_ = 0.0;
  double q_[kTerms] = {};
  double dq_[kTerms - 1] = {};
  double margin_ = 0.0;
};

// Bisects each cell kBisections times, taking the same steps as comparing SymmetricValue(c, mid)
// with zero at every midpoint; lo and hi hold the cells' ends and get the last interval's.
// `loNotPositive` is the sign at each cell's start, which the kept low end keeps. The midpoints
// do not wait for each other's values: each cell's path is first predicted from the series'
// root, then every midpoint on it is checked, and from the first that disagrees (several roots
// in a cell, an estimate off) the steps are taken one after the other. The cells are worked on
// side by side, as their steps do not depend on each other.
void Bisect(const Cell* cells, int count, const bool* loNotPositive, double* lo, double* hi) {
  // The series' roots by Newton's method from the cells' middles.
  double d[kLpcOrder], root[kLpcOrder + 1];
  for (int r = 0; r < count; ++r) {
    d[r] = 0.5 * cells[r].width();
  }
  for (int i = 0; i < 4; ++i) {
    for (int r = 0; r < count; ++r) {
      const double slope = cells[r].Slope(d[r]);
      const double next = slope != 0.0 ? d[r] - cells[r].Series(d[r]) / slope : d[r];
      d[r] = std::clamp(next, 0.0, cells[r].width());
    }
  }
  for (int r = 0; r < count; ++r) {
    root[r] = cells[r].base() + d[r];
  }
  // The predicted paths: the low end moves up while the root lies above the midpoint. Two
  // cells to a register, the ends chosen by masks (the choices are as random as the roots'
  // digits: jumps would be mispredicted half the time).
  double mids[kBisections][kLpcOrder + 1];
  double l[kLpcOrder + 1], h[kLpcOrder + 1];
  std::copy(lo, lo + count, l);
  std::copy(hi, hi + count, h);
  l[count] = h[count] = root[count] = 0.0; // an odd count's spare lane
  int first = 0;
#if defined(__SSE2__)
  for (; first < count; first += 2) {
    __m128d a = _mm_loadu_pd(l + first), b = _mm_loadu_pd(h + first);
    const __m128d target = _mm_loadu_pd(root + first);
    const __m128d half = _mm_set1_pd(0.5);
    for (int it = 0; it < kBisections; ++it) {
      const __m128d mid = _mm_mul_pd(half, _mm_add_pd(a, b));
      _mm_storeu_pd(&mids[it][first], mid);
      const __m128d up = _mm_cmplt_pd(mid, target);
      a = _mm_or_pd(_mm_and_pd(up, mid), _mm_andnot_pd(up, a));
      b = _mm_or_pd(_mm_and_pd(up, b), _mm_andnot_pd(up, mid));
    }
    _mm_storeu_pd(l + first, a);
    _mm_storeu_pd(h + first, b);
  }
#endif
  for (int r = first; r < count; ++r) {
    for (int it = 0; it < kBisections; ++it) {
      const double mid = 0.5 * (l[r] + h[r]);
      mids[it][r] = mid;
      const bool up = mid < root[r];
      l[r] = up ? mid : l[r];
      h[r] = up ? h[r] : mid;
    }
  }
  for (int r = 0; r < count; ++r) {
    int it = 0;
    for (; it < kBisections; ++it) {
      const double mid = mids[it][r];
      const bool up =
          cells[r].NotPositive(mid, cells[r].Series(mid - cells[r].base())) == loNotPositive[r];
      if (up != (mid < root[r])) {
        break;
      }
    }
    if (it == kBisections) {
      lo[r] = l[r];
      hi[r] = h[r];
      continue;
    }
    // Replay the agreed steps, then go on one step at a time.
    double a = lo[r], b = hi[r];
    for (int k = 0; k < it; ++k) {
      const double mid = 0.5 * (a + b);
      (mid < root[r] ? a : b) = mid;
    }
    for (; it < kBisections; ++it) {
      const double mid = 0.5 * (a + b);
      const bool up =
          cells[r].NotPositive(mid, cells[r].Series(mid - cells[r].base())) == loNotPositive[r];
      (up ? a : b) = mid;
    }
    lo[r] = a;
    hi[r] = b;
  }
}

// Multiplies poly (degree deg) by (1 + b z^-1 + z^-2) in place.
void MultiplySection(double* poly, int deg, double b) {
  for (int k = deg + 2; k >= 0; --k) {
    double v = k <= deg ? poly[k] : 0.0;
    if (k >= 1 && k - 1 <= deg) {
      v += b * poly[k - 1];
    }
    if (k >= 2 && k - 2 <= deg) {
      v += poly[k - 2];
    }
    poly[k] = v;
  }
}

} // namespace

void AnalyseLpc(const float* windowed, int length, float* a) {
  // Every lag's sum runs over n in order, as one lag at a time would; the lags' sums are taken
  // side by side, so that they do not wait for each other.
  double r[kLpcOrder + 1] = {};
  for (int n = 0; n < std::min(length, kLpcOrder); ++n) {
    for (int lag = 0; lag <= n; ++lag) {
      r[lag] += static_cast<double>(windowed[n]) * windowed[n - lag];
    }
  }
  int n = kLpcOrder;
#if defined(__SSE2__)
  // Two lags to a register (the twelfth lane is spare), the block read backwards in double
  // precision so a sample's lags 0..11 lie side by side: each lag's products and sums as above.
  if (length <= kMaxBlock) {
    double reversed[kMaxBlock + 2] = {};
    for (int k = 0; k < length; ++k) {
      reversed[k] = windowed[length - 1 - k];
    }
    __m128d r01 = _mm_loadu_pd(r), r23 = _mm_loadu_pd(r + 2), r45 = _mm_loadu_pd(r + 4),
            r67 = _mm_loadu_pd(r + 6), r89 = _mm_loadu_pd(r + 8), r1011 = _mm_set_sd(r[10]);
    for (; n < length; ++n) {
      const __m128d x = _mm_set1_pd(windowed[n]);
      const double* back = reversed + (length - 1 - n); // back[lag] is sample n - lag
      r01 = _mm_add_pd(r01, _mm_mul_pd(x, _mm_loadu_pd(back)));
      r23 = _mm_add_pd(r23, _mm_mul_pd(x, _mm_loadu_pd(back + 2)));
      r45 = _mm_add_pd(r45, _mm_mul_pd(x, _mm_loadu_pd(back + 4)));
      r67 = _mm_add_pd(r67, _mm_mul_pd(x, _mm_loadu_pd(back + 6)));
      r89 = _mm_add_pd(r89, _mm_mul_pd(x, _mm_loadu_pd(back + 8)));
      r1011 = _mm_add_pd(r1011, _mm_mul_pd(x, _mm_loadu_pd(back + 10)));
    }
    _mm_storeu_pd(r, r01);
    _mm_storeu_pd(r + 2, r23);
    _mm_storeu_pd(r + 4, r45);
    _mm_storeu_pd(r + 6, r67);
    _mm_storeu_pd(r + 8, r89);
    r[10] = _mm_cvtsd_f64(r1011);
  }
#endif
  for (; n < length; ++n) {
    const double x = windowed[n];
    for (int lag = 0; lag <= kLpcOrder; ++lag) {
      r[lag] += x * windowed[n - lag];
    }
  }
  // Lag window: 60 Hz Gaussian widening and a slight white-noise floor.
  static const std::array<double, kLpcOrder + 1> kLagWindow = [] {
    std::array<double, kLpcOrder + 1> w{};
    for (int lag = 1; lag <= kLpcOrder; ++lag) {
      const double x = 2.0 * kPi * 60.0 * lag / 8000.0;
      w[lag] = std::exp(-0.5 * x * x);
    }
    return w;
  }();
  r[0] *= 1.0001;
  for (int lag = 1; lag <= kLpcOrder; ++lag) {
    r[lag] *= kLagWindow[lag];
  }
  double coef[kLpcOrder + 1] = {1.0};
  if (r[0] <= 1e-9) {
    for (int k = 0; k <= kLpcOrder; ++k) {
      a[k] = k == 0 ? 1.0f : 0.0f;
    }
    return;
  }
  double err = r[0];
  for (int i = 1; i <= kLpcOrder; ++i) {
    double acc = r[i];
    for (int j = 1; j < i; ++j) {
      acc += coef[j] * r[i - j];
    }
    const double k = -acc / err;
    double prev[kLpcOrder + 1];
    std::memcpy(prev, coef, sizeof coef);
    for (int j = 1; j < i; ++j) {
      coef[j] = prev[j] + k * prev[i - j];
    }
    coef[i] = k;
    err *= (1.0 - k * k);
    if (err <= 1e-12) {
      break;
    }
  }
  for (int k = 0; k <= kLpcOrder; ++k) {
    a[k] = static_cast<float>(coef[k]);
  }
}

void BandwidthExpand(const float* a, float chirp, float* a2) {
  float factor = 1.0f;
  for (int k = 0; k <= kLpcOrder; ++k) {
    a2[k] = a[k] * factor;
    factor *= chirp;
  }
}

bool LpcToLsf(const float* a, float* lsf) {
  // P(z) = A(z) + z^-11 A(1/z) without its root at -1, Q(z) likewise without its root at +1.
  double p[kLpcOrder + 2], q[kLpcOrder + 2];
  for (int k = 0; k <= kLpcOrder + 1; ++k) {
    const double fwd = k <= kLpcOrder ? a[k] : 0.0;
    const double rev = k >= 1 ? a[kLpcOrder + 1 - k] : 0.0;
    p[k] = fwd + rev;
    q[k] = fwd - rev;
  }
  double pr[kLpcOrder + 1], qr[kLpcOrder + 1];
  pr[0] = p[0];
  qr[0] = q[0];
  for (int k = 1; k <= kLpcOrder; ++k) {
    pr[k] = p[k] - pr[k - 1];
    qr[k] = q[k] + qr[k - 1];
  }
  int found = 0;
  for (int poly = 0; poly < 2 && found < kLpcOrder; ++poly) {
    const double* c = poly == 0 ? pr : qr;
    // The whole grid first: its points do not depend on each other, so they are computed
    // side by side rather than one after the other.
    std::uint64_t notPositive[kGridWords];
    GridSigns(c, notPositive);
    // The grid intervals where the value changes sign, then each narrowed by bisection.
    int ends[kLpcOrder];
    const int count = SignChanges(notPositive, ends, kLpcOrder - found);
    Cell cells[kLpcOrder];
    bool loNotPositive[kLpcOrder];
    double lo[kLpcOrder], hi[kLpcOrder];
    for (int r = 0; r < count; ++r) {
      const int cell = ends[r] - 1;
      cells[r] = Cell(c, cell);
      loNotPositive[r] = (notPositive[cell / 64] >> (cell % 64)) & 1;
      lo[r] = GridPoint(cell);
      hi[r] = GridPoint(cell + 1);
    }
    Bisect(cells, count, loNotPositive, lo, hi);
    for (int r = 0; r < count; ++r) {
      lsf[found++] = static_cast<float>(0.5 * (lo[r] + hi[r]));
    }
  }
  if (found != kLpcOrder) {
    return false;
  }
  std::sort(lsf, lsf + kLpcOrder);
  return true;
}

void LsfToLpc(const float* lsf, float* a) {
  double p[kLpcOrder + 3] = {1.0}, q[kLpcOrder + 3] = {1.0};
  for (int i = 0; i < kLpcOrder / 2; ++i) {
    MultiplySection(p, 2 * i, -2.0 * std::cos(lsf[2 * i]));
    MultiplySection(q, 2 * i, -2.0 * std::cos(lsf[2 * i + 1]));
  }
  // Restore the trivial roots: P *= (1 + z^-1), Q *= (1 - z^-1); A = (P + Q) / 2.
  for (int k = 0; k <= kLpcOrder; ++k) {
    const double pk = p[k] + (k >= 1 ? p[k - 1] : 0.0);
    const double qk = q[k] - (k >= 1 ? q[k - 1] : 0.0);
    a[k] = static_cast<float>(0.5 * (pk + qk));
  }
}

void StabiliseLsf(float* lsf, int sets) {
  for (int pass = 0; pass < 4; ++pass) {
    for (int s = 0; s < sets; ++s) {
      float* f = lsf + s * kLpcOrder;
      for (int k = 0; k < kLpcOrder - 1; ++k) {
        if (f[k + 1] - f[k] < kMinGap) {
          const float mid = 0.5f * (f[k] + f[k + 1]);
          f[k] = mid - 0.5f * kMinGap;
          f[k + 1] = mid + 0.5f * kMinGap;
        }
      }
      for (int k = 0; k < kLpcOrder; ++k) {
        f[k] = std::clamp(f[k], kMinLsf, kMaxLsf);
      }
    }
  }
}

void QuantiseLsf(const float* lsf, int* index, float* quantised) {
  // Each split's entries dimension by dimension (entries side by side), made once.
  static constexpr int kMaxSplitSize = 128, kMaxSplitDim = 4;
  struct Columns {
    alignas(16) float value[kLsfSplits][kMaxSplitDim][kMaxSplitSize];
  };
  static const Columns columns = [] {
    Columns c{};
    int offset = 0;
    for (int s = 0; s < kLsfSplits; ++s) {
      for (int i = 0; i < kLsfSplitSize[s]; ++i) {
        for (int d = 0; d < kLsfSplitDim[s]; ++d) {
          c.value[s][d][i] = kLsfCodebook[offset + i * kLsfSplitDim[s] + d];
        }
      }
      offset += kLsfSplitSize[s] * kLsfSplitDim[s];
    }
    return c;
  }();
  int offset = 0, pos = 0;
  for (int s = 0; s < kLsfSplits; ++s) {
    const int dim = kLsfSplitDim[s];
    // Every entry's squared distance, summed over the dimensions in order.
    alignas(16) float dists[kMaxSplitSize];
    int i = 0;
#if defined(__SSE2__)
    for (; i + 4 <= kLsfSplitSize[s]; i += 4) {
      __m128 dist = _mm_setzero_ps();
      for (int d = 0; d < dim; ++d) {
        const __m128 diff =
            _mm_sub_ps(_mm_set1_ps(lsf[pos + d]), _mm_load_ps(&columns.value[s][d][i]));
        dist = _mm_add_ps(dist, _mm_mul_ps(diff, diff));
      }
      _mm_store_ps(dists + i, dist);
    }
#endif
    for (; i < kLsfSplitSize[s]; ++i) {
      float dist = 0.0f;
      for (int d = 0; d < dim; ++d) {
        const float diff = lsf[pos + d] - columns.value[s][d][i];
        dist += diff * diff;
      }
      dists[i] = dist;
    }
    float best = 1e30f;
    int bestIndex = 0;
    for (i = 0; i < kLsfSplitSize[s]; ++i) {
      if (dists[i] < best) {
        best = dists[i];
        bestIndex = i;
      }
    }
    index[s] = bestIndex;
    std::memcpy(quantised + pos, kLsfCodebook + offset + bestIndex * dim, dim * sizeof(float));
    offset += kLsfSplitSize[s] * dim;
    pos += dim;
  }
}

void DequantiseLsf(const int* index, float* lsf) {
  int offset = 0, pos = 0;
  for (int s = 0; s < kLsfSplits; ++s) {
    const int dim = kLsfSplitDim[s];
    const int i = std::clamp(index[s], 0, kLsfSplitSize[s] - 1);
    std::memcpy(lsf + pos, kLsfCodebook + offset + i * dim, dim * sizeof(float));
    offset += kLsfSplitSize[s] * dim;
    pos += dim;
  }
}

void InterpolateLsf(const Mode& mode, const float* lsfOld, const float* lsf, float* syntDenum) {
  // Weight of the earlier set for each sub-block.
  static constexpr float kWeights20[4] = {0.75f, 0.5f, 0.25f, 0.0f};
  static constexpr float kWeights30[6] = {0.5f, 1.0f, 2.0f / 3.0f, 1.0f / 3.0f, 0.0f, 0.0f};
  for (int sub = 0; sub < mode.subBlocks; ++sub) {
    const float* first;
    const float* second;
    float w;
    if (mode.ms == 20) {
      first = lsfOld;
      second = lsf;
      w = kWeights20[sub];
    } else {
      first = sub == 0 ? lsfOld : lsf;
      second = sub == 0 ? lsf : lsf + kLpcOrder;
      w = kWeights30[sub];
    }
    float mixed[kLpcOrder];
    for (int k = 0; k < kLpcOrder; ++k) {
      mixed[k] = w * first[k] + (1.0f - w) * second[k];
    }
    LsfToLpc(mixed, syntDenum + sub * (kLpcOrder + 1));
  }
}

void AnalysisFilter(const float* in, int length, const float* a, float* out, float* memory) {
  // The memory and the input in one run, so the filter reads its history without a test.
  float buffer[kLpcOrder + kMaxBlock];
  for (int done = 0; done < length;) {
    const int n = std::min(length - done, kMaxBlock);
    std::memcpy(buffer, memory, kLpcOrder * sizeof(float));
    std::memcpy(buffer + kLpcOrder, in + done, n * sizeof(float));
    const float* x = buffer + kLpcOrder;
    int i = 0;
#if defined(__SSE2__)
    // Four outputs at a time, each summing its terms in the same order as alone.
    for (; i + 4 <= n; i += 4) {
      __m128 acc = _mm_mul_ps(_mm_set1_ps(a[0]), _mm_loadu_ps(x + i));
      for (int k = 1; k <= kLpcOrder; ++k) {
        acc = _mm_add_ps(acc, _mm_mul_ps(_mm_set1_ps(a[k]), _mm_loadu_ps(x + i - k)));
      }
      _mm_storeu_ps(out + done + i, acc);
    }
#endif
    for (; i < n; ++i) {
      float acc = a[0] * x[i];
      for (int k = 1; k <= kLpcOrder; ++k) {
        acc += a[k] * x[i - k];
      }
      out[done + i] = acc;
    }
    std::memcpy(memory, buffer + n, kLpcOrder * sizeof(float));
    done += n;
  }
}

void SynthesisFilter(float* inOut, int length, const float* a, float* memory) {
  static_assert(kLpcOrder == 10, "the filter's terms are written out for order 10");
  float buffer[kLpcOrder + kMaxBlock];
  for (int done = 0; done < length;) {
    const int n = std::min(length - done, kMaxBlock);
    std::memcpy(buffer, memory, kLpcOrder * sizeof(float));
    float* y = buffer + kLpcOrder;
    float* io = inOut + done;
    for (int i = 0; i < n; ++i) {
      // The older nine terms do not wait for the previous output; only the newest does.
      const float older =
          (a[2] * y[i - 2] + a[3] * y[i - 3]) + (a[4] * y[i - 4] + a[5] * y[i - 5]) +
          ((a[6] * y[i - 6] + a[7] * y[i - 7]) + (a[8] * y[i - 8] + a[9] * y[i - 9])) +
          a[10] * y[i - 10];
      const float acc = (io[i] - older) - a[1] * y[i - 1];
      y[i] = acc;
      io[i] = acc;
    }
    std::memcpy(memory, buffer + n, kLpcOrder * sizeof(float));
    done += n;
  }
}

} // namespace VkxIlbc
