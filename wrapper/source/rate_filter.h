// Integer-ratio FIR rate conversion of 16-bit audio: the mixer filters (by 2 or 4 between
// 8000, 16000 and 32000 Hz) and the device converter between the mixer's 8000 Hz and a device
// at 44100 or 48000 Hz, a chain of 20-tap-per-phase polyphase stages whose coefficient tables
// the main program hands over at start-up.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace VkxMedia {

// Rate codes of the mixer filters.
enum RateCode : std::int32_t { kRate32000 = 0, kRate16000 = 1, kRate8000 = 2, kRateOther = 3 };

class RateFilter {
public:
  static constexpr int kTaps = 49;

  // The two mixer tables: A (by 2 between 8 and 16 kHz), B (by 2 between 16 and 32 kHz and
  // by 4 between 8 and 32 kHz).
  static const std::array<float, kTaps>& TableA();
  static const std::array<float, kTaps>& TableB();

  // Sets the filter up for a conversion between two rate codes; false when the pair needs no
  // filter (the caller copies).
  bool Setup(RateCode from, RateCode to);
  int factor() const { return factor_; }
  // Decimation by the factor: returns the outputs produced (phase carries across calls).
  int Decimate(const std::int16_t* in, int count, std::int16_t* out);
  // Interpolation by the factor: `factor` outputs per input.
  int Interpolate(const std::int16_t* in, int count, std::int16_t* out);

private:
  void Push(float value);
  float Output() const;

  float history_[2 * kTaps] = {};
  std::int32_t position_ = 0;
  const float* coefficients_ = nullptr;
  float gain_ = 1.0f;
  std::int32_t factor_ = 0;
  std::int32_t phase_ = 0;
  std::int32_t inputRate_ = kRateOther;
};

class PolyphaseStage {
public:
  static constexpr int kTaps = 20;
  enum class Kind { Interpolate, Decimate };

  PolyphaseStage(Kind kind, const float* coefficients, int factor);
  // Runs the stage over `count` samples; returns the number written to `out`.
  int Process(const std::int16_t* in, int count, std::int16_t* out);
  int factor() const { return factor_; }
  Kind kind() const { return kind_; }

private:
  float Dot(const float* taps) const;

  Kind kind_;
  const float* coefficients_;
  int factor_;
  int phase_ = 0;
  float accumulator_ = 0.0f;
  std::int16_t history_[2 * kTaps] = {};
  int position_ = 0;
};

class DeviceRateConverter {
public:
  static constexpr int kTableCount = 8;
  // The phases of each table's prototype (table k has kTablePhases[k-1] x 20 taps).
  static constexpr int kTablePhases[kTableCount] = {9, 8, 7, 5, 7, 2, 2, 3};

  // Stores coefficient table k (1 to 8); the caller keeps the table alive. False for another
  // index.
  static bool StoreTable(int k, const float* taps);
  static const float* Table(int k);

  DeviceRateConverter(int mixerRate, int deviceRate);
  bool ready() const { return ready_; }
  // 0: 44100 Hz, 1: 48000 Hz, 255: no conversion.
  int mode() const { return mode_; }
  // m = n x numerator / denominator converts device frames to mixer samples.
  int numerator() const { return numerator_; }
  int denominator() const { return denominator_; }

  // Mixer samples to device samples; returns the output count, or the input count unchanged
  // when the request is refused.
  int Up(const std::int16_t* in, int count, std::int16_t* out, int capacity);
  // Device samples to mixer samples, likewise.
  int Down(const std::int16_t* in, int count, std::int16_t* out, int capacity);

private:
  int RunChain(std::vector<PolyphaseStage>& chain, std::vector<std::int16_t>* work,
               const std::int16_t* in, int count, std::int16_t* out);

  int mixerRate_;
  int deviceRate_;
  int numerator_ = 1;
  int denominator_ = 1;
  int mode_ = 255;
  bool ready_ = false;
  std::vector<PolyphaseStage> upChain_;
  std::vector<PolyphaseStage> downChain_;
  // Two work buffers per direction: with separate input and output streams the two
  // directions run on different threads at the same time.
  std::vector<std::int16_t> work_[4];
};

// The first eight calls of the STUN-server creation entry after load hand over the converter
// tables: the k-th call stores its argument as table k and answers true; later calls false.
bool TakeDeviceConverterTable(const void* argument);

} // namespace VkxMedia
