// The T.30 receiver and transmitter on their own and as a pair of ours: identities, DIS and DCS
// handling, resolution, fallback, the messages they log, and how a call that stops in any phase
// ends (never success after a failure).
#include "fax_peer_support.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

namespace {

using namespace faxpeer;

std::string* gLog = nullptr;
int capture(const char* format, va_list args) {
  char line[1024];
  vsnprintf(line, sizeof line, format, args);
  if (gLog) {
    *gLog += line;
  }
  return 0;
}

// Frame octets as hdlc_check_frame hands them on: FCF and information.
std::vector<uint8_t> info_of(const t30tx_state& tx) {
  // The DCS is the last frame in txSymbols: find its 0xFF 0xC8 0xC1 start.
  std::vector<uint8_t> out;
  for (int i = 0; i + 2 < tx.channel.txLength; ++i) {
    if (tx.channel.txSymbols[i] == 0xFF && tx.channel.txSymbols[i + 1] == 0xC8 &&
        tx.channel.txSymbols[i + 2] == 0xC1) {
      for (int k = i + 2; k < tx.channel.txLength && tx.channel.txSymbols[k] != HDLC_FLAG_SYMBOL;
           ++k) {
        out.push_back(static_cast<uint8_t>(tx.channel.txSymbols[k]));
      }
      out.resize(out.size() - 2); // FCS
      break;
    }
  }
  return out;
}

TEST(T30Identity, LongIdKeepsFirstTwentyLastFirstBitReversed) {
  uint8_t id[T30_ID_LENGTH];
  t30_build_local_id("ABCDEFGHIJKLMNOPQRSTUVWXY", id);
  EXPECT_EQ(id[0], reverse8('T'));
  EXPECT_EQ(id[19], reverse8('A'));
  t30_build_local_id("12", id);
  EXPECT_EQ(id[0], reverse8('2'));
  EXPECT_EQ(id[1], reverse8('1'));
  EXPECT_EQ(id[2], reverse8(' '));
}

struct DcsCase {
  const char* name;
  std::vector<uint8_t> dcs; // FCF and information
  int resolution;
  int twoD;
  int tcfRate;
};

class ReceiverDcs : public ::testing::TestWithParam<DcsCase> {};

TEST_P(ReceiverDcs, ResolutionCodingAndRate) {
  t30rx_state rx;
  t30rx_init(&rx, "ID");
  const DcsCase& c = GetParam();
  ASSERT_EQ(t30rx_on_dcs(static_cast<int>(c.dcs.size()), &rx, c.dcs.data()), 1);
  EXPECT_EQ(rx.resolution, c.resolution);
  EXPECT_EQ(rx.twoD, c.twoD);
  EXPECT_EQ(rx.tcfRate, c.tcfRate);
  EXPECT_EQ(rx.rstate, 3);
  int result = -1;
  int pages = -1;
  t30rx_done(&rx, &result, &pages);
  EXPECT_EQ(result, 0); // a DCS alone is no document
  EXPECT_EQ(pages, 0);
}

// Octet 2 holds bits 9-16 (bit 15 = 0x02, bit 16 = 0x01, bits 11-14 the modem code); octet 6
// bits 41-48 (bit 41 = 0x80); octet 14 bits 105-112 (bit 105 = 0x80).
INSTANTIATE_TEST_SUITE_P(
    Cases, ReceiverDcs,
    ::testing::Values(
        DcsCase{"FineV17_14400", {0xC1, 0x20, 0x40 | 0x02 | 0x1 << 2, 0x10}, 2, 0, 14400},
        DcsCase{"Standard2DV29_9600", {0xC1, 0x20, 0x40 | 0x01 | 0x8 << 2, 0x10}, 1, 1, 9600},
        DcsCase{"FineWithBit41StaysFine",
                {0xC1, 0x20, 0x42 | 0x4 << 2, 0x11, 0x01, 0x01, 0x80},
                2,
                0,
                4800},
        DcsCase{"Bit41WithoutFine", {0xC1, 0x20, 0x40, 0x11, 0x01, 0x01, 0x80}, 3, 0, 2400},
        DcsCase{"Bit42WithoutFine", {0xC1, 0x20, 0x40, 0x11, 0x01, 0x01, 0x40}, 4, 0, 2400},
        DcsCase{"Bit105WithoutFine",
                {0xC1, 0x20, 0x40, 0x11, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
                 0x80},
                6,
                0,
                2400}),
    [](const auto& info) { return std::string(info.param.name); });

struct DisCase {
  const char* name;
  std::vector<uint8_t> dis; // FCF and information
  std::vector<int> rates;   // chosen by the first DCS and after each FTT; 0: refused
};

class TransmitterDcs : public ::testing::TestWithParam<DisCase> {};

TEST_P(TransmitterDcs, RowsChosenAndFallback) {
  const DisCase& c = GetParam();
  t30tx_state tx;
  t30tx_init(&tx, nullptr, 0, "ID");
  tx.t38 = 1;
  for (size_t i = 0; i < c.rates.size(); ++i) {
    int built = t30tx_build_dcs(&tx, c.dis.data(), static_cast<int>(c.dis.size()), i == 0);
    if (c.rates[i] == 0) {
      EXPECT_EQ(built, 0) << "step " << i;
      break;
    }
    ASSERT_EQ(built, 1) << "step " << i;
    EXPECT_EQ(tx.bitRate, c.rates[i]) << "step " << i;
    std::vector<uint8_t> dcs = info_of(tx);
    ASSERT_EQ(dcs.size(), c.dis.size()); // as many octets as the DIS
    EXPECT_EQ(dcs[1], 0x20);
    EXPECT_EQ(t30_modem_bits(dcs.data() + 1, static_cast<int>(dcs.size()) - 1),
              tx.modems[tx.modemIndex].dcsCode);
    if (dcs.size() > 4) {
      EXPECT_EQ(dcs.back(), 0x00);
    }
  }
  int result = -1;
  t30tx_done(&tx, &result, nullptr);
  EXPECT_EQ(result, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransmitterDcs,
    ::testing::Values(
        // bits 11-14 = 1100: V.27ter and V.29
        DisCase{"V29AndV27", {0x01, 0x00, 0x40 | 0xC << 2, 0x0E}, {9600, 7200, 4800, 2400, 0}},
        // 1101: with V.17 the first DCS offers 12,000, never 14,400
        DisCase{"V17", {0x01, 0x00, 0x40 | 0xD << 2, 0x0E}, {12000, 9600, 7200, 9600}},
        DisCase{"NoModemBits", {0x01, 0x00, 0x40, 0x0E}, {0}},
        DisCase{"ThreeOctetsRefused", {0x01, 0x00, 0x40 | 0xC << 2}, {0}},
        DisCase{"NotReceiving", {0x01, 0x00, 0xC << 2, 0x0E}, {0}},
        DisCase{"SixteenOctets",
                {0x01, 0x00, 0x40 | 0xC << 2, 0x0F, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
                 0x01, 0x01, 0x01, 0x00},
                {9600}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TransmitterDcs, MinimumScanLineTimeSetsRowBits) {
  t30tx_state tx;
  t30tx_init(&tx, nullptr, 0, "ID");
  // Bits 21-23 = 010 at 3.85 l/mm: code 2, 10 ms.
  const uint8_t dis[] = {0x01, 0x00, 0x40 | 0xC << 2, 0x04};
  ASSERT_EQ(t30tx_build_dcs(&tx, dis, sizeof dis, 1), 1);
  EXPECT_EQ(tx.minScanMs, 10);
  EXPECT_EQ(tx.bitRate * tx.minScanMs, 96000);
  EXPECT_EQ(tx.encoder.maxRows, T4_ROWS_STANDARD);
  EXPECT_EQ(tx.fine, 0);
  t30tx_done(&tx, nullptr, nullptr);
}

// ---------------------------------------------------------------------------------------------
// Our transmitter against our receiver in virtual time, with parts of the traffic withheld.
struct PairCase {
  const char* name;
  // Withhold what the sender (or the receiver) sends from this point on.
  std::function<bool(const t30tx_state&)> muteSender;
  std::function<bool(const t30rx_state&)> muteReceiver;
  int txEnd;
  int txPages;
  int rxEnd;
  int rxPages;
  // The receiver's MCF number `rewriteMcf` (from 1) arrives at the sender as this FCF instead.
  uint8_t rewriteTo = 0;
  int rewriteMcf = 0;
  // Which sent page each received page must equal.
  std::vector<int> receivedAs = {};
};

class OurPair : public ::testing::TestWithParam<PairCase> {};

TEST_P(OurPair, EndsAsExpected) {
  const PairCase& c = GetParam();
  std::vector<Page> pages = {make_page(400, 5), make_page(300, 6)};
  OurSide tx;
  OurSide rx;
  std::string txLog;
  std::string rxLog;
  tx.init(T38_IAF_SEND, to_fax_list(pages), "SENDER");
  rx.init(T38_IAF_RECEIVE, nullptr, "RECEIVER");
  Link toRx({}, 1);
  Link toTx({}, 2);
  long now = 0;
  tx.out = [&](const Bytes& d) {
    if (!c.muteSender || !c.muteSender(tx.terminal.t30.tx)) {
      toRx.send(d, now);
    }
  };
  int mcfSeen = 0;
  rx.tap = [&](Bytes& packet) {
    // The MCF frame goes out as hdlc-data starting FF C8 31; the sender's terminal rebuilds the
    // check sequence from the data, so a changed FCF arrives as a good frame.
    for (size_t i = 0; c.rewriteTo && i + 2 < packet.size(); ++i) {
      if (packet[i] == 0xFF && packet[i + 1] == 0xC8 && packet[i + 2] == 0x31 &&
          ++mcfSeen == c.rewriteMcf) {
        packet[i + 2] = c.rewriteTo;
      }
    }
    return true;
  };
  rx.out = [&](const Bytes& d) {
    if (!c.muteReceiver || !c.muteReceiver(rx.terminal.t30.rx)) {
      toTx.send(d, now);
    }
  };
  for (long tick = 0; tick < 200 * 50 && !(tx.ended && rx.ended); ++tick) {
    now += kTick;
    for (const Bytes& d : toRx.due(now)) {
      rx.deliver(d);
    }
    for (const Bytes& d : toTx.due(now)) {
      tx.deliver(d);
    }
    tx.step(kTick);
    rx.step(kTick);
  }
  EXPECT_TRUE(tx.ended && rx.ended);
  tx.done();
  rx.done();
  EXPECT_EQ(tx.end, c.txEnd) << t30_end_text(tx.end);
  EXPECT_EQ(tx.result, c.txEnd == T30_END_OK ? 1 : 0);
  EXPECT_EQ(tx.pages, c.txPages);
  EXPECT_EQ(rx.end, c.rxEnd) << t30_end_text(rx.end);
  EXPECT_EQ(rx.result, c.rxEnd == T30_END_OK ? 1 : 0);
  EXPECT_EQ(rx.pages, c.rxPages);
  ASSERT_GE(static_cast<int>(rx.received.size()), c.rxPages);
  for (int p = 0; p < c.rxPages; ++p) {
    size_t sent = c.receivedAs.empty() ? static_cast<size_t>(p)
                                       : static_cast<size_t>(c.receivedAs[static_cast<size_t>(p)]);
    Page got = decode_g3(rx.received[static_cast<size_t>(p)].data, false, pages[sent].rows(),
                         ::testing::TempDir() + "/pair_" + c.name + ".tif");
    EXPECT_TRUE(got.octets == pages[sent].octets) << "page " << p;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OurPair,
    ::testing::Values(
        PairCase{"Clean", nullptr, nullptr, T30_END_OK, 2, T30_END_OK, 2},
        // Without DCN after the last MCF the receiver still has the whole document.
        PairCase{"NoDcnAfterLastPage", [](const t30tx_state& t) { return t.allSent != 0; }, nullptr,
                 T30_END_OK, 2, T30_END_OK, 2},
        // The sender goes silent from its last page on: neither side may report success.
        PairCase{"SenderVanishesOnLastPage", [](const t30tx_state& t) { return t.lastPage != 0; },
                 nullptr, T30_END_RX_TIMER, 1, T30_END_RX_TIMER, 1},
        // The receiver's answers stop after the first training check.
        PairCase{"ReceiverVanishesAfterTraining", nullptr,
                 [](const t30rx_state& r) { return r.tcfAttempts > 0; }, T30_END_RX_TIMER, 0,
                 T30_END_DISCONNECTED, 0},
        // RTN: the same page again after a new DCS and training (the receiver, which had
        // confirmed it, keeps both copies); RTP: the next page after retraining.
        PairCase{"RtnSendsThePageAgain",
                 nullptr,
                 nullptr,
                 T30_END_OK,
                 2,
                 T30_END_OK,
                 3,
                 T30_FCF_RTN,
                 1,
                 {0, 0, 1}},
        PairCase{"RtpGoesOnWithTheNextPage", nullptr, nullptr, T30_END_OK, 2, T30_END_OK, 2,
                 T30_FCF_RTP, 1},
        PairCase{"RtpAfterTheLastPageEndsTheCall", nullptr, nullptr, T30_END_OK, 2, T30_END_OK, 2,
                 T30_FCF_RTP, 2}),
    [](const auto& info) { return std::string(info.param.name); });

// Every step of a whole call reaches the machines' log channels.
TEST(OurPairLog, MessagesReachTheLogChannels) {
  std::vector<Page> pages = {make_page(50, 8), make_page(50, 9)};
  OurSide tx;
  OurSide rx;
  std::string lines;
  gLog = &lines;
  tx.init(T38_IAF_SEND, to_fax_list(pages));
  rx.init(T38_IAF_RECEIVE, nullptr);
  for (fax_log* channel : {tx.terminal.log, tx.terminal.t30.tx.log, tx.terminal.t30.tx.encoder.log,
                           rx.terminal.log, rx.terminal.t30.rx.log}) {
    channel->output = capture;
  }
  Link toRx({}, 1);
  Link toTx({}, 2);
  long now = 0;
  tx.out = [&](const Bytes& d) { toRx.send(d, now); };
  rx.out = [&](const Bytes& d) { toTx.send(d, now); };
  for (long tick = 0; tick < 100 * 50 && !(tx.ended && rx.ended); ++tick) {
    now += kTick;
    for (const Bytes& d : toRx.due(now)) {
      rx.deliver(d);
    }
    for (const Bytes& d : toTx.due(now)) {
      tx.deliver(d);
    }
    tx.step(kTick);
    rx.step(kTick);
  }
  tx.done();
  rx.done();
  gLog = nullptr;
  for (const char* message : {"t30tx/",
                              "t30rx/",
                              "t38_iaf/",
                              "CED pause transmitted",
                              "CSI command constructed",
                              "DIS command constructed",
                              "DIS command transmitted",
                              "got a DIS frame",
                              "got a CSI frame",
                              "selected mode 1 - V.17/12000bps/long",
                              "TSI command constructed",
                              "DCS command constructed",
                              "got a TSI frame",
                              "got a DCS frame",
                              "tcf: modem 1",
                              "TX training indicator",
                              "TFC: bits: { 0, 1 } = { 18368, 0 }",
                              "CFR command constructed",
                              "got a CFR frame",
                              "pages_init",
                              "doc_len:",
                              "rxdoc",
                              "end of DOC",
                              "MPS command constructed",
                              "got a MPS frame",
                              "MCF command constructed",
                              "got a MCF frame",
                              "EOP command constructed",
                              "got an EOP frame",
                              "DCN command constructed",
                              "got a DCN frame; disconnecting...",
                              "reception end",
                              "transmission end",
                              "transmission result: success, 2 page(s) confirmed",
                              "reception result: success, 2 page(s)"}) {
    EXPECT_NE(lines.find(message), std::string::npos) << message;
  }
}

} // namespace
