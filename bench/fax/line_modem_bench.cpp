// Line samples generated per second by the high-speed fax transmitters: ours beside spandsp's
// transmitter of the same modem and rate, in the same run, on the same pseudo-random data. Each
// iteration makes one second of line audio (8000 samples), training included once per run.
#include "fax_modem.h"

#include <benchmark/benchmark.h>

#include <spandsp.h>

#include <cstdint>
#include <vector>

namespace {

struct Modem {
  int kind;
  int family; // 0 V.27ter, 1 V.29, 2 V.17
  int rate;
};

constexpr Modem kModems[] = {
    {FAX_MODEM_V27_4800, 0, 4800},
    {FAX_MODEM_V29_9600, 1, 9600},
    {FAX_MODEM_V17_14400_LONG, 2, 14400},
};

// Endless pseudo-random data.
struct Bits {
  uint32_t x = 1;
  static int get(void* user) {
    auto* b = static_cast<Bits*>(user);
    b->x = b->x * 1103515245u + 12345u;
    return static_cast<int>((b->x >> 16) & 1u);
  }
};

void Ours(benchmark::State& state) {
  const Modem& m = kModems[state.range(0)];
  Bits bits;
  std::vector<int16_t> audio(8000);
  fax_modem modem{};
  fax_modem_set_tx_audio(&modem, audio.data());
  fax_modem_tx_init(Bits::get, 0, &modem, m.kind);
  fax_modem_set_tx_user(&modem, &bits);
  for (auto _ : state) {
    benchmark::DoNotOptimize(fax_modem_tx(&modem, 8000));
    benchmark::DoNotOptimize(audio.data());
  }
  state.SetItemsProcessed(state.iterations() * 8000);
  state.SetLabel("samples");
}

void Spandsp(benchmark::State& state) {
  const Modem& m = kModems[state.range(0)];
  Bits bits;
  std::vector<int16_t> audio(8000);
  v27ter_tx_state_t* v27 = nullptr;
  v29_tx_state_t* v29 = nullptr;
  v17_tx_state_t* v17 = nullptr;
  switch (m.family) {
  case 0:
    v27 = v27ter_tx_init(nullptr, m.rate, 0, Bits::get, &bits);
    break;
  case 1:
    v29 = v29_tx_init(nullptr, m.rate, 0, Bits::get, &bits);
    break;
  default:
    v17 = v17_tx_init(nullptr, m.rate, 0, Bits::get, &bits);
    break;
  }
  for (auto _ : state) {
    if (v27) {
      benchmark::DoNotOptimize(v27ter_tx(v27, audio.data(), 8000));
    } else if (v29) {
      benchmark::DoNotOptimize(v29_tx(v29, audio.data(), 8000));
    } else {
      benchmark::DoNotOptimize(v17_tx(v17, audio.data(), 8000));
    }
    benchmark::DoNotOptimize(audio.data());
  }
  state.SetItemsProcessed(state.iterations() * 8000);
  state.SetLabel("samples");
  if (v27) {
    v27ter_tx_free(v27);
  }
  if (v29) {
    v29_tx_free(v29);
  }
  if (v17) {
    v17_tx_free(v17);
  }
}

// Arguments: 0 V.27ter 4800, 1 V.29 9600, 2 V.17 14,400.
BENCHMARK(Ours)->DenseRange(0, 2);
BENCHMARK(Spandsp)->DenseRange(0, 2);

} // namespace

BENCHMARK_MAIN();
