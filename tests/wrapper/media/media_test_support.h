// Signals and measurements shared by the media tests and the media bench.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

namespace media_test {

inline std::vector<std::int16_t> Tone(double hz, double rate, int samples, double amplitude,
                                      double phase = 0.0) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    out[i] = static_cast<std::int16_t>(
        std::lround(amplitude * std::sin(2 * std::numbers::pi * hz * i / rate + phase)));
  }
  return out;
}

// A speech-like test signal: three harmonics with a slow envelope.
inline std::vector<std::int16_t> SpeechLike(int samples) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(samples));
  for (int i = 0; i < samples; ++i) {
    const double t = i / 8000.0;
    const double envelope = 0.6 + 0.4 * std::sin(2 * std::numbers::pi * 3 * t);
    const double v = 6000 * std::sin(2 * std::numbers::pi * 220 * t) +
                     3000 * std::sin(2 * std::numbers::pi * 440 * t + 0.5) +
                     1500 * std::sin(2 * std::numbers::pi * 1210 * t + 1.0);
    out[i] = static_cast<std::int16_t>(std::lround(envelope * v));
  }
  return out;
}

// Voiced speech-like signal: harmonics of a gliding 100-150 Hz pitch shaped by three formants,
// with a syllable-rate envelope.
inline std::vector<std::int16_t> VoicedSpeech(int samples) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(samples));
  double phase = 0.0;
  for (int n = 0; n < samples; ++n) {
    const double t = n / 8000.0;
    const double f0 = 125.0 + 25.0 * std::sin(2 * std::numbers::pi * 1.5 * t);
    phase += 2 * std::numbers::pi * f0 / 8000.0;
    double v = 0.0;
    for (int h = 1; h * f0 < 3600.0; ++h) {
      const double f = h * f0;
      const double weight = std::exp(-std::pow((f - 700.0) / 300.0, 2)) +
                            0.6 * std::exp(-std::pow((f - 1200.0) / 400.0, 2)) +
                            0.3 * std::exp(-std::pow((f - 2500.0) / 500.0, 2)) + 0.05;
      v += weight * std::sin(h * phase);
    }
    const double envelope = 0.55 + 0.45 * std::sin(2 * std::numbers::pi * 3.0 * t);
    out[static_cast<std::size_t>(n)] =
        static_cast<std::int16_t>(std::lround(3000.0 * v * envelope));
  }
  return out;
}

// Amplitude of the component at `hz` (Goertzel over the whole block).
inline double ToneAmplitude(const std::int16_t* x, int count, double hz, double rate) {
  double re = 0;
  double im = 0;
  for (int i = 0; i < count; ++i) {
    re += x[i] * std::cos(2 * std::numbers::pi * hz * i / rate);
    im -= x[i] * std::sin(2 * std::numbers::pi * hz * i / rate);
  }
  return 2.0 * std::sqrt(re * re + im * im) / count;
}

// Signal-to-noise ratio in dB of `decoded` against `reference`, best alignment within
// `maxDelay` samples.
inline double SnrDb(const std::vector<std::int16_t>& reference,
                    const std::vector<std::int16_t>& decoded, int maxDelay, int skip) {
  double best = -1e9;
  for (int d = 0; d <= maxDelay; ++d) {
    double signal = 0;
    double noise = 0;
    for (std::size_t i = static_cast<std::size_t>(skip);
         i + d < decoded.size() && i < reference.size(); ++i) {
      const double r = reference[i];
      const double e = decoded[i + d] - r;
      signal += r * r;
      noise += e * e;
    }
    best = std::max(best, 10 * std::log10(signal / std::max(noise, 1e-9)));
  }
  return best;
}

// A windowed-sinc polyphase prototype for a converter stage with `phases` phases of 20 taps:
// phase p, tap k = h[k * phases + p] * phases, so that every phase sums to about 1.
inline std::vector<float> PolyphaseTable(int phases) {
  const int length = phases * 20;
  std::vector<double> h(static_cast<std::size_t>(length));
  const double cutoff = 0.92 / (2.0 * phases); // just below the lower rate's Nyquist
  double sum = 0;
  for (int n = 0; n < length; ++n) {
    const double x = n - (length - 1) / 2.0;
    const double sinc =
        x == 0 ? 2 * cutoff : std::sin(2 * std::numbers::pi * cutoff * x) / (std::numbers::pi * x);
    const double window = 0.42 - 0.5 * std::cos(2 * std::numbers::pi * n / (length - 1)) +
                          0.08 * std::cos(4 * std::numbers::pi * n / (length - 1));
    h[n] = sinc * window;
    sum += h[n];
  }
  std::vector<float> table(static_cast<std::size_t>(length));
  for (int p = 0; p < phases; ++p) {
    for (int k = 0; k < 20; ++k) {
      table[p * 20 + k] = static_cast<float>(h[k * phases + p] / sum * phases);
    }
  }
  return table;
}

} // namespace media_test
