// Log channels, lists and HDLC framing of the fax engine.
#include "fax_list.h"
#include "fax_log.h"
#include "hdlc.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(FaxLog, NameIsCutAtPercentAndPrefixesLines) {
  fax_log* channel = fax_log_create();
  ASSERT_NE(channel, nullptr);
  static std::string captured;
  channel->output = [](const char* format, va_list args) {
    char text[1024];
    int n = vsnprintf(text, sizeof text, format, args);
    captured = text;
    return n;
  };
  int samples = 160;
  fax_log_bind("t30%s%n", channel, &samples);
  EXPECT_STREQ(channel->name, "t30");
  fax_log_printf(channel, "value=%d\n", 7);
  EXPECT_EQ(captured, "t30/160:\tvalue=7\n");
  // A format longer than the line buffer grows the buffer instead of being cut.
  std::string longFormat(300, 'x');
  fax_log_printf(channel, "%s", longFormat.c_str());
  EXPECT_EQ(captured, "t30/160:\t" + longFormat);
  fax_log_free(channel);
}

TEST(FaxList, ChunksPopInOrderAndEmptyChunkIsNotQueued) {
  fax_list_node* list = nullptr;
  const uint8_t a[] = {1, 2, 3};
  const uint8_t b[] = {4};
  ASSERT_EQ(fax_chunk_append(3, &list, a), 1);
  ASSERT_EQ(fax_chunk_append(0, &list, b), 1);
  ASSERT_EQ(fax_chunk_append(1, &list, b), 1);
  fax_chunk* current = nullptr;
  ASSERT_EQ(fax_chunk_pop(&list, &current), 1);
  EXPECT_EQ(current->length, 3);
  EXPECT_EQ(current->octets[2], 3);
  ASSERT_EQ(fax_chunk_pop(&list, &current), 1);
  EXPECT_EQ(current->length, 1);
  EXPECT_EQ(fax_chunk_pop(&list, &current), 0);
  EXPECT_EQ(current, nullptr);
  ASSERT_EQ(fax_chunk_append(3, &list, a), 1);
  fax_chunk_list_free(&list);
  EXPECT_EQ(list, nullptr);
}

TEST(HdlcFcs, TestVectors) {
  const uint8_t frame[] = {0xFF, 0xC8, 0x5F};
  EXPECT_EQ(hdlc_fcs(frame, 3), 0xC8E7);
  const uint8_t whole[] = {0xFF, 0xC8, 0x5F, 0xC8, 0xE7};
  EXPECT_EQ(hdlc_fcs(whole, 5), HDLC_FCS_GOOD);
  const uint16_t symbols[] = {0x80FF, 0xC8, 0x5F};
  EXPECT_EQ(hdlc_fcs_symbols(symbols, 3), 0xC8E7);
}

std::vector<uint8_t> frame_octets(int final, std::vector<uint8_t> body) {
  std::vector<uint16_t> symbols(body.size() + 4);
  EXPECT_EQ(hdlc_build_frame(final, body.data(), static_cast<int>(body.size()), symbols.data()),
            static_cast<int>(body.size()) + 4);
  return std::vector<uint8_t>(symbols.begin(), symbols.end());
}

TEST(HdlcFrame, BuildAndCheck) {
  auto frame = frame_octets(1, {0x5F});
  EXPECT_EQ(frame, (std::vector<uint8_t>{0xFF, 0xC8, 0x5F, 0xC8, 0xE7}));
  uint8_t out[HDLC_MAX_FRAME];
  int final = 0;
  EXPECT_EQ(hdlc_check_frame(5, &final, frame.data(), out), 1);
  EXPECT_EQ(final, 1);
  EXPECT_EQ(out[0], 0x5F);

  struct Case {
    const char* what;
    std::vector<uint8_t> frame;
    int plain;
    int signedResult;
  };
  auto badFcs = frame;
  badFcs[4] ^= 1;
  auto badAddress = frame;
  badAddress[0] = 0x03;
  auto badControl = frame;
  badControl[1] = 0x13;
  std::vector<Case> cases = {
      {"good", frame, 1, 1},
      {"bad FCS", badFcs, 0, -1},
      {"bad address", badAddress, 0, 0},
      {"bad control", badControl, 0, 0},
      {"four octets", {0xFF, 0xC8, 0x5F, 0xC8}, 0, 0},
  };
  for (const auto& c : cases) {
    final = 0;
    EXPECT_EQ(hdlc_check_frame(static_cast<int>(c.frame.size()), &final, c.frame.data(), out),
              c.plain)
        << c.what;
    EXPECT_EQ(
        hdlc_check_frame_signed(&final, out, static_cast<int>(c.frame.size()), c.frame.data()),
        c.signedResult)
        << c.what;
  }
  std::vector<uint8_t> huge(HDLC_MAX_FRAME + 5, 0xFF);
  EXPECT_EQ(hdlc_check_frame(static_cast<int>(huge.size()), &final, huge.data(), out), 0);
  EXPECT_EQ(hdlc_check_frame_signed(&final, out, 515, huge.data()), 0);
}

// Receives frames from a bit stream and keeps them.
struct Collector {
  hdlc_rx rx;
  uint8_t buffer[HDLC_MAX_FRAME];
  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint8_t> streamed;
  int stopAfter = 0;

  Collector() {
    hdlc_rx_init(&rx, buffer, this, [](void* user, int length) {
      auto* self = static_cast<Collector*>(user);
      self->frames.emplace_back(self->buffer, self->buffer + length);
      return self->stopAfter && static_cast<int>(self->frames.size()) >= self->stopAfter ? 1 : 0;
    });
    rx.onOctets = [](void* user, const uint8_t* octets, int count) {
      auto* self = static_cast<Collector*>(user);
      self->streamed.insert(self->streamed.end(), octets, octets + count);
    };
  }
};

// Symbols for frames written from position 2 with two flags around each, as the T.30 machines
// lay them out.
std::vector<uint16_t> layout(const std::vector<std::vector<uint8_t>>& bodies) {
  std::vector<uint16_t> symbols(512, HDLC_FLAG_SYMBOL);
  int position = 2;
  for (size_t i = 0; i < bodies.size(); ++i) {
    position += hdlc_build_frame(i + 1 == bodies.size(), bodies[i].data(),
                                 static_cast<int>(bodies[i].size()), symbols.data() + position) +
                2;
  }
  symbols.resize(position);
  return symbols;
}

std::vector<int> play(const std::vector<uint16_t>& symbols, int preamble) {
  hdlc_tx tx;
  hdlc_tx_init(&tx, symbols.data(), preamble, static_cast<int>(symbols.size()));
  std::vector<int> bits;
  for (int bit; (bit = hdlc_tx_bit(&tx)) >= 0;) {
    bits.push_back(bit);
  }
  return bits;
}

TEST(HdlcBits, FramesWithFlagOctetsSurviveZeroInsertion) {
  std::vector<uint8_t> csi = {0x40, 0x7E, 0x7F, 0xFF, 0x7E, 0x3F, 0xFC};
  std::vector<uint8_t> dis = {0x80, 0x00, 0x7E, 0xFF};
  auto symbols = layout({csi, dis});
  auto bits = play(symbols, 20);
  // No six ones in a row appear outside flags: count the longest run of ones.
  int run = 0;
  int longest = 0;
  for (int bit : bits) {
    run = bit ? run + 1 : 0;
    longest = std::max(longest, run);
  }
  EXPECT_EQ(longest, 6);

  Collector c;
  for (int bit : bits) {
    hdlc_rx_bit(&c.rx, bit);
  }
  ASSERT_EQ(c.frames.size(), 2u);
  auto expectedCsi = frame_octets(0, csi);
  auto expectedDis = frame_octets(1, dis);
  EXPECT_EQ(c.frames[0], expectedCsi);
  EXPECT_EQ(c.frames[1], expectedDis);
  // Streamed octets: every frame without its FCS.
  std::vector<uint8_t> streamed(expectedCsi.begin(), expectedCsi.end() - 2);
  streamed.insert(streamed.end(), expectedDis.begin(), expectedDis.end() - 2);
  EXPECT_EQ(c.streamed, streamed);
  hdlc_rx_bit(&c.rx, -1);
  EXPECT_EQ(c.rx.state, HDLC_RX_STOPPED);
}

TEST(HdlcBits, PreambleNeedsMoreThanFifteenFlags) {
  auto symbols = layout({{0x84}});
  for (int flags : {13, 14}) { // plus the two flags before the frame
    Collector c;
    for (int bit : play(symbols, flags)) {
      hdlc_rx_bit(&c.rx, bit);
    }
    EXPECT_EQ(c.frames.size(), flags + 2 > 15 ? 1u : 0u) << flags + 2 << " flags";
  }
}

TEST(HdlcBits, PositiveFrameResultStopsTheReceiver) {
  auto symbols = layout({{0x01}, {0x02}});
  Collector c;
  c.stopAfter = 1;
  for (int bit : play(symbols, 20)) {
    hdlc_rx_bit(&c.rx, bit);
  }
  EXPECT_EQ(c.frames.size(), 1u);
  EXPECT_EQ(c.rx.state, HDLC_RX_STOPPED);
}

TEST(HdlcBits, OverlongFrameIsDropped) {
  std::vector<uint8_t> body(HDLC_MAX_FRAME, 0x55);
  std::vector<uint16_t> symbols(HDLC_MAX_FRAME + 8, HDLC_FLAG_SYMBOL);
  hdlc_build_frame(1, body.data(), static_cast<int>(body.size()) - 4, symbols.data() + 2);
  Collector c;
  for (int bit : play(symbols, 20)) {
    hdlc_rx_bit(&c.rx, bit);
  }
  EXPECT_TRUE(c.frames.empty());
}

} // namespace
