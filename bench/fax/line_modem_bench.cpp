// The high-speed fax transmitters: ours beside spandsp's transmitter of the same modem and rate,
// in interleaved rounds, on the same pseudo-random data. A round makes one second of line audio
// (8000 samples) on each side from transmitters set up once (the training is over after the
// first rounds, so the rounds time data symbols). A transmitter that stops early fails the run.
// Counting samples does not show that ours made the right signal (silence has as many): so each
// run also plays a burst of ours into spandsp's receiver of the modem, which must train and hand
// on exactly the bits ours was given (`rx_bits` checked, `rx_errors` 0).
#include "bench_main.h"
#include "fax_modem.h"
#include "interleave.h"

#include <spandsp.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Modem {
  const char* name;
  int kind;
  int family; // 0 V.27ter, 1 V.29, 2 V.17
  int rate;
};

constexpr Modem kModems[] = {
    {"V.27ter 4800 bit/s", FAX_MODEM_V27_4800, 0, 4800},
    {"V.29 9600 bit/s", FAX_MODEM_V29_9600, 1, 9600},
    {"V.17 14,400 bit/s", FAX_MODEM_V17_14400_LONG, 2, 14400},
};

// Endless pseudo-random data, the same sequence for both sides.
struct Bits {
  uint32_t x = 1;
  static int get(void* user) {
    auto* b = static_cast<Bits*>(user);
    b->x = b->x * 1103515245u + 12345u;
    return static_cast<int>((b->x >> 16) & 1u);
  }
};

// A fixed number of pseudo-random bits, then the end of the data.
struct Burst {
  std::vector<int> bits;
  std::size_t next = 0;
  explicit Burst(int count) {
    Bits source;
    for (int i = 0; i < count; ++i) {
      bits.push_back(Bits::get(&source));
    }
  }
  static int get(void* user) {
    auto* b = static_cast<Burst*>(user);
    return b->next < b->bits.size() ? b->bits[b->next++] : -1;
  }
};

// What spandsp's receiver handed on: data bits, and whether it trained.
struct Received {
  std::vector<int> bits;
  bool trained = false;
  static void put(void* user, int bit) {
    auto* r = static_cast<Received*>(user);
    if (bit >= 0) {
      r->bits.push_back(bit & 1);
    } else if (bit == SIG_STATUS_TRAINING_SUCCEEDED) {
      r->trained = true;
    }
  }
};

// Two seconds of data through our transmitter of `m`, decoded by spandsp's receiver: the bit
// errors against what ours was given, -1 when the receiver did not train or handed on fewer bits.
int SpandspDecodesOurs(const Modem& m, long* checked) {
  Burst data(2 * m.rate);
  fax_modem modem{};
  std::vector<int16_t> block(160);
  fax_modem_set_tx_audio(&modem, block.data());
  fax_modem_tx_init(Burst::get, 0, &modem, m.kind);
  fax_modem_set_tx_user(&modem, &data);
  std::vector<int16_t> line;
  for (int i = 0; i < 1000; ++i) { // bounded: 20 s of audio at most
    const int n = fax_modem_tx(&modem, 160);
    line.insert(line.end(), block.begin(), block.begin() + std::max(n, 0));
    if (n < 160) {
      break;
    }
  }
  line.resize(line.size() + 4000, 0); // the carrier goes
  Received got;
  auto play = [&](auto rx, auto* state) {
    for (std::size_t at = 0; at < line.size(); at += 160) {
      rx(state, line.data() + at, static_cast<int>(std::min<std::size_t>(160, line.size() - at)));
    }
  };
  switch (m.family) {
  case 0: {
    v27ter_rx_state_t* rx = v27ter_rx_init(nullptr, m.rate, Received::put, &got);
    v27ter_rx_set_modem_status_handler(rx, Received::put, &got);
    play(v27ter_rx, rx);
    v27ter_rx_free(rx);
    break;
  }
  case 1: {
    v29_rx_state_t* rx = v29_rx_init(nullptr, m.rate, Received::put, &got);
    v29_rx_set_modem_status_handler(rx, Received::put, &got);
    play(v29_rx, rx);
    v29_rx_free(rx);
    break;
  }
  default: {
    v17_rx_state_t* rx = v17_rx_init(nullptr, m.rate, Received::put, &got);
    v17_rx_set_modem_status_handler(rx, Received::put, &got);
    play(v17_rx, rx);
    v17_rx_free(rx);
    break;
  }
  }
  *checked = static_cast<long>(std::min(got.bits.size(), data.bits.size()));
  if (!got.trained || got.bits.size() < data.bits.size()) {
    return -1;
  }
  int errors = 0;
  for (std::size_t i = 0; i < data.bits.size(); ++i) {
    errors += data.bits[i] != got.bits[i];
  }
  return errors;
}

void Transmit(benchmark::State& state) {
  const Modem& m = kModems[state.range(0)];
  Bits oursBits;
  Bits theirBits;
  std::vector<int16_t> oursAudio(8000);
  std::vector<int16_t> theirAudio(8000);
  fax_modem modem{};
  fax_modem_set_tx_audio(&modem, oursAudio.data());
  fax_modem_tx_init(Bits::get, 0, &modem, m.kind);
  fax_modem_set_tx_user(&modem, &oursBits);
  v27ter_tx_state_t* v27 = nullptr;
  v29_tx_state_t* v29 = nullptr;
  v17_tx_state_t* v17 = nullptr;
  switch (m.family) {
  case 0:
    v27 = v27ter_tx_init(nullptr, m.rate, 0, Bits::get, &theirBits);
    break;
  case 1:
    v29 = v29_tx_init(nullptr, m.rate, 0, Bits::get, &theirBits);
    break;
  default:
    v17 = v17_tx_init(nullptr, m.rate, 0, Bits::get, &theirBits);
    break;
  }
  bool complete = true;
  vkxbench::InterleavePair(
      state, std::string("spandsp, ") + m.name, 1,
      [&] {
        complete = complete && fax_modem_tx(&modem, 8000) == 8000;
        benchmark::DoNotOptimize(oursAudio.data());
      },
      [&] {
        const int n = v27   ? v27ter_tx(v27, theirAudio.data(), 8000)
                      : v29 ? v29_tx(v29, theirAudio.data(), 8000)
                            : v17_tx(v17, theirAudio.data(), 8000);
        complete = complete && n == 8000;
        benchmark::DoNotOptimize(theirAudio.data());
      });
  long checked = 0;
  const int errors = SpandspDecodesOurs(m, &checked);
  state.counters["rx_bits"] = static_cast<double>(checked);
  state.counters["rx_errors"] = errors;
  state.counters["ok"] = complete && errors == 0;
  state.SetItemsProcessed(state.iterations() * 8000);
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
BENCHMARK(Transmit)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
  std::printf("High-speed fax transmitters, ours beside spandsp's: the CPU time to make one "
              "second of line audio, median per round; ours cross-checked by spandsp's receiver "
              "(rx_bits decoded, rx_errors must be 0; -1: it did not train)\n");
  return vkxbench::RunBenchmarks(argc, argv);
}
