#include "fax_line_tx.h"

#include "fax_modem_kind.h"
#include "fax_phase_table.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <immintrin.h>
#include <memory>

namespace {

constexpr int kStepsPerSample = 3; // 24 kHz steps per line sample at 8000 samples a second

// One root-raised-cosine shaping filter sampled at 24 kHz, centre value 1, so that a symbol's
// own contribution at its centre is the constellation point.
struct ShapingFilter {
  int taps;
  float coefficient[81];
  float polyphase[FAX_LINE_TX_PHASES][2 * FAX_LINE_TX_HISTORY];
};

float root_raised_cosine(double t, double alpha) {
  const double pi = M_PI;
  if (std::fabs(t) < 1e-9) {
    return static_cast<float>(1.0 - alpha + 4.0 * alpha / pi);
  }
  if (std::fabs(std::fabs(t) - 1.0 / (4.0 * alpha)) < 1e-9) {
    return static_cast<float>(alpha / std::sqrt(2.0) *
                              ((1.0 + 2.0 / pi) * std::sin(pi / (4.0 * alpha)) +
                               (1.0 - 2.0 / pi) * std::cos(pi / (4.0 * alpha))));
  }
  double num =
      std::sin(pi * t * (1.0 - alpha)) + 4.0 * alpha * t * std::cos(pi * t * (1.0 + alpha));
  double den = pi * t * (1.0 - (4.0 * alpha * t) * (4.0 * alpha * t));
  return static_cast<float>(num / den);
}

ShapingFilter make_filter(int taps, int stepsPerSymbol, double alpha) {
  ShapingFilter f{};
  f.taps = taps;
  double centre = (taps - 1) / 2.0;
  float peak = root_raised_cosine(0.0, alpha);
  for (int n = 0; n < taps; ++n) {
    f.coefficient[n] = root_raised_cosine((n - centre) / stepsPerSymbol, alpha) / peak;
  }
  for (int tick = 0; tick < stepsPerSymbol; ++tick) {
    for (int age = 0; age < FAX_LINE_TX_HISTORY; ++age) {
      int n = tick + age * stepsPerSymbol;
      float w = n < taps ? f.coefficient[n] : 0.0f;
      f.polyphase[tick][2 * age] = w;
      f.polyphase[tick][2 * age + 1] = w;
    }
  }
  return f;
}

struct ShapingFilters {
  ShapingFilter v27At1200; // 20 steps a symbol
  ShapingFilter v27At1600; // 15 steps a symbol
  ShapingFilter at2400;    // 10 steps a symbol (V.29, V.17)
};

// Process-wide, filled on first use; a function-local static is safe when two calls race.
const ShapingFilters& filters() {
  static const std::unique_ptr<ShapingFilters> set = [] {
    auto s = std::make_unique<ShapingFilters>();
    s->v27At1200 = make_filter(81, 20, 0.5);
    s->v27At1600 = make_filter(81, 15, 0.5);
    s->at2400 = make_filter(41, 10, 0.5);
    return s;
  }();
  return *set;
}

// Line units per constellation unit of each family at its usual level.
float default_scale(int family) {
  switch (family) {
  case FAX_FAMILY_V27_2400:
  case FAX_FAMILY_V27_4800:
    return 6485.975f;
  case FAX_FAMILY_V29:
    return 2000.0f;
  case FAX_FAMILY_V17:
    return 1260.3f;
  default:
    return 0.0f;
  }
}

int segment_length(const fax_line_tx* t, int segment) {
  const fax_training_plan& plan = fax_training_plan_of(t->family);
  switch (segment) {
  case FAX_SEG_ECHO_CARRIER:
    return t->longTraining ? plan.echoCarrier : 0;
  case FAX_SEG_ECHO_SILENCE:
    return t->longTraining ? plan.echoSilence : 0;
  case FAX_SEG_SILENCE:
    return plan.silence;
  case FAX_SEG_ALTERNATIONS:
    return plan.alternations;
  case FAX_SEG_SCRAMBLED:
    return t->shortTraining ? plan.scrambledShort : plan.scrambled;
  case FAX_SEG_BRIDGE:
    return t->shortTraining ? 0 : plan.bridge;
  case FAX_SEG_ONES:
    return plan.ones;
  case FAX_SEG_DATA:
    return -1; // until the source ends
  case FAX_SEG_TAIL_ONES:
    return plan.tailOnes;
  case FAX_SEG_TAIL_SILENCE:
    return plan.tailSilence;
  default:
    return 0;
  }
}

void report(fax_line_tx* t, int status) {
  if (t->status) {
    t->status(t->statusUser, status);
  }
}

// Moves to `segment`, or the first one after it that has symbols.
void enter_segment(fax_line_tx* t, int segment) {
  while (segment < FAX_SEG_DONE && segment_length(t, segment) == 0) {
    ++segment;
  }
  t->segment = segment;
  t->segmentIndex = 0;
  t->segmentLeft = segment < FAX_SEG_DONE ? segment_length(t, segment) : 0;
  if (segment == FAX_SEG_DATA) {
    report(t, FAX_TX_TRAINING_DONE);
    if (t->sourceEnded) {
      enter_segment(t, FAX_SEG_TAIL_ONES);
    }
  }
}

void finish_symbol(fax_line_tx* t) {
  ++t->segmentIndex;
  if (t->segment == FAX_SEG_DATA) {
    if (t->sourceEnded) {
      enter_segment(t, FAX_SEG_TAIL_ONES);
    }
    return;
  }
  if (--t->segmentLeft <= 0) {
    enter_segment(t, t->segment + 1);
  }
}

fax_point next_symbol(fax_line_tx* t) {
  switch (t->family) {
  case FAX_FAMILY_V27_2400:
  case FAX_FAMILY_V27_4800:
    return v27ter_tx_symbol(t);
  case FAX_FAMILY_V29:
    return v29_tx_symbol(t);
  case FAX_FAMILY_V17:
    return v17_tx_symbol(t);
  default:
    return {0.0f, 0.0f};
  }
}

// Mean power of the data points at the transmitter's rate, in constellation units squared.
float data_power(const fax_line_tx* t) {
  switch (t->family) {
  case FAX_FAMILY_V27_2400:
  case FAX_FAMILY_V27_4800:
    return 2.0f;
  case FAX_FAMILY_V29: {
    // 9600 bit/s uses all sixteen points, 7200 the eight low ones, 4800 the four on the axes.
    int count = t->bitRate == 9600 ? 16 : 8;
    int stride = t->bitRate == 4800 ? 2 : 1;
    float sum = 0;
    int used = 0;
    for (int i = 0; i < count; i += stride, ++used) {
      sum += V29_POINTS[i].re * V29_POINTS[i].re + V29_POINTS[i].im * V29_POINTS[i].im;
    }
    return sum / static_cast<float>(used);
  }
  case FAX_FAMILY_V17: {
    const v17_constellation* c = v17_constellation_for(t->bitRate);
    if (!c) {
      return 0.0f;
    }
    float sum = 0;
    for (int i = 0; i < c->points; ++i) {
      sum += static_cast<float>(c->xy[i][0] * c->xy[i][0] + c->xy[i][1] * c->xy[i][1]);
    }
    return sum / static_cast<float>(c->points);
  }
  default:
    return 0.0f;
  }
}

// A line sample from its value: rounded half away from zero and kept inside +-32767, as
// std::lround and a clamp give it (a value that is not a number gives -32767), without the
// library call.
inline int16_t line_sample(float value) {
  float v = value > -32767.0f ? value : -32767.0f;
  v = v < 32767.0f ? v : 32767.0f;
  int whole = static_cast<int>(v);
  float rest = v - static_cast<float>(whole); // exact for |v| < 2^23
  whole += static_cast<int>(rest >= 0.5f) - static_cast<int>(rest <= -0.5f);
  return static_cast<int16_t>(whole);
}

// The symbols inside the filter, newest first, two to a vector (real and imaginary parts side
// by side): the loop keeps them in registers and shifts a new symbol in.
struct History {
  __m128 s01, s23, s45;

  explicit History(const fax_point* h)
      : s01(_mm_loadu_ps(&h[0].re)), s23(_mm_loadu_ps(&h[2].re)), s45(_mm_loadu_ps(&h[4].re)) {
    static_assert(FAX_LINE_TX_HISTORY == 6, "three pairs of symbols");
  }
  void store(fax_point* h) const {
    _mm_storeu_ps(&h[0].re, s01);
    _mm_storeu_ps(&h[2].re, s23);
    _mm_storeu_ps(&h[4].re, s45);
  }
  void push(fax_point p) {
    s45 = _mm_shuffle_ps(s23, s45, _MM_SHUFFLE(1, 0, 3, 2));
    s23 = _mm_shuffle_ps(s01, s23, _MM_SHUFFLE(1, 0, 3, 2));
    s01 = _mm_movelh_ps(_mm_setr_ps(p.re, p.im, 0.0f, 0.0f), s01);
  }
  // The shaped baseband value of a line sample: the symbols weighed by a polyphase row, summed
  // age by age, newest first. A weight of 0 past the filter's end adds nothing.
  void shape(const float* weights, float* re, float* im) const {
    const __m128 p01 = _mm_mul_ps(s01, _mm_loadu_ps(weights));
    const __m128 p23 = _mm_mul_ps(s23, _mm_loadu_ps(weights + 4));
    const __m128 p45 = _mm_mul_ps(s45, _mm_loadu_ps(weights + 8));
    __m128 sum = _mm_add_ps(_mm_setzero_ps(), p01);
    sum = _mm_add_ps(sum, _mm_movehl_ps(p01, p01));
    sum = _mm_add_ps(sum, p23);
    sum = _mm_add_ps(sum, _mm_movehl_ps(p23, p23));
    sum = _mm_add_ps(sum, p45);
    sum = _mm_add_ps(sum, _mm_movehl_ps(p45, p45));
    *re = _mm_cvtss_f32(sum);
    *im = _mm_cvtss_f32(_mm_shuffle_ps(sum, sum, _MM_SHUFFLE(1, 1, 1, 1)));
  }
};

// The line samples. The per-sample state lives in locals for the loop (the samples' buffer may
// alias the state).
int run_samples(fax_line_tx* t, int16_t* audio, int samples) {
  const fax_phase_parts& carrier = fax_phase_parts_table();
  const int period = t->stepsPerSymbol;
  const uint16_t carrierStep = t->carrierStep;
  const float scale = t->scale;
  int tick = t->tick;
  uint16_t carrierPhase = t->carrierPhase;
  History history(t->history);
  int done = samples;
  for (int i = 0; i < samples; ++i) {
    if (tick >= period) {
      if (t->segment >= FAX_SEG_DONE) {
        t->finished = 1;
        report(t, FAX_TX_SHUTDOWN_DONE);
        done = i;
        break;
      }
      tick -= period;
      fax_point symbol = next_symbol(t);
      finish_symbol(t);
      history.push(symbol);
    }
    float re, im;
    history.shape(t->polyphase[tick], &re, &im);
    float cosine, sine;
    fax_phase_at(carrier, carrierPhase, &cosine, &sine);
    audio[i] = line_sample(scale * (re * cosine - im * sine));
    carrierPhase = static_cast<uint16_t>(carrierPhase + carrierStep);
    tick += kStepsPerSample;
  }
  history.store(t->history);
  t->tick = tick;
  t->carrierPhase = carrierPhase;
  return done;
}

} // namespace

int fax_line_family(int kind) {
  switch (kind) {
  case FAX_MODEM_V27_2400:
    return FAX_FAMILY_V27_2400;
  case FAX_MODEM_V27_4800:
    return FAX_FAMILY_V27_4800;
  case FAX_MODEM_V29_4800:
  case FAX_MODEM_V29_7200:
  case FAX_MODEM_V29_9600:
    return FAX_FAMILY_V29;
  case FAX_MODEM_V17_7200_LONG:
  case FAX_MODEM_V17_7200_SHORT:
  case FAX_MODEM_V17_9600_LONG:
  case FAX_MODEM_V17_9600_SHORT:
  case FAX_MODEM_V17_12000_LONG:
  case FAX_MODEM_V17_12000_SHORT:
  case FAX_MODEM_V17_14400_LONG:
  case FAX_MODEM_V17_14400_SHORT:
    return FAX_FAMILY_V17;
  default:
    return FAX_FAMILY_NONE;
  }
}

void fax_line_tx_init(fax_line_tx* t, int kind, int longTraining) {
  fax_tx_status_fn status = t->status;
  void* statusUser = t->statusUser;
  int powerSet = t->powerSet;
  float powerDbm0 = t->powerDbm0;
  std::memset(t, 0, sizeof *t);
  t->status = status;
  t->statusUser = statusUser;
  t->powerSet = powerSet;
  t->powerDbm0 = powerDbm0;
  t->family = fax_line_family(kind);
  if (t->family == FAX_FAMILY_NONE) {
    t->finished = 1;
    return;
  }
  t->bitRate = fax_modem_bit_rate(kind);
  t->longTraining = longTraining ? 1 : 0;
  t->shortTraining = kind == FAX_MODEM_V17_7200_SHORT || kind == FAX_MODEM_V17_9600_SHORT ||
                     kind == FAX_MODEM_V17_12000_SHORT || kind == FAX_MODEM_V17_14400_SHORT;
  v27_scrambler_init(&t->v27);
  fax_scrambler23_init(&t->scrambler, t->family == FAX_FAMILY_V17 ? V17_SCRAMBLER_SEED : 0);
  v29_training_pattern_init(&t->v29Training);
  const ShapingFilters& f = filters();
  const ShapingFilter* filter = &f.at2400;
  t->stepsPerSymbol = 10;
  if (t->family == FAX_FAMILY_V27_2400) {
    filter = &f.v27At1200;
    t->stepsPerSymbol = 20;
  } else if (t->family == FAX_FAMILY_V27_4800) {
    filter = &f.v27At1600;
    t->stepsPerSymbol = 15;
  }
  t->filter = filter->coefficient;
  t->filterTaps = filter->taps;
  t->polyphase = filter->polyphase;
  t->v17 = v17_constellation_for(t->bitRate);
  t->tick = t->stepsPerSymbol; // the first sample starts the first symbol
  t->carrierStep = static_cast<uint16_t>(fax_training_plan_of(t->family).carrierPerSample);
  t->scale = default_scale(t->family);
  if (t->powerSet) {
    fax_line_tx_set_power(t, t->powerDbm0);
  }
  enter_segment(t, FAX_SEG_ECHO_CARRIER);
}

void fax_line_tx_set_status(fax_line_tx* t, fax_tx_status_fn fn, void* user) {
  t->status = fn;
  t->statusUser = user;
}

void fax_line_tx_set_power(fax_line_tx* t, float dbm0) {
  if (!std::isfinite(dbm0)) {
    return;
  }
  t->powerSet = 1;
  t->powerDbm0 = dbm0;
  float points = data_power(t);
  if (points <= 0.0f || t->filterTaps <= 0) {
    return;
  }
  // Mean square of the line signal per unit scale: the points' power times the filter's
  // energy a symbol, halved by the carrier.
  float energy = 0;
  for (int n = 0; n < t->filterTaps; ++n) {
    energy += t->filter[n] * t->filter[n];
  }
  float perUnit = points * energy / static_cast<float>(t->stepsPerSymbol) / 2.0f;
  float fullScaleSine = 32767.0f * 32767.0f / 2.0f; // +3.14 dBm0
  float wanted = fullScaleSine * std::pow(10.0f, (dbm0 - 3.14f) / 10.0f);
  t->scale = std::sqrt(wanted / perUnit);
}

int fax_line_tx_source_ended(fax_line_tx* t) {
  t->sourceEnded = 1;
  report(t, FAX_TX_DATA_END);
  return 1;
}

int fax_line_tx_run(fax_line_tx* t, fax_line_bit_fn source, void* user, int16_t* audio,
                    int samples) {
  if (t->finished || t->family == FAX_FAMILY_NONE || !source || !audio || samples <= 0) {
    return 0;
  }
  t->source = source;
  t->sourceUser = user;
  return run_samples(t, audio, samples);
}
