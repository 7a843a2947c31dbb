// Our V.27ter, V.29 and V.17 transmitters on line audio, decoded by spandsp's receivers: the
// receiver must see the carrier, finish its training and hand on (after its descrambler)
// exactly the bits our bit source gave, over a clean line and with white noise added.
#include "fax_modem.h"

#include <spandsp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>
#include <vector>

namespace {

enum Peer { PEER_V27, PEER_V29, PEER_V17 };

struct TxCase {
  const char* name;
  int kind;      // our modem kind for the (first) transmission
  int shortKind; // V.17: the short-training kind sent after it, else -1
  int echo;      // long flag: echo-protection carrier and silence first
  Peer peer;
  int rate;
};

// Cases print as their names in failure messages.
void PrintTo(const TxCase& c, std::ostream* os) {
  *os << c.name;
}

// A fixed pseudo-random bit source of `count` bits, then the end.
struct BitSource {
  std::vector<int> bits;
  size_t next = 0;
  BitSource(int count, uint32_t seed) {
    uint32_t x = seed;
    for (int i = 0; i < count; ++i) {
      x = x * 1103515245u + 12345u;
      bits.push_back(static_cast<int>((x >> 16) & 1u));
    }
  }
  static int get(void* user) {
    auto* s = static_cast<BitSource*>(user);
    return s->next < s->bits.size() ? s->bits[s->next++] : -1;
  }
};

// spandsp's receiver of the case's modem, with what it reported.
struct PeerRx {
  Peer peer;
  void* state = nullptr;
  std::vector<int> bits;
  std::vector<int> statuses;
  PeerRx(Peer p, int rate) : peer(p) {
    switch (peer) {
    case PEER_V27:
      state = v27ter_rx_init(nullptr, rate, put_bit, this);
      v27ter_rx_set_modem_status_handler(static_cast<v27ter_rx_state_t*>(state), status, this);
      break;
    case PEER_V29:
      state = v29_rx_init(nullptr, rate, put_bit, this);
      v29_rx_set_modem_status_handler(static_cast<v29_rx_state_t*>(state), status, this);
      break;
    case PEER_V17:
      state = v17_rx_init(nullptr, rate, put_bit, this);
      v17_rx_set_modem_status_handler(static_cast<v17_rx_state_t*>(state), status, this);
      break;
    }
  }
  ~PeerRx() {
    switch (peer) {
    case PEER_V27:
      v27ter_rx_free(static_cast<v27ter_rx_state_t*>(state));
      break;
    case PEER_V29:
      v29_rx_free(static_cast<v29_rx_state_t*>(state));
      break;
    case PEER_V17:
      v17_rx_free(static_cast<v17_rx_state_t*>(state));
      break;
    }
  }
  PeerRx(const PeerRx&) = delete;
  PeerRx& operator=(const PeerRx&) = delete;
  void feed(int16_t* audio, int n) {
    switch (peer) {
    case PEER_V27:
      v27ter_rx(static_cast<v27ter_rx_state_t*>(state), audio, n);
      break;
    case PEER_V29:
      v29_rx(static_cast<v29_rx_state_t*>(state), audio, n);
      break;
    case PEER_V17:
      v17_rx(static_cast<v17_rx_state_t*>(state), audio, n);
      break;
    }
  }
  static void put_bit(void* user, int bit) {
    auto* rx = static_cast<PeerRx*>(user);
    if (bit < 0) {
      rx->statuses.push_back(bit);
    } else {
      rx->bits.push_back(bit & 1);
    }
  }
  static void status(void* user, int s) { static_cast<PeerRx*>(user)->statuses.push_back(s); }
  int count(int s) const {
    return static_cast<int>(std::count(statuses.begin(), statuses.end(), s));
  }
};

struct Burst {
  std::vector<int16_t> audio;
  int trainingDoneReports = 0;
  int endReports = 0;
};

void count_status(void* user, int status) {
  auto* b = static_cast<Burst*>(user);
  b->trainingDoneReports += status == FAX_TX_TRAINING_DONE;
  b->endReports += status == FAX_TX_SHUTDOWN_DONE;
}

// One whole transmission of `modem`, in blocks of 160 samples until a block comes back short.
Burst transmit(fax_modem* modem) {
  Burst burst;
  fax_modem_set_tx_status(modem, count_status, &burst);
  std::vector<int16_t> block(160);
  fax_modem_set_tx_audio(modem, block.data());
  for (int i = 0; i < 4000; ++i) { // bounded: 80 s of audio at most
    int n = fax_modem_tx(modem, 160);
    burst.audio.insert(burst.audio.end(), block.begin(), block.begin() + std::max(n, 0));
    if (n < 160) {
      break;
    }
  }
  fax_modem_set_tx_status(modem, nullptr, nullptr);
  return burst;
}

// The same bits through spandsp's own transmitter of the modem, for comparison.
std::vector<int16_t> peer_transmit(const TxCase& c, BitSource* data) {
  auto get = [](void* user) {
    int bit = BitSource::get(user);
    return bit < 0 ? SIG_STATUS_END_OF_DATA : bit;
  };
  std::vector<int16_t> audio;
  std::vector<int16_t> block(160);
  auto run = [&](auto tx, auto* state) {
    for (int i = 0; i < 4000; ++i) {
      int n = tx(state, block.data(), 160);
      audio.insert(audio.end(), block.begin(), block.begin() + std::max(n, 0));
      if (n < 160) {
        break;
      }
    }
  };
  switch (c.peer) {
  case PEER_V27: {
    v27ter_tx_state_t* s = v27ter_tx_init(nullptr, c.rate, c.echo, get, data);
    run(v27ter_tx, s);
    v27ter_tx_free(s);
    break;
  }
  case PEER_V29: {
    v29_tx_state_t* s = v29_tx_init(nullptr, c.rate, c.echo, get, data);
    run(v29_tx, s);
    v29_tx_free(s);
    break;
  }
  case PEER_V17: {
    v17_tx_state_t* s = v17_tx_init(nullptr, c.rate, c.echo, get, data);
    run(v17_tx, s);
    v17_tx_free(s);
    break;
  }
  }
  return audio;
}

// Mean power of line samples in dBm0 (a full-scale sine is +3.14 dBm0).
double power_dbm0(const std::vector<int16_t>& audio) {
  double sum = 0;
  for (int16_t s : audio) {
    sum += static_cast<double>(s) * s;
  }
  double meanSquare = sum / static_cast<double>(std::max<size_t>(audio.size(), 1));
  return 3.14 + 10.0 * std::log10(meanSquare / (32767.0 * 32767.0 / 2.0));
}

// Plays the transmission into the receiver (with noise when given), then half a second of
// line silence so that the receiver sees the carrier go.
void play(PeerRx* rx, std::vector<int16_t> audio, awgn_state_t* noise) {
  audio.resize(audio.size() + 4000, 0);
  if (noise) {
    for (auto& s : audio) {
      s = static_cast<int16_t>(std::clamp(s + awgn(noise), -32767, 32767));
    }
  }
  for (size_t at = 0; at < audio.size(); at += 160) {
    rx->feed(audio.data() + at, static_cast<int>(std::min<size_t>(160, audio.size() - at)));
  }
}

Burst send_burst(fax_modem* modem, PeerRx* rx) {
  Burst burst = transmit(modem);
  play(rx, burst.audio, nullptr);
  return burst;
}

// Bit errors between what we sent and the receiver's first bits after `from`; -1 when the
// receiver gave fewer bits than we sent.
int bit_errors(const std::vector<int>& sent, const std::vector<int>& got, size_t from) {
  if (got.size() < from + sent.size()) {
    return -1;
  }
  int errors = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    errors += sent[i] != got[from + i];
  }
  return errors;
}

const TxCase kCases[] = {
    {"V27ter2400Echo", FAX_MODEM_V27_2400, -1, 1, PEER_V27, 2400},
    {"V27ter2400", FAX_MODEM_V27_2400, -1, 0, PEER_V27, 2400},
    {"V27ter4800Echo", FAX_MODEM_V27_4800, -1, 1, PEER_V27, 4800},
    {"V27ter4800", FAX_MODEM_V27_4800, -1, 0, PEER_V27, 4800},
    {"V29_4800", FAX_MODEM_V29_4800, -1, 0, PEER_V29, 4800},
    {"V29_7200Echo", FAX_MODEM_V29_7200, -1, 1, PEER_V29, 7200},
    {"V29_7200", FAX_MODEM_V29_7200, -1, 0, PEER_V29, 7200},
    {"V29_9600Echo", FAX_MODEM_V29_9600, -1, 1, PEER_V29, 9600},
    {"V29_9600", FAX_MODEM_V29_9600, -1, 0, PEER_V29, 9600},
    {"V17_7200", FAX_MODEM_V17_7200_LONG, FAX_MODEM_V17_7200_SHORT, 0, PEER_V17, 7200},
    {"V17_9600", FAX_MODEM_V17_9600_LONG, FAX_MODEM_V17_9600_SHORT, 0, PEER_V17, 9600},
    {"V17_12000", FAX_MODEM_V17_12000_LONG, FAX_MODEM_V17_12000_SHORT, 0, PEER_V17, 12000},
    {"V17_14400", FAX_MODEM_V17_14400_LONG, FAX_MODEM_V17_14400_SHORT, 0, PEER_V17, 14400},
    {"V17_14400Echo", FAX_MODEM_V17_14400_LONG, FAX_MODEM_V17_14400_SHORT, 1, PEER_V17, 14400},
};

// Without echo protection the receiver trains at the first try. With it, spandsp takes the
// unmodulated carrier for a training that does not start, gives up once, and begins again when
// the silence after it drops the carrier: then the success must come after that one failure.
void expect_training_outcomes(const PeerRx& rx, int echo) {
  if (!echo) {
    EXPECT_EQ(rx.count(SIG_STATUS_TRAINING_FAILED), 0);
    return;
  }
  EXPECT_LE(rx.count(SIG_STATUS_TRAINING_FAILED), 1);
  auto failed = std::find(rx.statuses.begin(), rx.statuses.end(), SIG_STATUS_TRAINING_FAILED);
  auto succeeded = std::find(rx.statuses.begin(), rx.statuses.end(), SIG_STATUS_TRAINING_SUCCEEDED);
  if (failed != rx.statuses.end()) {
    EXPECT_LT(failed - rx.statuses.begin(), succeeded - rx.statuses.begin());
  }
}

class SpandspDecodesOurTransmitter : public ::testing::TestWithParam<TxCase> {};

TEST_P(SpandspDecodesOurTransmitter, CleanLine) {
  const TxCase& c = GetParam();
  PeerRx rx(c.peer, c.rate);
  BitSource data(6000, 0x1234u + static_cast<uint32_t>(c.kind));
  fax_modem modem{};
  fax_modem_tx_init(BitSource::get, c.echo, &modem, c.kind);
  fax_modem_set_tx_user(&modem, &data);
  Burst burst = send_burst(&modem, &rx);
  EXPECT_EQ(burst.trainingDoneReports, 1);
  EXPECT_EQ(burst.endReports, 1);
  EXPECT_FALSE(burst.audio.empty());
  EXPECT_GE(rx.count(SIG_STATUS_CARRIER_UP), 1);
  EXPECT_EQ(rx.count(SIG_STATUS_TRAINING_SUCCEEDED), 1);
  expect_training_outcomes(rx, c.echo);
  EXPECT_EQ(bit_errors(data.bits, rx.bits, 0), 0);

  if (c.shortKind < 0) {
    return;
  }
  // A later page: the same rate with the short training; the receiver, trained once, expects
  // exactly that.
  size_t before = rx.bits.size();
  BitSource more(6000, 0x777u);
  fax_modem_tx_retrain(&modem, c.shortKind);
  fax_modem_set_tx_user(&modem, &more);
  burst = send_burst(&modem, &rx);
  EXPECT_EQ(burst.trainingDoneReports, 1);
  EXPECT_EQ(rx.count(SIG_STATUS_TRAINING_SUCCEEDED), 2);
  EXPECT_EQ(bit_errors(more.bits, rx.bits, before), 0);
}

struct NoiseCase {
  TxCase modem;
  double snrDb;  // signal to noise over the whole transmission
  int maxErrors; // of 20,000 bits
};

void PrintTo(const NoiseCase& c, std::ostream* os) {
  *os << c.modem.name << " at " << c.snrDb << " dB";
}

class SpandspDecodesOurTransmitterInNoise : public ::testing::TestWithParam<NoiseCase> {};

// Bit errors after spandsp's receiver for a transmission with white noise at the case's SNR.
int errors_in_noise(const TxCase& c, const std::vector<int16_t>& audio,
                    const std::vector<int>& sent, double snrDb, double* signal, int* trained) {
  PeerRx rx(c.peer, c.rate);
  *signal = power_dbm0(audio);
  awgn_state_t* noise = awgn_init_dbm0(nullptr, 1234567, static_cast<float>(*signal - snrDb));
  play(&rx, audio, noise);
  awgn_free(noise);
  *trained = rx.count(SIG_STATUS_TRAINING_SUCCEEDED);
  return bit_errors(sent, rx.bits, 0);
}

// Ours must stay under the stated bound; spandsp's own transmitter through the same noise and
// receiver is measured beside it and printed for comparison.
TEST_P(SpandspDecodesOurTransmitterInNoise, WhiteNoise) {
  const NoiseCase& c = GetParam();
  BitSource data(20000, 0xBEEFu);
  fax_modem modem{};
  fax_modem_tx_init(BitSource::get, c.modem.echo, &modem, c.modem.kind);
  fax_modem_set_tx_user(&modem, &data);
  Burst burst = transmit(&modem);
  double ourSignal = 0, theirSignal = 0;
  int ourTraining = 0, theirTraining = 0;
  int ours = errors_in_noise(c.modem, burst.audio, data.bits, c.snrDb, &ourSignal, &ourTraining);
  BitSource again(20000, 0xBEEFu);
  std::vector<int16_t> theirAudio = peer_transmit(c.modem, &again);
  int theirs =
      errors_in_noise(c.modem, theirAudio, again.bits, c.snrDb, &theirSignal, &theirTraining);
  std::printf("%s at %.1f dB SNR: ours %d bit errors of %zu (%.1f dBm0), spandsp's %d (%.1f "
              "dBm0, trained %d)\n",
              c.modem.name, c.snrDb, ours, data.bits.size(), ourSignal, theirs, theirSignal,
              theirTraining);
  EXPECT_EQ(ourTraining, 1);
  EXPECT_GE(ours, 0);
  EXPECT_LE(ours, c.maxErrors);
}

// Bounds of 20,000 bits at each SNR, about three times what was measured (ours / spandsp's own
// transmitter through the same receiver): V.27ter 2400 0 / -, 4800 64 / -, V.29 9600 10 / 16,
// V.17 7200 22 / 28, V.17 14400 51 / 0 (at 21 dB: 108 / 41). spandsp's V.27ter pair does not
// train at these levels, so it has no figure.
const NoiseCase kNoiseCases[] = {
    {{"V27ter2400", FAX_MODEM_V27_2400, -1, 0, PEER_V27, 2400}, 9.0, 20},
    {{"V27ter4800", FAX_MODEM_V27_4800, -1, 0, PEER_V27, 4800}, 13.0, 200},
    {{"V29_9600", FAX_MODEM_V29_9600, -1, 0, PEER_V29, 9600}, 18.0, 40},
    {{"V17_7200", FAX_MODEM_V17_7200_LONG, -1, 0, PEER_V17, 7200}, 13.0, 80},
    {{"V17_14400", FAX_MODEM_V17_14400_LONG, -1, 0, PEER_V17, 14400}, 22.0, 160},
};

INSTANTIATE_TEST_SUITE_P(Modems, SpandspDecodesOurTransmitterInNoise,
                         ::testing::ValuesIn(kNoiseCases),
                         [](const auto& info) { return std::string(info.param.modem.name); });

INSTANTIATE_TEST_SUITE_P(Modems, SpandspDecodesOurTransmitter, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

// The line power hook: the measured power of the data part follows the setting, it stays over
// a re-initialisation, and spandsp still decodes the quieter and the louder signal.
struct PowerCase {
  TxCase modem;
  float dbm0;
};

void PrintTo(const PowerCase& c, std::ostream* os) {
  *os << c.modem.name << " at " << c.dbm0 << " dBm0";
}

class TransmitPower : public ::testing::TestWithParam<PowerCase> {};

TEST_P(TransmitPower, FollowsTheSettingAndStillDecodes) {
  const PowerCase& c = GetParam();
  BitSource data(30000, 0x5150u);
  fax_modem modem{};
  fax_modem_set_tx_power(&modem, c.dbm0); // before set-up: kept by it
  fax_modem_tx_init(BitSource::get, 0, &modem, c.modem.kind);
  fax_modem_set_tx_user(&modem, &data);
  Burst burst = transmit(&modem);
  // The last third is data only (the training and the trailer are shorter than that).
  std::vector<int16_t> tail(burst.audio.end() - static_cast<long>(burst.audio.size() / 3),
                            burst.audio.end());
  EXPECT_NEAR(power_dbm0(tail), c.dbm0, 1.0) << c.modem.name;
  PeerRx rx(c.modem.peer, c.modem.rate);
  play(&rx, burst.audio, nullptr);
  EXPECT_EQ(rx.count(SIG_STATUS_TRAINING_SUCCEEDED), 1);
  EXPECT_EQ(bit_errors(data.bits, rx.bits, 0), 0);
}

const PowerCase kPowerCases[] = {
    {{"V27ter4800Loud", FAX_MODEM_V27_4800, -1, 0, PEER_V27, 4800}, -6.0f},
    {{"V27ter4800Quiet", FAX_MODEM_V27_4800, -1, 0, PEER_V27, 4800}, -26.0f},
    {{"V29_9600Quiet", FAX_MODEM_V29_9600, -1, 0, PEER_V29, 9600}, -22.0f},
    {{"V29_4800Loud", FAX_MODEM_V29_4800, -1, 0, PEER_V29, 4800}, -6.0f},
    {{"V17_14400Quiet", FAX_MODEM_V17_14400_LONG, -1, 0, PEER_V17, 14400}, -30.0f},
    {{"V17_7200Loud", FAX_MODEM_V17_7200_LONG, -1, 0, PEER_V17, 7200}, -6.0f},
};

INSTANTIATE_TEST_SUITE_P(Modems, TransmitPower, ::testing::ValuesIn(kPowerCases),
                         [](const auto& info) { return std::string(info.param.modem.name); });

// A page with no data still sends its training and trailer and ends; the receiver trains and
// gets the trailer's ones. Every report comes once.
TEST(LineTransmitter, EmptySourceSendsTrainingAndEnds) {
  for (const TxCase& c : kCases) {
    BitSource none(0, 1);
    fax_modem modem{};
    fax_modem_tx_init(BitSource::get, c.echo, &modem, c.kind);
    fax_modem_set_tx_user(&modem, &none);
    PeerRx rx(c.peer, c.rate);
    Burst burst = send_burst(&modem, &rx);
    EXPECT_EQ(burst.trainingDoneReports, 1) << c.name;
    EXPECT_EQ(burst.endReports, 1) << c.name;
    EXPECT_EQ(rx.count(SIG_STATUS_TRAINING_SUCCEEDED), 1) << c.name;
    // The trailer's ones come first (at least 32 symbols of them); what a receiver hands on
    // while the carrier fades after them is not ours.
    ASSERT_GE(rx.bits.size(), 64u) << c.name;
    EXPECT_EQ(std::count(rx.bits.begin(), rx.bits.begin() + 64, 0), 0) << c.name;
    // Once ended, a transmitter writes nothing more.
    std::vector<int16_t> audio(160);
    fax_modem_set_tx_audio(&modem, audio.data());
    EXPECT_EQ(fax_modem_tx(&modem, 160), 0) << c.name;
  }
}

// Without a bit source or a buffer a transmit run writes nothing; a kind without a line modem
// answers -1 as before.
TEST(LineTransmitter, MissingPiecesWriteNothing) {
  std::vector<int16_t> audio(160, 7);
  fax_modem modem{};
  fax_modem_tx_init(nullptr, 1, &modem, FAX_MODEM_V17_9600_LONG);
  fax_modem_set_tx_audio(&modem, audio.data());
  EXPECT_EQ(fax_modem_tx(&modem, 160), 0);
  EXPECT_EQ(audio[0], 7);
  fax_modem_tx_init([](void*) { return 1; }, 1, &modem, FAX_MODEM_V29_9600);
  fax_modem_set_tx_audio(&modem, nullptr);
  EXPECT_EQ(fax_modem_tx(&modem, 160), 0);
  fax_modem_set_tx_audio(&modem, audio.data());
  EXPECT_EQ(fax_modem_tx(&modem, -5), 0);
  fax_modem_tx_init([](void*) { return 1; }, 1, &modem, FAX_MODEM_END);
  EXPECT_EQ(fax_modem_tx(&modem, 160), -1);
}

} // namespace
