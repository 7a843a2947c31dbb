// Line-audio receiving speed in samples a second: our V.27ter, V.29 and V.17 receivers beside
// spandsp's on the same audio (spandsp's transmitter sending three seconds of data, noise at
// 25 dB), each counting the data bits it decoded.
#include "fax_modem.h"
#include "line_signal.h"

#include <benchmark/benchmark.h>

#include <spandsp.h>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

using line_signal::Modem;

struct Setup {
  Modem modem;
  int kind;
  int rate;
};

const Setup kSetups[] = {
    {Modem::V27ter, FAX_MODEM_V27_4800, 4800},
    {Modem::V29, FAX_MODEM_V29_9600, 9600},
    {Modem::V17, FAX_MODEM_V17_14400_LONG, 14400},
};

const std::vector<int16_t>& audio_for(int which) {
  static std::vector<int16_t> audio[3];
  if (audio[which].empty()) {
    const Setup& s = kSetups[which];
    auto signal = line_signal::to_float(
        line_signal::transmit(s.modem, s.rate, false, line_signal::data_bits(s.rate * 3, 42)));
    line_signal::add_noise(signal, 25.0, 1);
    audio[which] = line_signal::to_samples(signal);
  }
  return audio[which];
}

void count_bit(void* user, int bit) {
  if (bit >= 0) {
    ++*static_cast<long*>(user);
  }
}

void Ours(benchmark::State& state) {
  int which = static_cast<int>(state.range(0));
  const auto& audio = audio_for(which);
  long bits = 0;
  std::FILE* quiet = std::freopen("/dev/null", "w", stderr); // carrier lines
  (void)quiet;
  for (auto _ : state) {
    fax_modem modem{};
    bits = 0;
    fax_modem_rx_init(count_bit, kSetups[which].kind, &modem);
    fax_modem_set_rx_user(&modem, &bits);
    for (size_t at = 0; at < audio.size(); at += 160) {
      int n = static_cast<int>(std::min<size_t>(160, audio.size() - at));
      fax_modem_rx(n, audio.data() + at, &modem);
    }
    benchmark::DoNotOptimize(bits);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * audio.size()));
  state.counters["data_bits"] = static_cast<double>(bits);
}

void Spandsp(benchmark::State& state) {
  int which = static_cast<int>(state.range(0));
  const auto& audio = audio_for(which);
  const Setup& s = kSetups[which];
  long bits = 0;
  for (auto _ : state) {
    bits = 0;
    if (s.modem == Modem::V27ter) {
      v27ter_rx_state_t* rx = v27ter_rx_init(nullptr, s.rate, count_bit, &bits);
      for (size_t at = 0; at < audio.size(); at += 160) {
        v27ter_rx(rx, audio.data() + at,
                  static_cast<int>(std::min<size_t>(160, audio.size() - at)));
      }
      v27ter_rx_free(rx);
    } else if (s.modem == Modem::V29) {
      v29_rx_state_t* rx = v29_rx_init(nullptr, s.rate, count_bit, &bits);
      for (size_t at = 0; at < audio.size(); at += 160) {
        v29_rx(rx, audio.data() + at, static_cast<int>(std::min<size_t>(160, audio.size() - at)));
      }
      v29_rx_free(rx);
    } else {
      v17_rx_state_t* rx = v17_rx_init(nullptr, s.rate, count_bit, &bits);
      for (size_t at = 0; at < audio.size(); at += 160) {
        v17_rx(rx, audio.data() + at, static_cast<int>(std::min<size_t>(160, audio.size() - at)));
      }
      v17_rx_free(rx);
    }
    benchmark::DoNotOptimize(bits);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * audio.size()));
  state.counters["data_bits"] = static_cast<double>(bits);
}

// 0: V.27ter 4800 bit/s, 1: V.29 9600 bit/s, 2: V.17 14,400 bit/s.
BENCHMARK(Ours)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(Spandsp)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
