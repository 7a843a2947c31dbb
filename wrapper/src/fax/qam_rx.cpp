#include "qam_rx.h"

#include "fax_modem.h"
#include "fax_phase_table.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <immintrin.h>
#include <memory>

namespace {

constexpr int kTableSteps = 32;      // matched filter values per sample period
constexpr float kSpanSymbols = 4.0f; // the filter reaches this many symbols either side
constexpr int kMaxTable = 2 * 27 * kTableSteps + 2;
constexpr int kMaxTaps = (kMaxTable + kTableSteps - 1) / kTableSteps;

struct FilterTable {
  float span; // samples either side
  int size;
  float h[kMaxTable];
  // The same values by phase (position mod kTableSteps), the ones a sum takes in the order it
  // takes them and each twice (for the real and the imaginary part): phase p holds
  // h[p + kTableSteps m] for m from last[p] down to 0.
  int last[kTableSteps];
  float byPhase[kTableSteps][2 * kMaxTaps];
};

struct FilterSet {
  FilterTable t[QAM_FILTER_COUNT];
};

// Root-raised-cosine impulse response at time t (in symbol periods) for roll-off beta.
double rrc(double t, double beta) {
  if (std::fabs(t) < 1e-9) {
    return 1.0 - beta + 4.0 * beta / M_PI;
  }
  double edge = 1.0 / (4.0 * beta);
  if (std::fabs(std::fabs(t) - edge) < 1e-9) {
    return beta / std::sqrt(2.0) *
           ((1.0 + 2.0 / M_PI) * std::sin(M_PI / (4.0 * beta)) +
            (1.0 - 2.0 / M_PI) * std::cos(M_PI / (4.0 * beta)));
  }
  double num =
      std::sin(M_PI * t * (1.0 - beta)) + 4.0 * beta * t * std::cos(M_PI * t * (1.0 + beta));
  double den = M_PI * t * (1.0 - 16.0 * beta * beta * t * t);
  return num / den;
}

const FilterSet& filters() {
  // Filled once, safe when two receivers start at the same time.
  static const std::unique_ptr<FilterSet> set = [] {
    auto f = std::make_unique<FilterSet>();
    const int bauds[QAM_FILTER_COUNT] = {1200, 1600, 2400};
    const double betas[QAM_FILTER_COUNT] = {0.5, 0.5, 0.3};
    for (int k = 0; k < QAM_FILTER_COUNT; ++k) {
      FilterTable& t = f->t[k];
      double period = 8000.0 / bauds[k];
      t.span = static_cast<float>(std::floor(kSpanSymbols * period));
      t.size = static_cast<int>(2 * t.span * kTableSteps) + 1;
      double sum = 0;
      for (int i = 0; i < t.size; ++i) {
        double tau = (i - t.span * kTableSteps) / kTableSteps;
        t.h[i] = static_cast<float>(rrc(tau / period, betas[k]));
        sum += t.h[i];
      }
      // Unit gain at DC per input sample.
      double norm = kTableSteps / sum;
      for (int i = 0; i < t.size; ++i) {
        t.h[i] = static_cast<float>(t.h[i] * norm);
      }
      for (int p = 0; p < kTableSteps; ++p) {
        t.last[p] = (t.size - 1 - p) / kTableSteps;
        for (int m = 0; m <= t.last[p]; ++m) {
          const int j = t.last[p] - m;
          t.byPhase[p][2 * j] = t.byPhase[p][2 * j + 1] = t.h[p + kTableSteps * m];
        }
      }
    }
    return f;
  }();
  return *set;
}

// floor and std::lround (half away from zero) of a double whose size is far below 2^52,
// without the library calls.
inline double floor_of(double x) {
  const double whole = static_cast<double>(static_cast<int64_t>(x));
  return whole > x ? whole - 1.0 : whole;
}
inline int64_t round_of(double x) {
  int64_t whole = static_cast<int64_t>(x);
  const double rest = x - static_cast<double>(whole); // exact
  whole += static_cast<int64_t>(rest >= 0.5) - static_cast<int64_t>(rest <= -0.5);
  return whole;
}

// std::fmax(-bound, std::fmin(bound, v)) without the library calls: v inside +-bound, and a
// value that is not a number becomes +bound.
inline float limit(float v, float bound) {
  v = v < bound ? v : bound;
  return v > -bound ? v : -bound;
}

// What the matched filter sums at moment t (samples): n samples of the baseband ring from x on,
// (re, im) pairs, each against the table value h[2 k] (held twice, for both parts).
struct Reach {
  const float* x;
  const float* h;
  int64_t n;
};

Reach reach(const qam_rx_state* s, const FilterTable& f, double t) {
  int64_t first = static_cast<int64_t>(floor_of(t - f.span)) + 1;
  int64_t last = static_cast<int64_t>(floor_of(t + f.span));
  // Table positions of successive input samples are one sample period (kTableSteps) apart:
  // sample first + k meets table position idx - k kTableSteps. Only samples already in the ring
  // (from 0 on) and positions inside the table count; they form one run of k.
  int idx = static_cast<int>(round_of((t - static_cast<double>(first) + f.span) * kTableSteps));
  int64_t from = first < 0 ? -first : 0;
  if (idx >= f.size) {
    from = std::max<int64_t>(from, (idx - f.size) / kTableSteps + 1);
  }
  int64_t to = last - first;
  to = idx < 0 ? -1 : std::min<int64_t>(to, idx / kTableSteps);
  if (from > to) {
    return {nullptr, nullptr, 0};
  }
  const int phase = idx % kTableSteps;
  return {s->ring[(first + from) & (QAM_RX_RING - 1)],
          f.byPhase[phase] + 2 * (f.last[phase] - idx / kTableSteps + from), to - from + 1};
}

// The matched filter output at moment t: the sum over k in order, real and imaginary parts side
// by side, two samples a step.
void filter_at(const qam_rx_state* s, const FilterTable& f, double t, float* re, float* im) {
  const Reach r = reach(s, f, t);
  __m128 sum = _mm_setzero_ps();
  int64_t k = 0;
  for (; k + 2 <= r.n; k += 2) {
    const __m128 p = _mm_mul_ps(_mm_loadu_ps(r.x + 2 * k), _mm_loadu_ps(r.h + 2 * k));
    sum = _mm_add_ps(sum, p);
    sum = _mm_add_ps(sum, _mm_movehl_ps(p, p));
  }
  if (k < r.n) {
    const __m128 zero = _mm_setzero_ps();
    sum = _mm_add_ps(sum,
                     _mm_mul_ps(_mm_loadl_pi(zero, reinterpret_cast<const __m64*>(r.x + 2 * k)),
                                _mm_loadl_pi(zero, reinterpret_cast<const __m64*>(r.h + 2 * k))));
  }
  *re = _mm_cvtss_f32(sum);
  *im = _mm_cvtss_f32(_mm_shuffle_ps(sum, sum, _MM_SHUFFLE(1, 1, 1, 1)));
}

// The outputs at two moments at once, the first in lanes 0 and 1 of *out, the second in 2 and 3:
// each lane sums its own terms in the same order as filter_at, so the values are the same, but
// the two sums no longer wait for each other. A lane whose run is over adds zeros, which leave a
// sum that started from +0 as it is.
__m128 filter_two(const qam_rx_state* s, const FilterTable& f, double t1, double t2) {
  const Reach a = reach(s, f, t1);
  const Reach b = reach(s, f, t2);
  const __m128 zero = _mm_setzero_ps();
  auto pair = [](const float* p) { return reinterpret_cast<const __m64*>(p); };
  __m128 sum = _mm_setzero_ps();
  const int64_t both = std::min(a.n, b.n);
  int64_t k = 0;
  for (; k < both; ++k) {
    const __m128 x = _mm_loadh_pi(_mm_loadl_pi(zero, pair(a.x + 2 * k)), pair(b.x + 2 * k));
    const __m128 h = _mm_loadh_pi(_mm_loadl_pi(zero, pair(a.h + 2 * k)), pair(b.h + 2 * k));
    sum = _mm_add_ps(sum, _mm_mul_ps(x, h));
  }
  for (int64_t j = k; j < a.n; ++j) {
    sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadl_pi(zero, pair(a.x + 2 * j)),
                                     _mm_loadl_pi(zero, pair(a.h + 2 * j))));
  }
  for (int64_t j = k; j < b.n; ++j) {
    sum = _mm_add_ps(sum, _mm_mul_ps(_mm_loadh_pi(zero, pair(b.x + 2 * j)),
                                     _mm_loadh_pi(zero, pair(b.h + 2 * j))));
  }
  return sum;
}

// Moves the equaliser's inputs one place back (the oldest tap's leaves) and puts v first; the
// spare slots beyond the taps stay as they are.
static_assert(QAM_RX_EQ_TAPS == 17 && QAM_RX_EQ_SLOTS >= 17, "the taps move as four vectors");
inline void push_newest(float* taps, float v) {
  const __m128 a = _mm_loadu_ps(taps), b = _mm_loadu_ps(taps + 4);
  const __m128 c = _mm_loadu_ps(taps + 8), d = _mm_loadu_ps(taps + 12);
  _mm_storeu_ps(taps + 1, a);
  _mm_storeu_ps(taps + 5, b);
  _mm_storeu_ps(taps + 9, c);
  _mm_storeu_ps(taps + 13, d);
  taps[0] = v;
}

// The first sample whose arrival completes the window of a filter output at moment `due`: the
// least whole number not below it.
inline int64_t first_sample_from(double due) {
  return -static_cast<int64_t>(floor_of(-due));
}

// One symbol: equalise, derotate, ask the modem, adapt. Returns the modem's answer.
int symbol_step(fax_modem* modem, qam_rx_state* s, qam_symbol_fn fn) {
  // Each tap's terms four taps at a time, then their sums tap by tap in order.
  float termRe[QAM_RX_EQ_SLOTS], termIm[QAM_RX_EQ_SLOTS], termEnergy[QAM_RX_EQ_SLOTS];
  for (int i = 0; i < QAM_RX_EQ_SLOTS; i += 4) {
    const __m128 cr = _mm_loadu_ps(s->eqRe + i), ci = _mm_loadu_ps(s->eqIm + i);
    const __m128 xr = _mm_loadu_ps(s->bufRe + i), xi = _mm_loadu_ps(s->bufIm + i);
    _mm_storeu_ps(termRe + i, _mm_sub_ps(_mm_mul_ps(cr, xr), _mm_mul_ps(ci, xi)));
    _mm_storeu_ps(termIm + i, _mm_add_ps(_mm_mul_ps(cr, xi), _mm_mul_ps(ci, xr)));
    _mm_storeu_ps(termEnergy + i, _mm_add_ps(_mm_mul_ps(xr, xr), _mm_mul_ps(xi, xi)));
  }
  // The three sums side by side in the lanes of one vector, tap by tap in order: each lane adds
  // exactly as a sum of its own would.
  static_assert(QAM_RX_EQ_TAPS == 17, "the sums take four times four taps and one");
  __m128 sums = _mm_setzero_ps();
  for (int i = 0; i < 16; i += 4) {
    __m128 t0 = _mm_loadu_ps(termRe + i), t1 = _mm_loadu_ps(termIm + i);
    __m128 t2 = _mm_loadu_ps(termEnergy + i), t3 = _mm_setzero_ps();
    _MM_TRANSPOSE4_PS(t0, t1, t2, t3); // tk: the terms of tap i + k
    sums = _mm_add_ps(_mm_add_ps(_mm_add_ps(_mm_add_ps(sums, t0), t1), t2), t3);
  }
  sums = _mm_add_ps(sums, _mm_setr_ps(termRe[16], termIm[16], termEnergy[16], 0.0f));
  alignas(16) float sum[4];
  _mm_store_ps(sum, sums);
  const float ur = sum[0], ui = sum[1], energy = sum[2];
  float c = std::cos(s->phase), sn = std::sin(s->phase);
  float zr = ur * c + ui * sn;
  float zi = ui * c - ur * sn;
  float refRe = zr, refIm = zi;
  int adapt = fn(modem, zr, zi, &refRe, &refIm);
  if (adapt <= QAM_ADAPT_NONE) {
    s->phase += s->freq;
    return adapt;
  }
  float refPower = refRe * refRe + refIm * refIm;
  if (refPower > 1e-6f) {
    // Phase error of the point against its reference, by the cross product.
    float pe = (zi * refRe - zr * refIm) / refPower;
    pe = limit(pe, 0.5f);
    float alpha = adapt == QAM_ADAPT_TRACK ? 0.05f : 0.1f;
    float beta = adapt == QAM_ADAPT_TRACK ? 0.0006f : 0.002f;
    s->phase += alpha * pe;
    s->freq += beta * pe;
  }
  if (adapt >= QAM_ADAPT_TRAIN && energy > 1e-9f) {
    float er = refRe - zr, ei = refIm - zi;
    // Back into the equaliser's frame.
    float br = er * c - ei * sn;
    float bi = ei * c + er * sn;
    float mu = (adapt == QAM_ADAPT_TRAIN ? 0.05f : 0.01f) / energy;
    // c += mu * e * conj(x), four taps at a time (the spare slots stay 0: their x is 0).
    const __m128 vmu = _mm_set1_ps(mu), vbr = _mm_set1_ps(br), vbi = _mm_set1_ps(bi);
    for (int i = 0; i < QAM_RX_EQ_SLOTS; i += 4) {
      const __m128 xr = _mm_loadu_ps(s->bufRe + i), xi = _mm_loadu_ps(s->bufIm + i);
      const __m128 dr = _mm_add_ps(_mm_mul_ps(vbr, xr), _mm_mul_ps(vbi, xi));
      const __m128 di = _mm_sub_ps(_mm_mul_ps(vbi, xr), _mm_mul_ps(vbr, xi));
      _mm_storeu_ps(s->eqRe + i, _mm_add_ps(_mm_loadu_ps(s->eqRe + i), _mm_mul_ps(vmu, dr)));
      _mm_storeu_ps(s->eqIm + i, _mm_add_ps(_mm_loadu_ps(s->eqIm + i), _mm_mul_ps(vmu, di)));
    }
  }
  s->phase += s->freq;
  if (s->phase > static_cast<float>(M_PI)) {
    s->phase -= static_cast<float>(2 * M_PI);
  } else if (s->phase < -static_cast<float>(M_PI)) {
    s->phase += static_cast<float>(2 * M_PI);
  }
  return adapt;
}

} // namespace

void qam_rx_setup(qam_rx_state* s, int carrierHz, int filter, float carrierOn, float carrierOff) {
  std::memset(s, 0, sizeof *s);
  s->filter = filter >= 0 && filter < QAM_FILTER_COUNT ? filter : QAM_FILTER_2400;
  const int bauds[QAM_FILTER_COUNT] = {1200, 1600, 2400};
  s->symbolSamples = 8000.0f / static_cast<float>(bauds[s->filter]);
  s->carrierOn = carrierOn;
  s->carrierOff = carrierOff;
  s->carrierStep = static_cast<uint32_t>(std::llround(carrierHz * 4294967296.0 / 8000.0));
  filters();
  fax_phase_parts_table();
  qam_rx_reset_line(s);
}

void qam_rx_reset_line(qam_rx_state* s) {
  std::memset(s->ring, 0, sizeof s->ring);
  s->samplesIn = 0;
  s->nextTime = filters().t[s->filter].span;
  s->half = 0;
  s->midRe = s->midIm = s->lastRe = s->lastIm = 0;
  s->timingPower = 0;
  s->timingGain = 0.1f;
  std::memset(s->bufRe, 0, sizeof s->bufRe);
  std::memset(s->bufIm, 0, sizeof s->bufIm);
  qam_rx_set_centre(s, 1.0f, 0.0f);
}

void qam_rx_set_centre(qam_rx_state* s, float re, float im) {
  std::memset(s->eqRe, 0, sizeof s->eqRe);
  std::memset(s->eqIm, 0, sizeof s->eqIm);
  s->eqRe[QAM_RX_EQ_CENTRE] = re;
  s->eqIm[QAM_RX_EQ_CENTRE] = im;
  s->phase = 0;
  s->freq = 0;
}

void qam_rx_scale_taps(qam_rx_state* s, float re, float im) {
  for (int i = 0; i < QAM_RX_EQ_TAPS; ++i) {
    float r = s->eqRe[i] * re - s->eqIm[i] * im;
    float m = s->eqRe[i] * im + s->eqIm[i] * re;
    s->eqRe[i] = r;
    s->eqIm[i] = m;
  }
  s->phase = 0;
}

void qam_rx_set_timing_gain(qam_rx_state* s, float gain) {
  s->timingGain = gain;
}

int qam_rx_run(fax_modem* modem, qam_rx_state* s, const int16_t* audio, int samples,
               qam_symbol_fn fn, int* taken) {
  const fax_phase_parts& carrier = fax_phase_parts_table();
  const FilterTable& f = filters().t[s->filter];
  const double halfSymbol = s->symbolSamples / 2.0;
  *taken = 0;
  if (!audio || samples <= 0) {
    return QAM_RUN_DONE;
  }
  // Filter outputs are taken once the sample count passes this: the next symbol centre's (a mid
  // point waits for the centre after it, and both are taken at once).
  auto centre_due = [s, &f, halfSymbol] {
    const double centre = s->half == 1 ? s->nextTime + halfSymbol : s->nextTime;
    return first_sample_from(centre + f.span);
  };
  int64_t due = centre_due();
  for (int i = 0; i < samples; ++i) {
    float x = audio[i];
    s->power = 0.97f * s->power + 0.03f * x * x;
    if (!s->carrier) {
      if (s->power > s->carrierOn) {
        std::fprintf(stderr, "CARRIER\n");
        s->carrier = 1;
        qam_rx_reset_line(s);
        s->inputScale = 1.0f / std::sqrt(s->power);
        *taken = i;
        return QAM_RUN_CARRIER_UP;
      }
      continue;
    }
    if (s->power < s->carrierOff) {
      std::fprintf(stderr, "NO CARRIER\n");
      s->carrier = 0;
      *taken = i + 1;
      return QAM_RUN_CARRIER_DOWN;
    }
    // Mix to baseband.
    float cosine, sine;
    fax_phase_at(carrier, static_cast<uint16_t>(s->carrierPhase >> 16), &cosine, &sine);
    s->carrierPhase += s->carrierStep;
    int r = static_cast<int>(s->samplesIn & (QAM_RX_RING - 1));
    float xs = x * s->inputScale;
    s->ring[r][0] = s->ring[r + QAM_RX_RING][0] = xs * cosine;
    s->ring[r][1] = s->ring[r + QAM_RX_RING][1] = -xs * sine;
    ++s->samplesIn;
    // Take every half-symbol sample whose filter window is complete.
    while (s->samplesIn - 1 >= due) {
      float yr, yi;
      if (s->half == 1) {
        // The mid point, then the centre half a symbol later.
        const double centre = s->nextTime + halfSymbol;
        alignas(16) float out[4];
        _mm_store_ps(out, filter_two(s, f, s->nextTime, centre));
        push_newest(s->bufRe, out[0]);
        push_newest(s->bufIm, out[1]);
        s->midRe = out[0];
        s->midIm = out[1];
        s->half = 0;
        s->nextTime = centre;
        yr = out[2];
        yi = out[3];
      } else {
        filter_at(s, f, s->nextTime, &yr, &yi);
      }
      push_newest(s->bufRe, yr);
      push_newest(s->bufIm, yi);
      // Timing error from the mid point against the change between symbol centres; late
      // sampling gives a positive error.
      double step = halfSymbol;
      float e = (yr - s->lastRe) * s->midRe + (yi - s->lastIm) * s->midIm;
      float p = yr * yr + yi * yi + s->lastRe * s->lastRe + s->lastIm * s->lastIm;
      s->timingPower = 0.99f * s->timingPower + 0.01f * p;
      if (s->timingPower > 1e-9f) {
        float adj = s->timingGain * e / s->timingPower;
        adj = limit(adj, 0.1f);
        step -= adj * s->symbolSamples;
      }
      s->lastRe = yr;
      s->lastIm = yi;
      s->half = 1;
      int result = symbol_step(modem, s, fn);
      s->nextTime += step;
      if (result < 0) {
        *taken = i + 1;
        return result;
      }
      due = centre_due();
    }
  }
  *taken = samples;
  return QAM_RUN_DONE;
}

void qam_rx_remember(qam_rx_state* s, float zr, float zi) {
  s->prev2Re = s->prevRe;
  s->prev2Im = s->prevIm;
  s->prevRe = zr;
  s->prevIm = zi;
}

int qam_rx_find_alternations(qam_rx_state* s, float zr, float zi, float ar, float ai, float br,
                             float bi, int needed) {
  float d1 = (zr - s->prevRe) * (zr - s->prevRe) + (zi - s->prevIm) * (zi - s->prevIm);
  float d2 = (zr - s->prev2Re) * (zr - s->prev2Re) + (zi - s->prev2Im) * (zi - s->prev2Im);
  int aligned = 0;
  if (d1 > 0.05f && d2 < 0.15f * d1) {
    if (s->matches == 0) {
      s->accRe = s->accIm = 0;
    }
    ++s->matches;
    s->accRe += zr + s->prevRe;
    s->accIm += zi + s->prevIm;
  } else {
    s->matches = 0;
  }
  if (s->matches >= needed) {
    // Each pair sums to g (a + b): the gain and phase of the line.
    float sr = ar + br, si = ai + bi;
    float mr = s->accRe / static_cast<float>(s->matches);
    float mi = s->accIm / static_cast<float>(s->matches);
    float s2 = sr * sr + si * si;
    float gr = (mr * sr + mi * si) / s2, gi = (mi * sr - mr * si) / s2;
    float g2 = gr * gr + gi * gi;
    if (g2 > 1e-12f) {
      qam_rx_scale_taps(s, gr / g2, -gi / g2);
      // Which of the two the last point was.
      float wr = (zr * gr + zi * gi) / g2, wi = (zi * gr - zr * gi) / g2;
      float da = (wr - ar) * (wr - ar) + (wi - ai) * (wi - ai);
      float db = (wr - br) * (wr - br) + (wi - bi) * (wi - bi);
      s->prevState = da < db ? 0 : 1;
      aligned = 1;
    }
    s->matches = 0;
  }
  qam_rx_remember(s, zr, zi);
  return aligned;
}

int qam_rx_drive(fax_modem* modem, qam_rx_state* s, const int16_t* audio, int samples,
                 qam_symbol_fn fn, int parkedStage) {
  if (s->failed) {
    return -2;
  }
  if (s->stage == parkedStage) {
    return -1;
  }
  if (!audio || samples < 0) {
    return -1;
  }
  int done = 0;
  while (done < samples) {
    int taken = 0;
    int result = qam_rx_run(modem, s, audio + done, samples - done, fn, &taken);
    done += taken;
    if (result == QAM_RUN_CARRIER_UP) {
      s->stage = 1;
      s->symbols = 0;
    } else if (result == QAM_RUN_CARRIER_DOWN) {
      if (s->dataStarted) {
        s->stage = parkedStage;
        if (modem->sink) {
          modem->sink(modem->sinkUser, -1);
        }
        return -1;
      }
      s->stage = 0;
    } else if (result < 0) {
      s->failed = 1;
      s->stage = parkedStage;
      return -2;
    }
  }
  return samples;
}

int qam_code_of_step(const uint8_t* steps, int n, int step) {
  for (int code = 0; code < n; ++code) {
    if (steps[code] == step) {
      return code;
    }
  }
  return 0;
}

int qam_nearest_point(const fax_point* points, int count, int stride, float zr, float zi) {
  int best = 0;
  float bestDistance = 1e30f;
  for (int k = 0; k < count; k += stride) {
    float dr = zr - points[k].re, di = zi - points[k].im;
    float d = dr * dr + di * di;
    if (d < bestDistance) {
      bestDistance = d;
      best = k;
    }
  }
  return best;
}
