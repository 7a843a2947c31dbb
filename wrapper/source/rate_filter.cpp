#include "rate_filter.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>

namespace VkxMedia {

namespace {

// Both mixer tables sample one kernel, sin(x)/x: A at x = 3*pi*d/8, B at half that spacing,
// so every second tap of B is the neighbouring tap of A.
std::array<float, RateFilter::kTaps> MakeMixerTable(double spacing) {
  std::array<float, RateFilter::kTaps> taps{};
  for (int i = 0; i < RateFilter::kTaps; ++i) {
    const int d = i - 24;
    const double x = spacing * d;
    double value = d == 0 ? 1.0 : std::sin(x) / x;
    if (std::fabs(value) < 1e-9) {
      value = 0.0;
    }
    taps[i] = static_cast<float>(value);
  }
  return taps;
}

float SumOf(const std::array<float, RateFilter::kTaps>& taps) {
  float sum = 0.0f;
  for (float t : taps) {
    sum += t;
  }
  return sum;
}

std::int16_t ClampTruncate(float value) {
  if (value > 32767.0f) {
    return 32767;
  }
  if (value < -32768.0f) {
    return -32768;
  }
  return static_cast<std::int16_t>(value);
}

std::atomic<const float*> gTables[DeviceRateConverter::kTableCount];
std::atomic<int> gTableCalls{0};

} // namespace

const std::array<float, RateFilter::kTaps>& RateFilter::TableA() {
  static const auto table = MakeMixerTable(3.0 * std::numbers::pi / 8.0);
  return table;
}

const std::array<float, RateFilter::kTaps>& RateFilter::TableB() {
  static const auto table = MakeMixerTable(3.0 * std::numbers::pi / 16.0);
  return table;
}

bool RateFilter::Setup(RateCode from, RateCode to) {
  factor_ = 0;
  phase_ = 0;
  position_ = 0;
  std::fill(std::begin(history_), std::end(history_), 0.0f);
  if (from == to || from == kRateOther || to == kRateOther) {
    return false;
  }
  const int distance = std::abs(static_cast<int>(from) - static_cast<int>(to));
  factor_ = distance == 1 ? 2 : 4;
  const bool tableA =
      (from == kRate16000 && to == kRate8000) || (from == kRate8000 && to == kRate16000);
  const auto& table = tableA ? TableA() : TableB();
  coefficients_ = table.data();
  gain_ = SumOf(table);
  inputRate_ = from;
  return true;
}

void RateFilter::Push(float value) {
  history_[position_] = value;
  history_[position_ + kTaps] = value;
  position_ = (position_ + 1) % kTaps;
}

float RateFilter::Output() const {
  // After a push the 49 newest values start at the next write position.
  const float* h = history_ + position_;
  float sum = 0.0f;
  for (int i = 0; i < kTaps; ++i) {
    sum += h[i] * coefficients_[i];
  }
  return sum;
}

int RateFilter::Decimate(const std::int16_t* in, int count, std::int16_t* out) {
  int produced = 0;
  for (int i = 0; i < count; ++i) {
    Push(in[i]);
    if (phase_ == 0) {
      out[produced++] = ClampTruncate(Output() / gain_);
    }
    phase_ = (phase_ + 1) % factor_;
  }
  return produced;
}

int RateFilter::Interpolate(const std::int16_t* in, int count, std::int16_t* out) {
  // The zero samples between the inputs carry no energy: scaling by the factor keeps the
  // level of the converted signal equal to that of its input.
  const float gain = gain_ / static_cast<float>(factor_);
  int produced = 0;
  for (int i = 0; i < count; ++i) {
    Push(in[i]);
    out[produced++] = ClampTruncate(Output() / gain);
    for (int k = 1; k < factor_; ++k) {
      Push(0.0f);
      out[produced++] = ClampTruncate(Output() / gain);
    }
  }
  return produced;
}

// ---------------------------------------------------------------------------------------------

PolyphaseStage::PolyphaseStage(Kind kind, const float* coefficients, int factor)
    : kind_(kind), coefficients_(coefficients), factor_(factor) {}

float PolyphaseStage::Dot(const float* taps) const {
  // Tap k weighs the sample k steps back (tap 0 the newest).
  const std::int16_t* newest = history_ + position_ + kTaps - 1;
  float sum = 0.0f;
  for (int k = 0; k < kTaps; ++k) {
    sum += taps[k] * static_cast<float>(newest[-k]);
  }
  return sum;
}

int PolyphaseStage::Process(const std::int16_t* in, int count, std::int16_t* out) {
  int produced = 0;
  for (int i = 0; i < count; ++i) {
    history_[position_] = in[i];
    history_[position_ + kTaps] = in[i];
    position_ = (position_ + 1) % kTaps;
    if (kind_ == Kind::Interpolate) {
      for (int p = 0; p < factor_; ++p) {
        out[produced++] = ClampTruncate(Dot(coefficients_ + p * kTaps));
      }
    } else {
      accumulator_ += Dot(coefficients_ + phase_ * kTaps);
      if (++phase_ == factor_) {
        out[produced++] = ClampTruncate(accumulator_ / static_cast<float>(factor_));
        accumulator_ = 0.0f;
        phase_ = 0;
      }
    }
  }
  return produced;
}

// ---------------------------------------------------------------------------------------------

bool DeviceRateConverter::StoreTable(int k, const float* taps) {
  if (k < 1 || k > kTableCount) {
    return false;
  }
  gTables[k - 1] = taps;
  return true;
}

const float* DeviceRateConverter::Table(int k) {
  return (k < 1 || k > kTableCount) ? nullptr : gTables[k - 1].load();
}

bool TakeDeviceConverterTable(const void* argument) {
  int call = gTableCalls.load();
  while (call < DeviceRateConverter::kTableCount) {
    if (gTableCalls.compare_exchange_weak(call, call + 1)) {
      DeviceRateConverter::StoreTable(call + 1, static_cast<const float*>(argument));
      return true;
    }
  }
  return false;
}

DeviceRateConverter::DeviceRateConverter(int mixerRate, int deviceRate)
    : mixerRate_(mixerRate), deviceRate_(deviceRate) {
  using Kind = PolyphaseStage::Kind;
  if (mixerRate != 8000 || (deviceRate != 44100 && deviceRate != 48000)) {
    return;
  }
  struct Step {
    Kind kind;
    int table;
  };
  std::vector<Step> up;
  std::vector<Step> down;
  if (deviceRate == 44100) {
    mode_ = 0;
    numerator_ = 80;
    denominator_ = 441;
    up = {{Kind::Interpolate, 1}, {Kind::Decimate, 2},    {Kind::Interpolate, 3},
          {Kind::Decimate, 4},    {Kind::Interpolate, 5}, {Kind::Decimate, 6}};
    down = {{Kind::Interpolate, 6}, {Kind::Decimate, 5},    {Kind::Interpolate, 4},
            {Kind::Decimate, 3},    {Kind::Interpolate, 2}, {Kind::Decimate, 1}};
  } else {
    mode_ = 1;
    numerator_ = 8;
    denominator_ = 48;
    up = {{Kind::Interpolate, 7}, {Kind::Interpolate, 8}};
    down = {{Kind::Decimate, 8}, {Kind::Decimate, 7}};
  }
  for (const Step& step : up) {
    if (!Table(step.table)) {
      return;
    }
    upChain_.emplace_back(step.kind, Table(step.table), kTablePhases[step.table - 1]);
  }
  for (const Step& step : down) {
    downChain_.emplace_back(step.kind, Table(step.table), kTablePhases[step.table - 1]);
  }
  try {
    // One second at the highest intermediate rate.
    for (auto& buffer : work_) {
      buffer.assign(88200, 0);
    }
  } catch (const std::bad_alloc&) {
    return;
  }
  ready_ = true;
}

int DeviceRateConverter::RunChain(std::vector<PolyphaseStage>& chain,
                                  std::vector<std::int16_t>* work, const std::int16_t* in,
                                  int count, std::int16_t* out) {
  const std::int16_t* source = in;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    std::int16_t* target = i + 1 == chain.size() ? out : work[i % 2].data();
    count = chain[i].Process(source, count, target);
    source = target;
  }
  return count;
}

int DeviceRateConverter::Up(const std::int16_t* in, int count, std::int16_t* out, int capacity) {
  if (!ready_ || !in || !out || count >= 8000 ||
      capacity < static_cast<long long>(count) * denominator_ / numerator_) {
    return count;
  }
  return RunChain(upChain_, work_, in, count, out);
}

int DeviceRateConverter::Down(const std::int16_t* in, int count, std::int16_t* out, int capacity) {
  const int limit = mode_ == 0 ? 44100 : 48000;
  if (!ready_ || !in || !out || count >= limit ||
      capacity < static_cast<long long>(count) * numerator_ / denominator_) {
    return count;
  }
  return RunChain(downChain_, work_ + 2, in, count, out);
}

} // namespace VkxMedia
