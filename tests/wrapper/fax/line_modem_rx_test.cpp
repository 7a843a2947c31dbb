// Our V.27ter, V.29 and V.17 line-audio receivers, driven through the modem interface, decode
// what spandsp's transmitters send: clean, with white noise, with the receiver's sampling clock
// off by 1/8000 and with the carrier a few hertz off. Training that cannot succeed (noise alone,
// a signal of another modem or rate) is reported as a failure, and a lost carrier as the end of
// the signal.
#include "fax_modem.h"
#include "line_signal.h"
#include "v27ter_rx.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <string>
#include <utility>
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
    } else {
      r->bits.push_back(bit);
    }
  }
};

struct RxOutcome {
  Received got;
  bool failed = false; // some run answered -2
  bool ended = false;  // some run answered -1
  bool parked = false;
};

// Sets the modem up for `kind` and feeds the audio in blocks of 160 samples through fax_modem_rx.
RxOutcome receive(fax_modem& modem, int kind, const std::vector<int16_t>& audio) {
  RxOutcome out;
  fax_modem_rx_init(Received::sink, kind, &modem);
  fax_modem_set_rx_user(&modem, &out.got);
  for (size_t at = 0; at < audio.size(); at += 160) {
    int n = static_cast<int>(std::min<size_t>(160, audio.size() - at));
    int r = fax_modem_rx(n, audio.data() + at, &modem);
    EXPECT_TRUE(r == n || r == -1 || r == -2) << "run answered " << r;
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

struct Family {
  const char* name;
  Modem modem;
  int kind; // the long-training kind for V.17
  int rate;
  double snrDb; // noise run: signal-to-noise ratio, and the bit errors it may leave
  int maxNoiseErrors;
};

// Noise levels: two to four dB above the lowest level at which our receiver still decodes two
// seconds of data without an error here (spandsp's own receivers need about the same or more),
// so the bound holds with margin while the runs carry real noise.
const Family kFamilies[] = {
    {"V27ter2400", Modem::V27ter, FAX_MODEM_V27_2400, 2400, 12, 5},
    {"V27ter4800", Modem::V27ter, FAX_MODEM_V27_4800, 4800, 17, 5},
    {"V29_4800", Modem::V29, FAX_MODEM_V29_4800, 4800, 14, 5},
    {"V29_7200", Modem::V29, FAX_MODEM_V29_7200, 7200, 18, 5},
    {"V29_9600", Modem::V29, FAX_MODEM_V29_9600, 9600, 22, 5},
    {"V17_7200", Modem::V17, FAX_MODEM_V17_7200_LONG, 7200, 15, 5},
    {"V17_9600", Modem::V17, FAX_MODEM_V17_9600_LONG, 9600, 18, 5},
    {"V17_12000", Modem::V17, FAX_MODEM_V17_12000_LONG, 12000, 21, 5},
    {"V17_14400", Modem::V17, FAX_MODEM_V17_14400_LONG, 14400, 24, 5},
};

enum class Line { Clean, Noise, Clock, Offset, All };
const char* line_name(Line l) {
  switch (l) {
  case Line::Clean:
    return "Clean";
  case Line::Noise:
    return "Noise";
  case Line::Clock:
    return "Clock8001";
  case Line::Offset:
    return "Offset5Hz";
  case Line::All:
    return "NoiseClockOffset";
  }
  return "";
}

struct Case {
  Family family;
  bool shortTrain; // V.17 only: a short training after a long one
  Line line;
};

std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (const Family& f : kFamilies) {
    for (int shortTrain = 0; shortTrain < (f.modem == Modem::V17 ? 2 : 1); ++shortTrain) {
      for (Line l : {Line::Clean, Line::Noise, Line::Clock, Line::Offset, Line::All}) {
        cases.push_back({f, shortTrain == 1, l});
      }
    }
  }
  return cases;
}

std::vector<int16_t> impaired(const Case& c, const std::vector<int>& bits) {
  auto audio = line_signal::to_float(
      line_signal::transmit(c.family.modem, c.family.rate, c.shortTrain, bits));
  if (c.line == Line::Clock || c.line == Line::All) {
    audio = line_signal::resample(audio, c.line == Line::All ? 7999.0 / 8000.0 : 8001.0 / 8000.0);
  }
  if (c.line == Line::Offset || c.line == Line::All) {
    audio = line_signal::shift_frequency(audio, c.line == Line::All ? -4.0 : 5.0);
  }
  if (c.line == Line::Noise || c.line == Line::All) {
    line_signal::add_noise(audio, c.family.snrDb + (c.line == Line::All ? 2.0 : 0.0), 7);
  }
  return line_signal::to_samples(audio);
}

class LineReceiver : public ::testing::TestWithParam<Case> {};

TEST_P(LineReceiver, DecodesSpandspTransmitter) {
  const Case& c = GetParam();
  fax_modem modem{};
  if (c.shortTrain) {
    // The equaliser learns on a long training first, as in a fax call's first page.
    auto first = line_signal::data_bits(c.family.rate / 2, 99);
    RxOutcome warm = receive(modem, c.family.kind,
                             line_signal::transmit(c.family.modem, c.family.rate, false, first));
    ASSERT_FALSE(warm.failed);
    ASSERT_EQ(bit_errors(first, warm.got.bits), 0);
  }
  auto bits = line_signal::data_bits(c.family.rate * 2, 1234); // two seconds of data
  auto audio = impaired(c, bits);
  RxOutcome out = receive(modem, c.family.kind + (c.shortTrain ? 1 : 0), audio);
  EXPECT_FALSE(out.failed) << "training reported as failed";
  ASSERT_GE(out.got.bits.size(), bits.size()) << "training did not succeed or data was lost";
  int errors = bit_errors(bits, out.got.bits);
  RecordProperty("bit_errors", errors);
  bool noisy = c.line == Line::Noise || c.line == Line::All;
  EXPECT_LE(errors, noisy ? c.family.maxNoiseErrors : 0) << "of " << bits.size() << " bits";
  // The transmitter's closing ones follow the data (bits decoded while the signal fades out
  // after them are whatever the fading signal gives).
  for (size_t i = bits.size(); i < out.got.bits.size() && i < bits.size() + 16; ++i) {
    EXPECT_EQ(out.got.bits[i], 1) << "bit " << i << " after the data";
  }
  // The carrier loss after the data ends the reception, once.
  EXPECT_TRUE(out.ended);
  EXPECT_EQ(out.got.ends, 1);
  EXPECT_TRUE(out.parked);
}

INSTANTIATE_TEST_SUITE_P(Cases, LineReceiver, ::testing::ValuesIn(all_cases()),
                         [](const auto& info) {
                           return std::string(info.param.family.name) +
                                  (info.param.shortTrain ? "Short" : "") +
                                  line_name(info.param.line);
                         });

// Training that cannot succeed ends as a failure: no data bits, -2 from then on, parked.
struct FailureCase {
  const char* name;
  int kind;    // what the receiver is set up for
  Modem modem; // what is sent (ignored for noise)
  int rate;    // 0: white noise alone
};

const FailureCase kFailures[] = {
    {"NoiseIntoV27ter4800", FAX_MODEM_V27_4800, Modem::V27ter, 0},
    {"NoiseIntoV29_9600", FAX_MODEM_V29_9600, Modem::V29, 0},
    {"NoiseIntoV17_14400", FAX_MODEM_V17_14400_LONG, Modem::V17, 0},
    {"V27ter4800IntoV27ter2400", FAX_MODEM_V27_2400, Modem::V27ter, 4800},
    {"V27ter2400IntoV27ter4800", FAX_MODEM_V27_4800, Modem::V27ter, 2400},
    {"V29_9600IntoV29_7200", FAX_MODEM_V29_7200, Modem::V29, 9600},
    {"V29_4800IntoV29_9600", FAX_MODEM_V29_9600, Modem::V29, 4800},
    {"V17_14400IntoV29_9600", FAX_MODEM_V29_9600, Modem::V17, 14400},
    {"V29_9600IntoV17_9600", FAX_MODEM_V17_9600_LONG, Modem::V29, 9600},
};

class LineReceiverFailure : public ::testing::TestWithParam<FailureCase> {};

TEST_P(LineReceiverFailure, IsReportedAsFailure) {
  const FailureCase& c = GetParam();
  std::vector<int16_t> audio;
  if (c.rate == 0) {
    audio = line_signal::white_noise(3 * 8000, 2000.0, 3); // well above carrier detection
  } else {
    audio = line_signal::transmit(c.modem, c.rate, false, line_signal::data_bits(c.rate, 5));
  }
  fax_modem modem{};
  RxOutcome out = receive(modem, c.kind, audio);
  EXPECT_TRUE(out.failed);
  EXPECT_TRUE(out.got.bits.empty()) << out.got.bits.size() << " bits delivered";
  EXPECT_TRUE(out.parked);
  // Stays failed until set up again.
  EXPECT_EQ(fax_modem_rx(160, audio.data(), &modem), -2);
}

INSTANTIATE_TEST_SUITE_P(Cases, LineReceiverFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

// A carrier lost during the training only restarts the receiver; one lost during the data ends
// the reception with the bits received so far intact.
struct CarrierCase {
  const char* name;
  Modem modem;
  int kind;
  int rate;
};

const CarrierCase kCarrierCases[] = {
    {"V27ter4800", Modem::V27ter, FAX_MODEM_V27_4800, 4800},
    {"V29_9600", Modem::V29, FAX_MODEM_V29_9600, 9600},
    {"V17_14400", Modem::V17, FAX_MODEM_V17_14400_LONG, 14400},
};

class LineReceiverCarrier : public ::testing::TestWithParam<CarrierCase> {};

TEST_P(LineReceiverCarrier, LostInTrainingRestarts) {
  const CarrierCase& c = GetParam();
  auto bits = line_signal::data_bits(c.rate, 77);
  auto full = line_signal::transmit(c.modem, c.rate, false, bits);
  // 125 ms of a first attempt, cut off in its training, then the whole signal.
  std::vector<int16_t> audio(full.begin(), full.begin() + 800 + 1000);
  audio.insert(audio.end(), 1600, 0);
  audio.insert(audio.end(), full.begin(), full.end());
  fax_modem modem{};
  RxOutcome out = receive(modem, c.kind, audio);
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(bit_errors(bits, out.got.bits), 0);
  EXPECT_EQ(out.got.ends, 1);
}

TEST_P(LineReceiverCarrier, LostInDataEndsReception) {
  const CarrierCase& c = GetParam();
  auto bits = line_signal::data_bits(c.rate * 2, 78);
  auto full = line_signal::transmit(c.modem, c.rate, false, bits);
  // Cut one second before the end of the data.
  size_t cut = full.size() - 1600 - 8000 - 1200;
  std::vector<int16_t> audio(full.begin(), full.begin() + static_cast<long>(cut));
  audio.insert(audio.end(), 4000, 0);
  fax_modem modem{};
  RxOutcome out = receive(modem, c.kind, audio);
  EXPECT_FALSE(out.failed);
  EXPECT_TRUE(out.ended);
  EXPECT_EQ(out.got.ends, 1);
  EXPECT_TRUE(out.parked);
  ASSERT_GT(out.got.bits.size(), bits.size() / 4);
  ASSERT_LT(out.got.bits.size(), bits.size());
  // What came before the loss is intact, apart from what was decoded while the power estimate
  // fell to the carrier-off level (up to about 100 symbols).
  std::vector<int> head(bits.begin(), bits.begin() + static_cast<long>(out.got.bits.size()) - 600);
  EXPECT_EQ(bit_errors(head, out.got.bits), 0);
  // Ended stays ended.
  EXPECT_EQ(fax_modem_rx(160, audio.data(), &modem), -1);
}

INSTANTIATE_TEST_SUITE_P(Cases, LineReceiverCarrier, ::testing::ValuesIn(kCarrierCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The V.27ter receiver decides a point's phase state from its coordinates and leaves only the
// points right at a sector edge to the arctangent; the decision must be the arctangent's for
// every point: all around the circle, on and next to each edge, on the axes with either zero,
// at any size, and for points without size or not a number.
TEST(V27terStateDecision, IsTheRoundedArctangentForEveryPoint) {
  auto by_angle = [](int bits, float zr, float zi) {
    float angle = std::atan2(zi, zr);
    if (bits == 2) {
      return (static_cast<int>(std::lround(angle / static_cast<float>(M_PI / 2))) * 2) & 7;
    }
    return static_cast<int>(std::lround(angle / static_cast<float>(M_PI / 4))) & 7;
  };
  std::vector<std::pair<float, float>> points = {
      {0.0f, 0.0f},      {-0.0f, 0.0f},   {0.0f, -0.0f},  {-0.0f, -0.0f}, {1.0f, 0.0f},
      {1.0f, -0.0f},     {-1.0f, 0.0f},   {-1.0f, -0.0f}, {0.0f, 1.0f},   {-0.0f, 1.0f},
      {0.0f, -1.0f},     {-0.0f, -1.0f},  {NAN, 1.0f},    {1.0f, NAN},    {1e-30f, 1e-30f},
      {1e-38f, -3e-39f}, {INFINITY, 1.0f}};
  for (int i = 0; i < 200000; ++i) {
    const double angle = 2 * M_PI * i / 200000;
    for (double radius : {0.01, 1.0, 3e4}) {
      points.emplace_back(static_cast<float>(radius * std::cos(angle)),
                          static_cast<float>(radius * std::sin(angle)));
    }
  }
  // Every sector edge (odd sixteenths and eighths of a turn) and the floats around it.
  for (int edge = 0; edge < 16; ++edge) {
    const double angle = M_PI / 8 * edge;
    for (int step = -3000; step <= 3000; ++step) {
      const double at = angle + step * 1e-8;
      float zr = static_cast<float>(std::cos(at)), zi = static_cast<float>(std::sin(at));
      points.emplace_back(zr, zi);
      points.emplace_back(std::nextafter(zr, 2.0f), zi);
      points.emplace_back(zr, std::nextafter(zi, -2.0f));
    }
  }
  for (int bits : {2, 3}) {
    for (const auto& [zr, zi] : points) {
      ASSERT_EQ(v27ter_nearest_state(bits, zr, zi), by_angle(bits, zr, zi))
          << bits << " bits a symbol, point (" << zr << ", " << zi << ")";
    }
  }
}

TEST(LineReceiverInput, MissingAudioIsRefused) {
  for (int kind : {FAX_MODEM_V27_4800, FAX_MODEM_V29_9600, FAX_MODEM_V17_7200_SHORT}) {
    fax_modem modem{};
    fax_modem_rx_init(Received::sink, kind, &modem);
    std::vector<int16_t> audio(160, 0);
    EXPECT_EQ(fax_modem_rx(160, nullptr, &modem), -1) << kind;
    EXPECT_EQ(fax_modem_rx(-5, audio.data(), &modem), -1) << kind;
    EXPECT_EQ(fax_modem_rx(0, audio.data(), &modem), 0) << kind;
    EXPECT_EQ(fax_modem_rx(160, audio.data(), &modem), 160) << kind;
    EXPECT_FALSE(fax_modem_rx_parked(&modem)) << kind;
  }
}

// Our own transmitters into our receivers through the modem interface, for every kind, with and
// without the echo-protection carrier in front of the training. V.17 short kinds follow a long
// training on the same receiver, as later pages of a call do.
struct PairCase {
  int kind;
  int echoProtection;
};

std::vector<PairCase> pair_cases() {
  std::vector<PairCase> cases;
  for (int kind = FAX_MODEM_V27_2400; kind < FAX_MODEM_END; ++kind) {
    for (int echo = 0; echo < 2; ++echo) {
      cases.push_back({kind, echo});
    }
  }
  return cases;
}

// Our transmitter's audio for `bits`, with silence around it.
std::vector<int16_t> our_transmission(int kind, int echoProtection, const std::vector<int>& bits) {
  line_signal::BitFeed feed{&bits};
  fax_modem tx{};
  int16_t block[160];
  fax_modem_set_tx_audio(&tx, block);
  // The feed ends with a negative value, as the modem interface wants.
  fax_modem_tx_init(line_signal::BitFeed::get, echoProtection, &tx, kind);
  fax_modem_set_tx_user(&tx, &feed);
  std::vector<int16_t> audio(800, 0);
  const int maxBlocks = 1000 + static_cast<int>(bits.size()) / 40;
  for (int k = 0; k < maxBlocks; ++k) {
    int n = fax_modem_tx(&tx, 160);
    if (n > 0) {
      audio.insert(audio.end(), block, block + n);
    }
    if (n < 160) {
      break;
    }
  }
  audio.insert(audio.end(), 1600, 0);
  return audio;
}

class OurLinePair : public ::testing::TestWithParam<PairCase> {};

TEST_P(OurLinePair, ReceiverDecodesOurTransmitter) {
  const PairCase& c = GetParam();
  int rate = fax_modem_bit_rate(c.kind);
  bool v17Short = c.kind >= FAX_MODEM_V17_7200_LONG && (c.kind - FAX_MODEM_V17_7200_LONG) % 2 == 1;
  fax_modem rx{};
  if (v17Short) {
    auto first = line_signal::data_bits(rate / 2, 98);
    RxOutcome warm = receive(rx, c.kind - 1, our_transmission(c.kind - 1, c.echoProtection, first));
    ASSERT_FALSE(warm.failed);
    ASSERT_EQ(bit_errors(first, warm.got.bits), 0);
  }
  auto bits = line_signal::data_bits(rate, 4321);
  RxOutcome out = receive(rx, c.kind, our_transmission(c.kind, c.echoProtection, bits));
  EXPECT_FALSE(out.failed);
  EXPECT_EQ(bit_errors(bits, out.got.bits), 0) << out.got.bits.size() << " bits received";
  EXPECT_EQ(out.got.ends, 1);
}

INSTANTIATE_TEST_SUITE_P(Kinds, OurLinePair, ::testing::ValuesIn(pair_cases()),
                         [](const auto& info) {
                           std::string name = fax_modem_name(info.param.kind);
                           std::replace_if(
                               name.begin(), name.end(), [](char ch) { return !std::isalnum(ch); },
                               '_');
                           return name + (info.param.echoProtection ? "_Echo" : "");
                         });

} // namespace
