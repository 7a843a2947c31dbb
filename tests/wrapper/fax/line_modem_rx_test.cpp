// Our V.27ter, V.29 and V.17 line-audio receivers, driven through the modem interface, decode
// what spandsp's transmitters send: clean, with white noise, with the receiver's sampling clock
// off by 1/8000 and with the carrier a few hertz off. Training that cannot succeed (noise alone,
// a signal of another rate) is reported as a failure.
#include "fax_modem.h"
#include "line_signal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using line_signal::Modem;

struct Received {
  std::vector<int> bits;
  int ends = 0; // -1 bits (end of signal) seen
  static void sink(void* user, int bit) {
    auto* r = static_cast<Received*>(user);
    if (bit < 0) {
      ++r->ends;
    } else if (r->ends == 0) {
      r->bits.push_back(bit);
    }
  }
};

struct RxOutcome {
  Received got;
  int lastResult = 0;
  bool failed = false; // some run answered -2
  bool ended = false;  // some run answered -1
  bool parked = false;
};

// Feeds the audio in blocks of 160 samples through fax_modem_rx.
RxOutcome receive(fax_modem& modem, int kind, const std::vector<int16_t>& audio, bool init = true) {
  RxOutcome out;
  if (init) {
    fax_modem_rx_init(Received::sink, kind, &modem);
  }
  fax_modem_set_rx_user(&modem, &out.got);
  for (size_t at = 0; at < audio.size(); at += 160) {
    int n = static_cast<int>(std::min<size_t>(160, audio.size() - at));
    int r = fax_modem_rx(n, audio.data() + at, &modem);
    out.lastResult = r;
    out.failed |= r == -2;
    out.ended |= r == -1;
  }
  out.parked = fax_modem_rx_parked(&modem) != 0;
  return out;
}

// Bit errors between what was sent and what came out, position by position; bits missing at
// the end count as errors.
int bit_errors(const std::vector<int>& sent, const std::vector<int>& got) {
  int errors = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    errors += i >= got.size() || got[i] != sent[i];
  }
  return errors;
}

struct Case {
  const char* name;
  Modem modem;
  int kind;
  int rate;
  double snrDb;    // 0: no noise
  double clock;    // receiver clock / sender clock
  double offsetHz; // carrier offset
  int maxErrors;   // of the data bits
};

std::vector<int16_t> impaired(const Case& c, const std::vector<int>& bits) {
  bool shortTrain = false;
  auto audio = line_signal::to_float(line_signal::transmit(c.modem, c.rate, shortTrain, bits));
  audio = line_signal::resample(audio, c.clock);
  audio = line_signal::shift_frequency(audio, c.offsetHz);
  if (c.snrDb > 0) {
    line_signal::add_noise(audio, c.snrDb, 7);
  }
  return line_signal::to_samples(audio);
}

class LineReceiver : public ::testing::TestWithParam<Case> {};

TEST_P(LineReceiver, DecodesSpandspTransmitter) {
  const Case& c = GetParam();
  auto bits = line_signal::data_bits(c.rate * 2, 1234); // two seconds of data
  auto audio = impaired(c, bits);
  fax_modem modem{};
  RxOutcome out = receive(modem, c.kind, audio);
  EXPECT_FALSE(out.failed) << "training reported as failed";
  ASSERT_GE(out.got.bits.size(), bits.size()) << "training did not succeed or data was lost";
  EXPECT_LE(bit_errors(bits, out.got.bits), c.maxErrors);
  // The carrier loss after the data ends the reception.
  EXPECT_TRUE(out.ended);
  EXPECT_EQ(out.got.ends, 1);
  EXPECT_TRUE(out.parked);
}

const Case kCases[] = {
    {"V27ter2400", Modem::V27ter, FAX_MODEM_V27_2400, 2400, 0, 1.0, 0, 0},
    {"V27ter4800", Modem::V27ter, FAX_MODEM_V27_4800, 4800, 0, 1.0, 0, 0},
    {"V27ter2400Noise", Modem::V27ter, FAX_MODEM_V27_2400, 2400, 12, 1.0, 0, 5},
    {"V27ter4800Noise", Modem::V27ter, FAX_MODEM_V27_4800, 4800, 16, 1.0, 0, 10},
    {"V27ter4800Clock", Modem::V27ter, FAX_MODEM_V27_4800, 4800, 0, 8001.0 / 8000.0, 0, 0},
    {"V27ter4800Offset", Modem::V27ter, FAX_MODEM_V27_4800, 4800, 0, 1.0, 5.0, 0},
    {"V29_9600", Modem::V29, FAX_MODEM_V29_9600, 9600, 0, 1.0, 0, 0},
    {"V29_7200", Modem::V29, FAX_MODEM_V29_7200, 7200, 0, 1.0, 0, 0},
    {"V29_4800", Modem::V29, FAX_MODEM_V29_4800, 4800, 0, 1.0, 0, 0},
    {"V17_14400", Modem::V17, FAX_MODEM_V17_14400_LONG, 14400, 0, 1.0, 0, 0},
    {"V17_12000", Modem::V17, FAX_MODEM_V17_12000_LONG, 12000, 0, 1.0, 0, 0},
    {"V17_9600", Modem::V17, FAX_MODEM_V17_9600_LONG, 9600, 0, 1.0, 0, 0},
    {"V17_7200", Modem::V17, FAX_MODEM_V17_7200_LONG, 7200, 0, 1.0, 0, 0},
    {"V27ter2400All", Modem::V27ter, FAX_MODEM_V27_2400, 2400, 14, 7999.0 / 8000.0, -4.0, 5},
};

INSTANTIATE_TEST_SUITE_P(Cases, LineReceiver, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
