// T.38 IFP packets: decoding, sequence tracking, encoding, and spandsp as an independent decoder.
#include "t38_ifp.h"

#include <gtest/gtest.h>

#include <spandsp.h>

#include <string>
#include <vector>

namespace {

// Records what the IFP layer delivers and sends.
struct Recorder {
  t38_ifp_context ifp;
  std::vector<std::string> events;
  std::vector<std::vector<uint8_t>> sent;

  Recorder() {
    t38_ifp_init(&ifp);
    ifp.rxUser = this;
    ifp.txUser = this;
    ifp.onData = [](void* user, uint16_t seq, int dataType, int fieldType, const uint8_t* octets,
                    int length) {
      auto* self = static_cast<Recorder*>(user);
      std::string e = "data " + std::to_string(seq) + " " + std::to_string(dataType) + " " +
                      std::to_string(fieldType) + " " + std::to_string(length);
      if (octets) {
        e += " " + std::string(reinterpret_cast<const char*>(octets), length);
      }
      self->events.push_back(e);
      return 0;
    };
    ifp.onIndicator = [](void* user, uint16_t seq, int indicator) {
      static_cast<Recorder*>(user)->events.push_back("ind " + std::to_string(seq) + " " +
                                                     std::to_string(indicator));
      return 0;
    };
    ifp.onMissing = [](void* user, uint16_t seq) {
      static_cast<Recorder*>(user)->events.push_back("missing " + std::to_string(seq));
      return 0;
    };
    ifp.tx = [](void* user, const uint8_t* octets, int length) {
      static_cast<Recorder*>(user)->sent.emplace_back(octets, octets + length);
      return 0;
    };
  }
  ~Recorder() { t38_ifp_done(&ifp); }
  int rx(uint16_t seq, std::vector<uint8_t> packet) {
    return t38_ifp_rx(&ifp, seq, packet.data(), static_cast<int>(packet.size()));
  }
};

TEST(T38Ifp, DecodesTheWireLayouts) {
  struct Case {
    const char* what;
    std::vector<uint8_t> packet;
    int result;
    std::vector<std::string> events;
  };
  const std::vector<Case> cases = {
      {"v21-preamble", {0x06}, 0, {"ind 0 3"}},
      {"v8-signal (extension)", {0x20, 0x40}, 0, {"ind 0 17"}},
      {"v33-14400-training (last extension)", {0x21, 0x80}, 0, {"ind 0 22"}},
      {"extension value 15", {0x23, 0xC0}, -1, {}},
      {"indicator with data present", {0x86}, -1, {}},
      {"fcs-BAD without data", {0xC0, 0x01, 0x30}, 0, {"data 0 0 3 0"}},
      {"hdlc data 'AB'", {0xC0, 0x01, 0x80, 0x00, 0x01, 'A', 'B'}, 0, {"data 0 0 0 2 AB"}},
      {"v17-14400 t4 data", {0xD0, 0x01, 0xE0, 0x00, 0x00, 'x'}, 0, {"data 0 8 6 1 x"}},
      {"count 2, one field", {0xC0, 0x02, 0x30}, -1, {"data 0 0 3 0"}},
      {"count 0", {0xC0, 0x00}, 0, {}},
      {"data type 9 without extension", {0xD2, 0x01, 0x30}, -1, {}},
      {"v8 data (extension)", {0xE0, 0x00, 0x01, 0x30}, 0, {"data 0 9 3 0"}},
      {"extended data type 6", {0xE1, 0x80, 0x01, 0x30}, -1, {}},
      {"data without data-present bit", {0x40, 0x01, 0x30}, -1, {}},
      {"length beyond the packet", {0xC0, 0x01, 0x80, 0x00, 0x05, 'A'}, -1, {}},
      {"length octets missing", {0xC0, 0x01, 0x80, 0x00}, -1, {}},
      {"empty packet", {}, -1, {}},
  };
  for (const auto& c : cases) {
    Recorder r;
    EXPECT_EQ(r.rx(0, c.packet), c.result) << c.what;
    EXPECT_EQ(r.events, c.events) << c.what;
  }
}

TEST(T38Ifp, NewFieldTypesOnlyWithoutOldForm) {
  Recorder r;
  r.ifp.oldFieldTypes = 0;
  // cm-message (field type 8) with 1 data octet, then v21 hdlc-fcs-OK (2 x 8).
  EXPECT_EQ(r.rx(0, {0xC0, 0x01, 0xC0, 0x00, 0x00, 0x00, 'c'}), 0);
  EXPECT_EQ(r.rx(1, {0xC0, 0x01, 0x10}), 0);
  EXPECT_EQ(r.rx(2, {0xC0, 0x01, 0x43, 0xC0}), -1); // extension value 15
  EXPECT_EQ(r.events, (std::vector<std::string>{"data 0 0 8 1 c", "data 1 0 2 0"}));
}

TEST(T38Ifp, SequenceTracking) {
  Recorder r;
  EXPECT_EQ(r.rx(2, {0x00}), 0);
  EXPECT_EQ(r.rx(5, {0x02}), 0);
  EXPECT_EQ(r.rx(4, {0x04}), 0); // late: dropped
  EXPECT_EQ(r.rx(5, {0x04}), 0); // duplicate: dropped
  EXPECT_EQ(r.events, (std::vector<std::string>{"ind 2 0", "missing 3", "missing 4", "ind 5 1"}));

  Recorder wrap;
  wrap.rx(65535, {0x00});
  EXPECT_EQ(wrap.ifp.expected, 0);
  wrap.rx(0, {0x02});
  EXPECT_EQ(wrap.events.back(), "ind 0 1");

  // A loss just before the wrap is reported, not taken for a stream of late packets.
  Recorder loss;
  loss.rx(65533, {0x00});
  loss.rx(1, {0x02});
  EXPECT_EQ(loss.events, (std::vector<std::string>{"ind 65533 0", "missing 65534", "missing 65535",
                                                   "missing 0", "ind 1 1"}));
}

TEST(T38Ifp, EncodesAndRefusesWhatDoesNotFit) {
  Recorder r;
  std::vector<uint8_t> data(203, 0x55);
  EXPECT_EQ(t38_ifp_send_data(&r.ifp, T38_IFP_FIELD_HDLC_DATA, T38_IFP_DATA_V21, data.data(), 203),
            0);
  ASSERT_EQ(r.sent.size(), 1u);
  EXPECT_EQ(r.sent[0].size(), 208u);
  EXPECT_EQ(std::vector<uint8_t>(r.sent[0].begin(), r.sent[0].begin() + 5),
            (std::vector<uint8_t>{0xC0, 0x01, 0x80, 0x00, 0xCA}));
  data.push_back(0);
  EXPECT_EQ(t38_ifp_send_data(&r.ifp, T38_IFP_FIELD_HDLC_DATA, T38_IFP_DATA_V21, data.data(), 204),
            -1);
  EXPECT_EQ(t38_ifp_send_data(&r.ifp, T38_IFP_FIELD_CM_MESSAGE, T38_IFP_DATA_V21, data.data(), 1),
            -1);
  EXPECT_EQ(r.sent.size(), 1u);

  r.sent.clear();
  t38_ifp_send_indicator(&r.ifp, T38_IFP_IND_V21_PREAMBLE);
  t38_ifp_send_indicator(&r.ifp, T38_IFP_IND_V8_SIGNAL);
  t38_ifp_send_data(&r.ifp, T38_IFP_FIELD_HDLC_FCS_BAD, T38_IFP_DATA_V21, nullptr, 0);
  t38_ifp_send_data(&r.ifp, T38_IFP_FIELD_T4_NON_ECM_SIG_END, T38_IFP_DATA_V33_14400, nullptr, 0);
  r.ifp.oldFieldTypes = 0;
  const uint8_t jm[] = {1, 2};
  t38_ifp_send_data(&r.ifp, T38_IFP_FIELD_JM_MESSAGE, T38_IFP_DATA_V8, jm, 2);
  EXPECT_EQ(r.sent, (std::vector<std::vector<uint8_t>>{
                        {0x06},
                        {0x20, 0x40},
                        {0xC0, 0x01, 0x30},
                        {0xE1, 0x40, 0x01, 0x70},
                        {0xE0, 0x00, 0x01, 0xC0, 0x40, 0x00, 0x01, 1, 2},
                    }));
}

// spandsp's T.38 core as the independent decoder of what we encode.
struct SpandspDecoder {
  t38_core_state_t* core;
  std::vector<std::string> events;

  SpandspDecoder() {
    core = t38_core_init(
        nullptr,
        [](t38_core_state_t*, void* user, int indicator) {
          static_cast<SpandspDecoder*>(user)->events.push_back("ind " + std::to_string(indicator));
          return 0;
        },
        [](t38_core_state_t*, void* user, int dataType, int fieldType, const uint8_t* buf,
           int len) {
          std::string e = "data " + std::to_string(dataType) + " " + std::to_string(fieldType) +
                          " " + std::to_string(len);
          if (len > 0) {
            e += " " + std::string(reinterpret_cast<const char*>(buf), len);
          }
          static_cast<SpandspDecoder*>(user)->events.push_back(e);
          return 0;
        },
        [](t38_core_state_t*, void*, int, int) { return 0; }, this,
        [](t38_core_state_t*, void*, const uint8_t*, int, int) { return 0; }, nullptr);
  }
  ~SpandspDecoder() { t38_core_free(core); }
};

TEST(T38Ifp, SpandspDecodesOurPackets) {
  Recorder ours;
  SpandspDecoder theirs;
  std::vector<std::string> expected;
  // spandsp reports an indicator only when it changes, so no two equal ones follow each other.
  for (int indicator :
       {T38_IFP_IND_CNG, T38_IFP_IND_CED, T38_IFP_IND_V21_PREAMBLE, T38_IFP_IND_V27_2400_TRAINING,
        T38_IFP_IND_V29_9600_TRAINING, T38_IFP_IND_V17_14400_LONG_TRAINING, T38_IFP_IND_NO_SIGNAL,
        T38_IFP_IND_V8_ANSAM, T38_IFP_IND_V33_14400_TRAINING}) {
    ASSERT_EQ(t38_ifp_send_indicator(&ours.ifp, indicator), 0);
    expected.push_back("ind " + std::to_string(indicator));
  }
  const std::string hdlc = "\xFF\xC8\x46";
  ASSERT_EQ(t38_ifp_send_data(&ours.ifp, T38_IFP_FIELD_HDLC_DATA, T38_IFP_DATA_V21,
                              reinterpret_cast<const uint8_t*>(hdlc.data()), 3),
            0);
  expected.push_back("data 0 0 3 " + hdlc);
  ASSERT_EQ(
      t38_ifp_send_data(&ours.ifp, T38_IFP_FIELD_HDLC_FCS_OK_SIG_END, T38_IFP_DATA_V21, nullptr, 0),
      0);
  expected.push_back("data 0 4 0");
  std::string page(80, '\x5A');
  for (int dataType : {T38_IFP_DATA_V27_4800, T38_IFP_DATA_V29_9600, T38_IFP_DATA_V17_14400}) {
    ASSERT_EQ(t38_ifp_send_data(&ours.ifp, T38_IFP_FIELD_T4_NON_ECM_DATA, dataType,
                                reinterpret_cast<const uint8_t*>(page.data()), 80),
              0);
    expected.push_back("data " + std::to_string(dataType) + " 6 80 " + page);
    ASSERT_EQ(t38_ifp_send_data(&ours.ifp, T38_IFP_FIELD_T4_NON_ECM_SIG_END, dataType, nullptr, 0),
              0);
    expected.push_back("data " + std::to_string(dataType) + " 7 0");
  }
  uint16_t seq = 0;
  for (const auto& packet : ours.sent) {
    EXPECT_EQ(
        t38_core_rx_ifp_packet(theirs.core, packet.data(), static_cast<int>(packet.size()), seq++),
        0);
  }
  EXPECT_EQ(theirs.events, expected);
}

} // namespace
