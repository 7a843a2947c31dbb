#include "lanczos_resampler.h"

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <iterator>
#include <new>
#include <utility>

namespace {

float Lanczos3(float x) {
  if (std::fabs(x) < FLT_EPSILON) {
    return 1.0f;
  }
  if (x < -3.0f + FLT_EPSILON || x > 3.0f - FLT_EPSILON) {
    return 0.0f;
  }
  const float pi = 3.14159265358979f;
  return std::sin(pi * x) * std::sin(pi * x / 3.0f) / (pi * pi * x * x / 3.0f);
}

// The hot loops below run per sample of a whole fax page; their helpers are always inlined, so
// that what they share stays in registers in every build (the sanitizer builds included).
#define VKX_INLINE [[gnu::always_inline]] inline

// Eight samples of a row read as one word, turned (or back) so that the first is the lowest.
VKX_INLINE std::uint64_t FirstLowest(std::uint64_t v) {
  if constexpr (std::endian::native == std::endian::big) {
    v = __builtin_bswap64(v);
  }
  return v;
}

VKX_INLINE std::uint8_t ClampSum(bool normalise, float total, float sum) {
  if (normalise) {
    sum /= total;
  }
  return sum < 1.0f ? 0 : (sum > 254.0f ? 255 : static_cast<std::uint8_t>(sum));
}

// One destination row from the source rows K... (N of them, their weights `w`), 32 columns at a
// time: each row's samples are read at once and the results written at once. The packs unroll
// every step at compile time, so that nothing of a sum goes through memory.
template <int... K> struct RowSum {
  static constexpr int N = sizeof...(K);
  static constexpr std::size_t kBlock = 32;
  static constexpr int kWords = kBlock / 8;

  const float* w;
  const std::uint8_t* const* in;
  bool normalise;
  float total;

  // The sum at the lowest octet of each row's word, term by term in the order of the taps.
  VKX_INLINE float Sum(const std::uint64_t* eight) const {
    float v = 0.0f;
    ((v += w[K] * static_cast<float>(eight[K] & 0xFF)), ...);
    return v;
  }
  // One more column into `samples` (filled from the top); each row's word moves on by one.
  template <int Column>
  VKX_INLINE std::uint64_t Next(std::uint64_t samples, std::uint64_t* eight) const {
    const std::uint8_t sample = ClampSum(normalise, total, Sum(eight));
    ((eight[K] >>= 8), ...);
    return (samples >> 8) | (static_cast<std::uint64_t>(sample) << 56);
  }
  template <int... Column>
  VKX_INLINE std::uint64_t Eight(std::integer_sequence<int, Column...>,
                                 std::uint64_t* eight) const {
    std::uint64_t samples = 0;
    ((samples = Next<Column>(samples, eight)), ...);
    return samples;
  }
  template <int Word>
  VKX_INLINE void Words(const std::uint64_t (&block)[N][kWords], std::uint64_t* out) const {
    std::uint64_t eight[N] = {FirstLowest(block[K][Word])...};
    out[Word] = FirstLowest(Eight(std::make_integer_sequence<int, 8>{}, eight));
  }
  template <int... Word>
  VKX_INLINE void Block(std::integer_sequence<int, Word...>, std::size_t x,
                        std::uint8_t* output) const {
    std::uint64_t block[N][kWords];
    (std::memcpy(block[K], in[K] + x, kBlock), ...);
    std::uint64_t out[kWords];
    (Words<Word>(block, out), ...);
    std::memcpy(output + x, out, kBlock);
  }
  void Row(std::size_t width, std::uint8_t* output) const {
    std::size_t x = 0;
    for (; x + kBlock <= width; x += kBlock) {
      Block(std::make_integer_sequence<int, kWords>{}, x, output);
    }
    // The last columns, fewer than a block.
    for (; x < width; ++x) {
      const std::uint64_t eight[N] = {in[K][x]...};
      output[x] = ClampSum(normalise, total, Sum(eight));
    }
  }
};

// The weighted sum of the samples K... of `in`, term by term in the order of the taps.
template <int... K>
VKX_INLINE float SumSamples(std::integer_sequence<int, K...>, const float* weight,
                            const std::uint8_t* in) {
  constexpr int N = sizeof...(K);
  float w[N];
  std::uint8_t samples[N];
  std::memcpy(w, weight, sizeof w);
  std::memcpy(samples, in, sizeof samples);
  float v = 0.0f;
  ((v += w[K] * static_cast<float>(samples[K])), ...);
  return v;
}

template <int... K>
void SumRows(std::integer_sequence<int, K...>, const float* weight, const std::uint8_t* const* row,
             bool normalise, float total, std::size_t width, std::uint8_t* output) {
  const float w[] = {weight[K]...};
  const std::uint8_t* const in[] = {row[K]...};
  RowSum<K...>{w, in, normalise, total}.Row(width, output);
}

#undef VKX_INLINE

} // namespace

std::uint8_t LanczosResampler::Clamp(const Taps& t, float sum) {
  return ClampSum(t.normalise, t.total, sum);
}

LanczosResampler::LanczosResampler(int sourceSize, int destinationSize, int keep) {
  const float scale = static_cast<float>(destinationSize) / static_cast<float>(sourceSize);
  const float f = std::min(scale, 1.0f);
  const float window = 3.0f / f;
  const int kept = keep >= 0 ? std::min(keep, destinationSize) : destinationSize;
  taps_.resize(static_cast<std::size_t>(std::max(kept, 0)));
  for (int o = 0; o < kept; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) / scale;
    const int first = static_cast<int>(std::max(0.0f, centre - window + 0.5f));
    const int last =
        static_cast<int>(std::min(static_cast<float>(sourceSize), centre + window + 0.5f));
    Taps& t = taps_[static_cast<std::size_t>(o)];
    t.first = first;
    t.count = std::max(0, last - first);
    t.offset = static_cast<int>(weights_.size());
    t.total = 0.0f;
    for (int k = 0; k < t.count; ++k) {
      const float w = Lanczos3(f * (static_cast<float>(first + k) - centre + 0.5f));
      weights_.push_back(w);
      t.total += w;
    }
    t.normalise = std::fabs(t.total) >= FLT_EPSILON && std::fabs(t.total - 1.0f) >= FLT_EPSILON;
  }
}

int LanczosResampler::SourceNeeded(int count) const {
  int needed = 0;
  const std::size_t n = std::min(taps_.size(), static_cast<std::size_t>(std::max(count, 0)));
  for (std::size_t o = 0; o < n; ++o) {
    needed = std::max(needed, taps_[o].first + taps_[o].count);
  }
  return needed;
}

void LanczosResampler::ResampleRow(const std::uint8_t* input, std::uint8_t* output, int inStride,
                                   int outStride, int count) const {
  const std::size_t n =
      count < 0 ? taps_.size() : std::min(taps_.size(), static_cast<std::size_t>(count));
  for (std::size_t o = 0; o < n; ++o) {
    const Taps& t = taps_[o];
    const float* weight = weights_.data() + t.offset;
    // Adjacent samples (a row) under up to 16 taps: read at once, summed unrolled.
    if (inStride == 1 && t.count >= 1 && t.count <= 16) {
      const std::uint8_t* in = input + t.first;
      float sum = 0.0f;
      switch (t.count) {
#define VKX_SUM_SAMPLES(N)                                                                         \
  case N:                                                                                          \
    sum = SumSamples(std::make_integer_sequence<int, N>{}, weight, in);                            \
    break;
        VKX_SUM_SAMPLES(1)
        VKX_SUM_SAMPLES(2)
        VKX_SUM_SAMPLES(3)
        VKX_SUM_SAMPLES(4)
        VKX_SUM_SAMPLES(5)
        VKX_SUM_SAMPLES(6)
        VKX_SUM_SAMPLES(7)
        VKX_SUM_SAMPLES(8)
        VKX_SUM_SAMPLES(9)
        VKX_SUM_SAMPLES(10)
        VKX_SUM_SAMPLES(11)
        VKX_SUM_SAMPLES(12)
        VKX_SUM_SAMPLES(13)
        VKX_SUM_SAMPLES(14)
        VKX_SUM_SAMPLES(15)
        VKX_SUM_SAMPLES(16)
#undef VKX_SUM_SAMPLES
      default:
        break;
      }
      output[o * static_cast<std::size_t>(outStride)] = Clamp(t, sum);
      continue;
    }
    float sum = 0.0f;
    for (int k = 0; k < t.count; ++k) {
      sum +=
          weight[k] * static_cast<float>(
                          input[(static_cast<std::size_t>(t.first) + static_cast<std::size_t>(k)) *
                                static_cast<std::size_t>(inStride)]);
    }
    output[o * static_cast<std::size_t>(outStride)] = Clamp(t, sum);
  }
}

void LanczosResampler::ResampleRowAt(const std::uint8_t* input, int width, int o,
                                     std::uint8_t* output, const int* flat) const {
  const Taps& t = taps_[static_cast<std::size_t>(o)];
  const auto w = static_cast<std::size_t>(width);
  const float* weight = weights_.data() + t.offset;
  // Rows of one value each: every column sums the same terms, so the row is one value.
  bool allFlat = flat != nullptr;
  for (int k = 0; allFlat && k < t.count; ++k) {
    allFlat = flat[t.first + k] >= 0;
  }
  if (allFlat) {
    float v = 0.0f;
    for (int k = 0; k < t.count; ++k) {
      v += weight[k] * static_cast<float>(flat[t.first + k]);
    }
    std::memset(output, Clamp(t, v), w);
    return;
  }
  // Enlarging (and mild reducing) draws on at most eight source rows: their sum is written out
  // term by term, in the order of the general loop below.
  constexpr int kShort = 8;
  if (t.count >= 1 && t.count <= kShort) {
    const std::uint8_t* row[kShort];
    for (int k = 0; k < t.count; ++k) {
      row[k] = input + (static_cast<std::size_t>(t.first) + static_cast<std::size_t>(k)) * w;
    }
    switch (t.count) {
#define VKX_SUM_ROWS(N)                                                                            \
  case N:                                                                                          \
    SumRows(std::make_integer_sequence<int, N>{}, weight, row, t.normalise, t.total, w, output);   \
    return;
      VKX_SUM_ROWS(1)
      VKX_SUM_ROWS(2)
      VKX_SUM_ROWS(3)
      VKX_SUM_ROWS(4)
      VKX_SUM_ROWS(5)
      VKX_SUM_ROWS(6)
      VKX_SUM_ROWS(7)
      VKX_SUM_ROWS(8)
#undef VKX_SUM_ROWS
    default:
      break;
    }
  }
  std::vector<float> sum(w, 0.0f);
  for (int k = 0; k < t.count; ++k) {
    const std::uint8_t* row =
        input + (static_cast<std::size_t>(t.first) + static_cast<std::size_t>(k)) * w;
    for (std::size_t x = 0; x < w; ++x) {
      sum[x] += weight[k] * static_cast<float>(row[x]);
    }
  }
  for (std::size_t x = 0; x < w; ++x) {
    output[x] = Clamp(t, sum[x]);
  }
}

PlaneScaler::PlaneScaler(const std::uint8_t* source, int sourceHeight, int sourceWidth,
                         int destinationWidth, int destinationHeight, int keepWidth, int keepHeight)
    : source_(source), sourceHeight_(sourceHeight), sourceWidth_(sourceWidth),
      width_(keepWidth > 0 ? std::min(keepWidth, destinationWidth) : destinationWidth),
      height_(keepHeight > 0 ? std::min(keepHeight, destinationHeight) : destinationHeight),
      valid_(sourceWidth > 0 && sourceHeight > 0 && destinationWidth > 0 && destinationHeight > 0),
      // Both resamplers keep the whole scaling's geometry for the kept part.
      horizontal_(valid_ ? sourceWidth : 1, valid_ ? destinationWidth : 1, valid_ ? width_ : 0),
      vertical_(valid_ ? sourceHeight : 1, valid_ ? destinationHeight : 1, valid_ ? height_ : 0) {}

bool PlaneScaler::Prepare() {
  if (!valid_) {
    return false;
  }
  // Only the source rows the kept rows draw on pass through the first pass.
  const int rows = std::max(1, std::min(sourceHeight_, vertical_.SourceNeeded(height_)));
  try {
    temporary_.resize(static_cast<std::size_t>(width_) * static_cast<std::size_t>(rows));
    flat_.resize(static_cast<std::size_t>(rows));
  } catch (const std::bad_alloc&) {
    return false;
  }
  const auto w = static_cast<std::size_t>(width_);
  const auto sourceWidth = static_cast<std::size_t>(sourceWidth_);
  // A source row of one value (a blank line) is resampled once for each value: every such row
  // of that value gives the same samples.
  int made[256];
  std::fill(std::begin(made), std::end(made), -1);
  for (int r = 0; r < rows; ++r) {
    std::uint8_t* row = temporary_.data() + static_cast<std::size_t>(r) * w;
    const std::uint8_t* in = source_ + static_cast<std::size_t>(r) * sourceWidth;
    const int value = std::memcmp(in, in + 1, sourceWidth - 1) == 0 ? in[0] : -1;
    if (value >= 0 && made[value] >= 0) {
      std::memcpy(row, temporary_.data() + static_cast<std::size_t>(made[value]) * w, w);
      flat_[static_cast<std::size_t>(r)] = flat_[static_cast<std::size_t>(made[value])];
      continue;
    }
    horizontal_.ResampleRow(in, row, 1, 1, width_);
    flat_[static_cast<std::size_t>(r)] = std::memcmp(row, row + 1, w - 1) == 0 ? row[0] : -1;
    if (value >= 0) {
      made[value] = r;
    }
  }
  return true;
}

void PlaneScaler::Row(int o, std::uint8_t* out) const {
  vertical_.ResampleRowAt(temporary_.data(), width_, o, out, flat_.data());
}

bool ScaleImage(const std::uint8_t* source, int sourceHeight, int sourceWidth,
                std::vector<std::uint8_t>& destination, int destinationWidth, int destinationHeight,
                const std::function<bool()>& step, int keepWidth, int keepHeight) {
  PlaneScaler scaler(source, sourceHeight, sourceWidth, destinationWidth, destinationHeight,
                     keepWidth, keepHeight);
  if (!scaler.Prepare()) {
    return false;
  }
  try {
    destination.resize(static_cast<std::size_t>(scaler.width()) *
                       static_cast<std::size_t>(scaler.height()));
  } catch (const std::bad_alloc&) {
    return false;
  }
  if (step && !step()) {
    return false;
  }
  for (int o = 0; o < scaler.height(); ++o) {
    scaler.Row(o, destination.data() +
                      static_cast<std::size_t>(o) * static_cast<std::size_t>(scaler.width()));
  }
  return true;
}
