#include "lanczos_resampler.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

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

} // namespace

std::uint8_t LanczosResampler::Clamp(const Taps& t, float sum) {
  if (t.normalise) {
    sum /= t.total;
  }
  return sum < 1.0f ? 0 : (sum > 254.0f ? 255 : static_cast<std::uint8_t>(sum));
}

LanczosResampler::LanczosResampler(int sourceSize, int destinationSize) {
  const float scale = static_cast<float>(destinationSize) / static_cast<float>(sourceSize);
  const float f = std::min(scale, 1.0f);
  const float window = 3.0f / f;
  taps_.resize(static_cast<std::size_t>(destinationSize));
  for (int o = 0; o < destinationSize; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) / scale;
    const int first = static_cast<int>(std::max(0.0f, centre - window + 0.5f));
    const int last =
        static_cast<int>(std::min(static_cast<float>(sourceSize), centre + window + 0.5f));
    Taps& t = taps_[static_cast<std::size_t>(o)];
    t.first = first;
    t.total = 0.0f;
    for (int k = 0; k < last - first; ++k) {
      const float w = Lanczos3(f * (static_cast<float>(first + k) - centre + 0.5f));
      t.weights.push_back(w);
      t.total += w;
    }
    t.normalise = std::fabs(t.total) >= FLT_EPSILON && std::fabs(t.total - 1.0f) >= FLT_EPSILON;
  }
}

int LanczosResampler::SourceNeeded(int count) const {
  int needed = 0;
  const std::size_t n = std::min(taps_.size(), static_cast<std::size_t>(std::max(count, 0)));
  for (std::size_t o = 0; o < n; ++o) {
    needed = std::max(needed, taps_[o].first + static_cast<int>(taps_[o].weights.size()));
  }
  return needed;
}

void LanczosResampler::ResampleRow(const std::uint8_t* input, std::uint8_t* output, int inStride,
                                   int outStride, int count) const {
  const std::size_t n =
      count < 0 ? taps_.size() : std::min(taps_.size(), static_cast<std::size_t>(count));
  for (std::size_t o = 0; o < n; ++o) {
    const Taps& t = taps_[o];
    float sum = 0.0f;
    for (std::size_t k = 0; k < t.weights.size(); ++k) {
      sum +=
          t.weights[k] *
          static_cast<float>(
              input[(static_cast<std::size_t>(t.first) + k) * static_cast<std::size_t>(inStride)]);
    }
    output[o * static_cast<std::size_t>(outStride)] = Clamp(t, sum);
  }
}

void LanczosResampler::ResampleRows(const std::uint8_t* input, int width, std::uint8_t* output,
                                    int count) const {
  const std::size_t n = std::min(taps_.size(), static_cast<std::size_t>(std::max(count, 0)));
  const auto w = static_cast<std::size_t>(width);
  // Enlarging (and mild reducing) draws on at most kShort source rows: their sum is written out
  // term by term, in the order of the general loop (the added terms weigh 0 and change nothing).
  constexpr std::size_t kShort = 8;
  std::vector<float> sum(w);
  for (std::size_t o = 0; o < n; ++o) {
    const Taps& t = taps_[o];
    std::uint8_t* out = output + o * w;
    if (t.weights.size() <= kShort) {
      float weight[kShort] = {};
      const std::uint8_t* row[kShort];
      for (std::size_t k = 0; k < kShort; ++k) {
        const bool used = k < t.weights.size();
        weight[k] = used ? t.weights[k] : 0.0f;
        row[k] = used ? input + (static_cast<std::size_t>(t.first) + k) * w : input;
      }
      for (std::size_t x = 0; x < w; ++x) {
        float v = 0.0f;
        v += weight[0] * static_cast<float>(row[0][x]);
        v += weight[1] * static_cast<float>(row[1][x]);
        v += weight[2] * static_cast<float>(row[2][x]);
        v += weight[3] * static_cast<float>(row[3][x]);
        v += weight[4] * static_cast<float>(row[4][x]);
        v += weight[5] * static_cast<float>(row[5][x]);
        v += weight[6] * static_cast<float>(row[6][x]);
        v += weight[7] * static_cast<float>(row[7][x]);
        out[x] = Clamp(t, v);
      }
      continue;
    }
    std::fill(sum.begin(), sum.end(), 0.0f);
    for (std::size_t k = 0; k < t.weights.size(); ++k) {
      const std::uint8_t* row = input + (static_cast<std::size_t>(t.first) + k) * w;
      const float weight = t.weights[k];
      for (std::size_t x = 0; x < w; ++x) {
        sum[x] += weight * static_cast<float>(row[x]);
      }
    }
    for (std::size_t x = 0; x < w; ++x) {
      out[x] = Clamp(t, sum[x]);
    }
  }
}

bool ScaleImage(const std::uint8_t* source, int sourceHeight, int sourceWidth,
                std::vector<std::uint8_t>& destination, int destinationWidth, int destinationHeight,
                const std::function<bool()>& step, int keepWidth, int keepHeight) {
  if (sourceWidth <= 0 || sourceHeight <= 0 || destinationWidth <= 0 || destinationHeight <= 0) {
    return false;
  }
  const int width = keepWidth > 0 ? std::min(keepWidth, destinationWidth) : destinationWidth;
  const int height = keepHeight > 0 ? std::min(keepHeight, destinationHeight) : destinationHeight;
  // Both resamplers keep the whole scaling's geometry; only the kept part is computed, and only
  // the source rows it draws on pass through the first pass.
  const LanczosResampler horizontal(sourceWidth, destinationWidth);
  const LanczosResampler vertical(sourceHeight, destinationHeight);
  const int rows = std::max(1, std::min(sourceHeight, vertical.SourceNeeded(height)));
  std::vector<std::uint8_t> temporary;
  try {
    temporary.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(rows));
    destination.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height), 255);
  } catch (const std::bad_alloc&) {
    return false;
  }
  for (int r = 0; r < rows; ++r) {
    horizontal.ResampleRow(
        source + static_cast<std::size_t>(r) * static_cast<std::size_t>(sourceWidth),
        temporary.data() + static_cast<std::size_t>(r) * static_cast<std::size_t>(width), 1, 1,
        width);
  }
  if (step && !step()) {
    return false;
  }
  vertical.ResampleRows(temporary.data(), width, destination.data(), height);
  return true;
}
