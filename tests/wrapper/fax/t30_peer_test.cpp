// Whole fax calls between our T.38 terminal (with its T.30 receiver or transmitter) and
// spandsp's T.38 terminal, in virtual time: both directions, the rates both sides offer,
// resolutions, fallback after a failed training, loss, bursts, duplicates and reordering. Each
// run checks how both sides ended, the pages counted, the rate used and the pages by pixels.
#include "fax_peer_support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

namespace {

using namespace faxpeer;

constexpr long kMaxTicks = 300 * 50; // 300 s of virtual time

struct CallRun {
  const char* name;
  bool weSend;
  int pageCount;
  int rows;
  bool fine;      // the pages spandsp sends are 7.7 l/mm
  bool twoD;      // spandsp may code two-dimensionally
  int peerModems; // T30_SUPPORT_*
  bool peerFine;  // the peer offers 7.7 l/mm
  Impairments toPeer;
  Impairments toUs;
  bool spoilFirstTraining;
  // Expected
  int end;
  int pages;
  int bitRate;
  bool pixelsEqual;
};

std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "/" + name + "_" + std::to_string(getpid()) + ".tif";
}

// True for an IFP data packet of a high-speed modem (not V.21): the training check and pages.
bool is_image_data(const Bytes& packet) {
  return packet.size() > 5 && (packet[0] & 0x80) && ((packet[0] >> 1) & 0x0F) != 0;
}

struct Outcome {
  int ourEnd = -1;
  int ourResult = -1;
  int ourPages = -1;
  int peerCode = -1;
  t30_stats_t peerStats{};
  std::vector<Page> sent;
  std::vector<Page> arrived; // decoded
  std::vector<int> resolutions;
  std::vector<int> twoD;
  long ticks = 0;
};

Outcome run_call(const CallRun& run) {
  Outcome o;
  for (int p = 0; p < run.pageCount; ++p) {
    o.sent.push_back(make_page(run.rows, 1234u + static_cast<unsigned>(p)));
  }
  Link toPeer(run.toPeer, 7);
  Link toUs(run.toUs, 11);
  long now = 0;
  OurSide ours;
  SpandspSide peer;
  std::string file = temp_path(std::string("peer_") + run.name);
  int modems = run.peerModems;
  int compressions = T30_SUPPORT_T4_1D_COMPRESSION | (run.twoD ? T30_SUPPORT_T4_2D_COMPRESSION : 0);
  int resolutions =
      T30_SUPPORT_STANDARD_RESOLUTION | (run.peerFine ? T30_SUPPORT_FINE_RESOLUTION : 0);
  bool spoiling = run.spoilFirstTraining;
  bool spoiledSome = false;
  if (run.weSend) {
    ours.init(T38_IAF_SEND, to_fax_list(o.sent));
    peer.init(false, file, modems, compressions, resolutions);
    // The first training check arrives as ones: the peer must refuse it.
    ours.tap = [&](Bytes& packet) {
      if (spoiling && is_image_data(packet)) {
        for (size_t i = 5; i < packet.size(); ++i) {
          packet[i] = 0xFF;
        }
        spoiledSome = true;
      } else if (spoiledSome && !is_image_data(packet)) {
        spoiling = false;
      }
      return true;
    };
  } else {
    EXPECT_TRUE(write_fax_tiff(file, o.sent, run.fine, run.twoD));
    ours.init(T38_IAF_RECEIVE, nullptr);
    peer.init(true, file, modems, compressions, resolutions);
    peer.tap = [&](Bytes& packet) {
      if (spoiling && is_image_data(packet)) {
        for (size_t i = 5; i < packet.size(); ++i) {
          packet[i] = 0xFF;
        }
        spoiledSome = true;
      } else if (spoiledSome && !is_image_data(packet) && (packet[0] & 0x80)) {
        spoiling = false;
      }
      return true;
    };
  }
  ours.out = [&](const Bytes& d) { toPeer.send(d, now); };
  peer.out = [&](const Bytes& d) { toUs.send(d, now); };

  long tick = 0;
  long endedAt = -1;
  for (; tick < kMaxTicks; ++tick) {
    now += kTick;
    for (const Bytes& d : toUs.due(now)) {
      ours.deliver(d);
    }
    for (const Bytes& d : toPeer.due(now)) {
      peer.deliver(d);
    }
    ours.step(kTick);
    peer.step(kTick);
    if (ours.ended && endedAt < 0) {
      endedAt = tick;
    }
    // Once ours has ended, the peer gets 40 s to notice.
    if (ours.ended && (peer.phaseE >= 0 || tick - endedAt > 2000)) {
      break;
    }
  }
  o.ticks = tick;
  if (getenv("FAX_DEBUG")) {
    if (run.weSend) {
      auto& t = ours.terminal.t30.tx;
      std::printf("tx tstate %d rstate %d cmd %d cts %d rxT %d resp %d v21T %d imgP %d imgE %d "
                  "train %d clock %d retries %d bad %d hdlcstate %d\n",
                  t.tstate, t.rstate, t.cmd, t.clearToSend, t.rxTimer, t.responseTimer, t.v21Timer,
                  t.imagePauseTimer, t.imageEndTimer, t.trainingTimer, t.clock, t.retries,
                  t.badFcsCount, t.channel.frameReceiver.state);
    }
    std::printf("lost %d/%d and %d/%d\n", toPeer.lost(), toPeer.sent(), toUs.lost(), toUs.sent());
  }
  ours.done();
  peer.release();
  o.ourEnd = ours.end;
  o.ourResult = ours.result;
  o.ourPages = ours.pages;
  o.peerCode = peer.phaseE;
  o.peerStats = peer.stats;
  if (run.weSend) {
    o.arrived = read_fax_tiff(file);
  } else {
    for (const auto& page : ours.received) {
      int rows = run.fine ? run.rows : run.rows;
      o.arrived.push_back(decode_g3(page.data, page.twoD != 0, rows, file + ".g3.tif"));
      o.resolutions.push_back(page.resolution);
      o.twoD.push_back(page.twoD);
    }
  }
  std::remove(file.c_str());
  return o;
}

class FaxWithSpandsp : public ::testing::TestWithParam<CallRun> {};

TEST_P(FaxWithSpandsp, Call) {
  const CallRun& run = GetParam();
  Outcome o = run_call(run);
  SCOPED_TRACE(run.name);
  std::printf("%s: %ld ticks, ours %s with %d pages, peer %s with %d/%d pages, rate %d\n", run.name,
              o.ticks, t30_end_text(o.ourEnd), o.ourPages, t30_completion_code_to_str(o.peerCode),
              o.peerStats.pages_tx, o.peerStats.pages_rx, o.peerStats.bit_rate);
  EXPECT_EQ(o.ourEnd, run.end) << t30_end_text(o.ourEnd) << " after " << o.ticks << " ticks";
  EXPECT_EQ(o.ourResult, run.end == T30_END_OK ? 1 : 0);
  if (run.end == T30_END_OK) {
    EXPECT_EQ(o.peerCode, T30_ERR_OK);
  } else {
    EXPECT_NE(o.peerCode, T30_ERR_OK);
  }
  EXPECT_EQ(o.ourPages, run.pages);
  if (run.end == T30_END_OK) {
    EXPECT_EQ(run.weSend ? o.peerStats.pages_rx : o.peerStats.pages_tx, run.pages);
  }
  if (run.bitRate) {
    EXPECT_EQ(o.peerStats.bit_rate, run.bitRate);
  }
  if (!run.pixelsEqual) {
    return;
  }
  ASSERT_EQ(static_cast<int>(o.arrived.size()), run.pages);
  for (int p = 0; p < run.pages; ++p) {
    Page expected = run.weSend && !run.peerFine ? merged_page(o.sent[static_cast<size_t>(p)])
                                                : o.sent[static_cast<size_t>(p)];
    EXPECT_EQ(o.arrived[static_cast<size_t>(p)].rows(), expected.rows()) << "page " << p;
    EXPECT_TRUE(o.arrived[static_cast<size_t>(p)].octets == expected.octets) << "page " << p;
    if (!run.weSend) {
      EXPECT_EQ(o.resolutions[static_cast<size_t>(p)], run.fine ? 2 : 1);
      EXPECT_EQ(o.twoD[static_cast<size_t>(p)], run.twoD ? 1 : 0);
    }
  }
}

constexpr int kAll = T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17;
constexpr int kV29 = T30_SUPPORT_V27TER | T30_SUPPORT_V29;
constexpr int kV27 = T30_SUPPORT_V27TER;

// Loss that redundancy cannot recover leaves bad rows in a page (there is no error correction
// mode), so those runs check how both sides ended and the pages, not the pixels. Bursts of 5
// every 40 datagrams spoil every frame burst: both sides must report the failure.
// clang-format off
const CallRun kRuns[] = {
    // name, weSend, pages, rows, fine, 2D, modems, peerFine, toPeer, toUs, spoil, end, pages, rate, pixels
    {"SendV17Fine", true, 2, 2286, true, false, kAll, true, {}, {}, false, T30_END_OK, 2, 12000, true},
    {"SendV29", true, 1, 1100, true, false, kV29, true, {}, {}, false, T30_END_OK, 1, 9600, true},
    {"SendV27", true, 1, 600, true, false, kV27, true, {}, {}, false, T30_END_OK, 1, 4800, true},
    {"SendFallsBackAfterFailedTraining", true, 1, 800, true, false, kV29, true, {}, {}, true, T30_END_OK, 1, 7200, true},
    {"SendToPeerWithoutFine", true, 2, 2286, true, false, kAll, false, {}, {}, false, T30_END_OK, 2, 12000, true},
    {"SendLoss5", true, 2, 1500, true, false, kAll, true, {5}, {5}, false, T30_END_OK, 2, 12000, true},
    {"SendBurst3", true, 2, 1500, true, false, kAll, true, {0, 3, 40}, {0, 3, 40}, false, T30_END_OK, 2, 12000, true},
    {"SendDuplicatesAndReordering", true, 2, 1500, true, false, kAll, true, {0, 0, 0, 10, 10}, {0, 0, 0, 10, 10}, false, T30_END_OK, 2, 12000, true},
    {"SendLoss15", true, 2, 1500, true, false, kAll, true, {15}, {15}, false, T30_END_OK, 2, 12000, false},
    {"SendBurst5Sparse", true, 2, 1500, true, false, kAll, true, {0, 5, 300}, {0, 5, 300}, false, T30_END_OK, 2, 12000, false},
    {"SendBurst5", true, 2, 1500, true, false, kAll, true, {0, 5, 40}, {0, 5, 40}, false, T30_END_DISCONNECTED, 1, 0, false},
    {"ReceiveV17Fine1D", false, 2, 2200, true, false, kAll, true, {}, {}, false, T30_END_OK, 2, 14400, true},
    {"ReceiveV17Fine2D", false, 2, 2200, true, true, kAll, true, {}, {}, false, T30_END_OK, 2, 14400, true},
    {"ReceiveStandard1D", false, 1, 1100, false, false, kAll, true, {}, {}, false, T30_END_OK, 1, 14400, true},
    {"ReceiveStandard2D", false, 1, 1100, false, true, kAll, true, {}, {}, false, T30_END_OK, 1, 14400, true},
    {"ReceiveV29", false, 1, 1100, true, false, kV29, true, {}, {}, false, T30_END_OK, 1, 9600, true},
    {"ReceiveV27", false, 1, 600, true, false, kV27, true, {}, {}, false, T30_END_OK, 1, 4800, true},
    {"ReceiveRefusesFailedTraining", false, 1, 800, true, false, kV29, true, {}, {}, true, T30_END_OK, 1, 7200, true},
    {"ReceiveLoss5", false, 2, 1500, true, false, kAll, true, {5}, {5}, false, T30_END_OK, 2, 14400, true},
    {"ReceiveBurst3", false, 2, 1500, true, false, kAll, true, {0, 3, 40}, {0, 3, 40}, false, T30_END_OK, 2, 14400, true},
    {"ReceiveDuplicatesAndReordering", false, 2, 1500, true, false, kAll, true, {0, 0, 0, 10, 10}, {0, 0, 0, 10, 10}, false, T30_END_OK, 2, 14400, true},
    {"ReceiveLoss15", false, 2, 1500, true, false, kAll, true, {15}, {15}, false, T30_END_OK, 2, 14400, false},
    {"ReceiveBurst5Sparse", false, 2, 1500, true, false, kAll, true, {0, 5, 300}, {0, 5, 300}, false, T30_END_OK, 2, 14400, false},
    {"ReceiveBurst5", false, 2, 1500, true, false, kAll, true, {0, 5, 40}, {0, 5, 40}, false, T30_END_DCS_TIMER, 0, 0, false},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Runs, FaxWithSpandsp, ::testing::ValuesIn(kRuns),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
