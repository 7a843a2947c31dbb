// Line audio for the line-modem receiver tests and benchmarks: spandsp's V.27ter, V.29 and V.17
// transmitters sending a known bit sequence, and the line impairments the receivers must cope
// with (white noise at a signal-to-noise ratio, a sampling clock off by a ratio, a carrier
// frequency offset).
#pragma once

#include <spandsp.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace line_signal {

enum class Modem { V27ter, V29, V17 };

// A pseudo-random data sequence of a fixed seed.
inline std::vector<int> data_bits(int count, uint32_t seed) {
  std::vector<int> bits(static_cast<size_t>(count));
  uint32_t x = seed;
  for (int& b : bits) {
    x = x * 1103515245u + 12345u;
    b = static_cast<int>((x >> 16) & 1);
  }
  return bits;
}

struct BitFeed {
  const std::vector<int>* bits;
  size_t next = 0;
  static int get(void* user) {
    auto* f = static_cast<BitFeed*>(user);
    if (f->next >= f->bits->size()) {
      return SIG_STATUS_END_OF_DATA;
    }
    return (*f->bits)[f->next++];
  }
};

// spandsp's transmitter output for `bits` at `rate`, with `lead` samples of silence before and
// `tail` after. Long training for V.17 unless `shortTrain`; no echo protection tone.
inline std::vector<int16_t> transmit(Modem modem, int rate, bool shortTrain,
                                     const std::vector<int>& bits, int lead = 800,
                                     int tail = 1600) {
  std::vector<int16_t> out(static_cast<size_t>(lead), 0);
  BitFeed feed{&bits};
  int16_t block[160];
  // Bounded: the longest training plus the data at the lowest rate, with room to spare.
  const int maxBlocks = 50 * 20 + static_cast<int>(bits.size()) / 40 + 100;
  v27ter_tx_state_t* v27 = nullptr;
  v29_tx_state_t* v29 = nullptr;
  v17_tx_state_t* v17 = nullptr;
  if (modem == Modem::V27ter) {
    v27 = v27ter_tx_init(nullptr, rate, 0, BitFeed::get, &feed);
  } else if (modem == Modem::V29) {
    v29 = v29_tx_init(nullptr, rate, 0, BitFeed::get, &feed);
  } else {
    v17 = v17_tx_init(nullptr, rate, 0, BitFeed::get, &feed);
    v17_tx_restart(v17, rate, 0, shortTrain ? 1 : 0);
  }
  for (int k = 0; k < maxBlocks; ++k) {
    int n = v27   ? v27ter_tx(v27, block, 160)
            : v29 ? v29_tx(v29, block, 160)
                  : v17_tx(v17, block, 160);
    out.insert(out.end(), block, block + n);
    if (n < 160) {
      break;
    }
  }
  if (v27) {
    v27ter_tx_free(v27);
  }
  if (v29) {
    v29_tx_free(v29);
  }
  if (v17) {
    v17_tx_free(v17);
  }
  out.insert(out.end(), static_cast<size_t>(tail), 0);
  return out;
}

inline double power(const std::vector<float>& x) {
  double sum = 0;
  for (float v : x) {
    sum += static_cast<double>(v) * v;
  }
  return x.empty() ? 0 : sum / static_cast<double>(x.size());
}

// The same signal as heard by a receiver whose sampling clock runs at `ratio` times the
// sender's (windowed-sinc interpolation).
inline std::vector<float> resample(const std::vector<float>& in, double ratio) {
  if (ratio == 1.0) {
    return in;
  }
  std::vector<float> out;
  const int half = 16;
  for (double t = 0; t < static_cast<double>(in.size()) - half; t += 1.0 / ratio) {
    long centre = static_cast<long>(std::floor(t));
    double sum = 0;
    for (long m = centre - half + 1; m <= centre + half; ++m) {
      if (m < 0 || m >= static_cast<long>(in.size())) {
        continue;
      }
      double d = t - static_cast<double>(m);
      double sinc = std::fabs(d) < 1e-9 ? 1.0 : std::sin(M_PI * d) / (M_PI * d);
      double window = 0.5 + 0.5 * std::cos(M_PI * d / half);
      sum += in[static_cast<size_t>(m)] * sinc * window;
    }
    out.push_back(static_cast<float>(sum));
  }
  return out;
}

// Every frequency moved up by `hz` (single sideband shift through a Hilbert filter).
inline std::vector<float> shift_frequency(const std::vector<float>& in, double hz) {
  if (hz == 0) {
    return in;
  }
  const int half = 63;
  std::vector<double> h(2 * half + 1, 0.0);
  for (int k = -half; k <= half; ++k) {
    if (k % 2 != 0) {
      double window = 0.54 + 0.46 * std::cos(M_PI * k / half);
      h[static_cast<size_t>(k + half)] = 2.0 / (M_PI * k) * window;
    }
  }
  std::vector<float> out(in.size(), 0.0f);
  for (size_t n = 0; n < in.size(); ++n) {
    double q = 0;
    for (int k = -half; k <= half; ++k) {
      long m = static_cast<long>(n) - k;
      if (m >= 0 && m < static_cast<long>(in.size())) {
        q += h[static_cast<size_t>(k + half)] * in[static_cast<size_t>(m)];
      }
    }
    double i = in[n];
    double angle = 2.0 * M_PI * hz * static_cast<double>(n) / 8000.0;
    out[n] = static_cast<float>(i * std::cos(angle) - q * std::sin(angle));
  }
  return out;
}

// White noise at `snrDb` below the signal's power while the signal is on (the silence before
// and after stays silent, so that the carrier detector sees the signal end).
inline void add_noise(std::vector<float>& x, double snrDb, uint32_t seed) {
  size_t first = 0, last = x.size();
  while (first < x.size() && x[first] == 0.0f) {
    ++first;
  }
  while (last > first && x[last - 1] == 0.0f) {
    --last;
  }
  std::vector<float> active(x.begin() + static_cast<long>(first),
                            x.begin() + static_cast<long>(last));
  double noise = power(active) / std::pow(10.0, snrDb / 10.0);
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, std::sqrt(noise));
  for (size_t i = first; i < last; ++i) {
    x[i] += static_cast<float>(gauss(rng));
  }
}

// `count` samples of white noise of the given rms level.
inline std::vector<int16_t> white_noise(int count, double rms, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<double> gauss(0.0, rms);
  std::vector<int16_t> out(static_cast<size_t>(count));
  for (int16_t& v : out) {
    v = static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, gauss(rng)))));
  }
  return out;
}

inline std::vector<int16_t> to_samples(const std::vector<float>& x) {
  std::vector<int16_t> out(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    out[i] = static_cast<int16_t>(std::lround(std::fmax(-32768.0, std::fmin(32767.0, x[i]))));
  }
  return out;
}

inline std::vector<float> to_float(const std::vector<int16_t>& x) {
  return std::vector<float>(x.begin(), x.end());
}

} // namespace line_signal
