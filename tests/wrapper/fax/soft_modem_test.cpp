// The software V.21 modem and the CED and CNG generators against spandsp's FSK modem, HDLC
// framing and modem connect tone detector, both ways.
#include "fax_modem.h"
#include "fax_tones.h"
#include "hdlc.h"

#include <spandsp.h>

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Our HDLC bit stream of frames (flags, then frames), as the T.30 machines send it.
struct OurFrames {
  std::vector<uint16_t> symbols = std::vector<uint16_t>(512, HDLC_FLAG_SYMBOL);
  int position = 2;
  hdlc_tx tx{};
  void add(const Bytes& body, int final) {
    position += hdlc_build_frame(final, body.data(), static_cast<int>(body.size()),
                                 symbols.data() + position) +
                2;
  }
  void start() { hdlc_tx_init(&tx, symbols.data(), 40, position); }
  static int source(void* user) { return hdlc_tx_bit(&static_cast<OurFrames*>(user)->tx); }
};

const std::vector<Bytes> kBodies = {
    {0x02, 0x20, 0x20, 0x7E, 0x7F, 0x31, 0x32}, // CSI, with octets that need inserted zeros
    {0x01, 0x20, 0x77, 0x5F, 0x01, 0x01, 0xF9}, // DIS
};

TEST(SoftV21, SpandspReceivesOurFrames) {
  OurFrames frames;
  for (size_t i = 0; i < kBodies.size(); ++i) {
    frames.add(kBodies[i], i + 1 == kBodies.size());
  }
  frames.start();
  fax_modem modem{};
  std::vector<int16_t> audio(160);
  fax_modem_set_tx_audio(&modem, audio.data());
  fax_modem_tx_init(OurFrames::source, 0, &modem, FAX_MODEM_V21);
  fax_modem_set_tx_user(&modem, &frames);

  struct Got {
    std::vector<Bytes> frames;
  } got;
  hdlc_rx_state_t* hdlc = hdlc_rx_init(
      nullptr, 0, 0, 1,
      [](void* user, const uint8_t* pkt, int len, int ok) {
        if (len > 0 && ok) {
          static_cast<Got*>(user)->frames.emplace_back(pkt, pkt + len);
        }
      },
      &got);
  fsk_rx_state_t* fsk = fsk_rx_init(nullptr, &preset_fsk_specs[FSK_V21CH2], FSK_FRAME_MODE_SYNC,
                                    reinterpret_cast<put_bit_func_t>(hdlc_rx_put_bit), hdlc);
  int blocks = 0;
  for (int n; (n = fax_modem_tx(&modem, 160)) > 0 && blocks < 1000; ++blocks) {
    fsk_rx(fsk, audio.data(), n);
  }
  std::vector<int16_t> silence(800, 0);
  fsk_rx(fsk, silence.data(), 800);
  fsk_rx_free(fsk);
  hdlc_rx_free(hdlc);
  // spandsp hands frames on without their FCS, address and control kept; octets are LSB first
  // there, while ours hold the first bit as the most significant.
  ASSERT_EQ(got.frames.size(), kBodies.size());
  for (size_t i = 0; i < kBodies.size(); ++i) {
    Bytes expected = {0xFF, static_cast<uint8_t>(i + 1 == kBodies.size() ? 0xC8 : 0xC0)};
    expected.insert(expected.end(), kBodies[i].begin(), kBodies[i].end());
    Bytes theirs;
    for (uint8_t octet : got.frames[i]) {
      theirs.push_back(static_cast<uint8_t>(bit_reverse8(octet)));
    }
    EXPECT_EQ(theirs, expected) << "frame " << i;
  }
}

TEST(SoftV21, WeReceiveSpandspFrames) {
  // spandsp's HDLC sender holds one frame at a time: the next is queued when it asks for more.
  struct Queue {
    std::vector<Bytes> frames;
    size_t next = 0;
    hdlc_tx_state_t* hdlc = nullptr;
  } queue;
  for (const Bytes& body : kBodies) {
    Bytes frame = {0xFF, static_cast<uint8_t>(&body == &kBodies.back() ? 0xC8 : 0xC0)};
    frame.insert(frame.end(), body.begin(), body.end());
    for (uint8_t& octet : frame) {
      octet = static_cast<uint8_t>(bit_reverse8(octet)); // spandsp sends each octet LSB first
    }
    queue.frames.push_back(frame);
  }
  hdlc_tx_state_t* hdlc = hdlc_tx_init(
      nullptr, 0, 2, 0,
      [](void* user) {
        auto* q = static_cast<Queue*>(user);
        if (q->next < q->frames.size()) {
          const Bytes& f = q->frames[q->next++];
          hdlc_tx_frame(q->hdlc, f.data(), f.size());
        }
      },
      &queue);
  queue.hdlc = hdlc;
  hdlc_tx_frame(hdlc, queue.frames[0].data(), queue.frames[0].size());
  queue.next = 1;
  hdlc_tx_flags(hdlc, 10);
  // spandsp's HDLC sender starts with a few flags only; a T.30 burst starts with a second of
  // them, so the test puts 40 flags in front.
  struct Preamble {
    hdlc_tx_state_t* hdlc;
    int bits = 40 * 8;
  } preamble{hdlc};
  fsk_tx_state_t* fsk = fsk_tx_init(
      nullptr, &preset_fsk_specs[FSK_V21CH2],
      [](void* user) {
        auto* p = static_cast<Preamble*>(user);
        if (p->bits > 0) {
          --p->bits;
          return (0x7E >> (p->bits % 8)) & 1;
        }
        return hdlc_tx_get_bit(p->hdlc);
      },
      &preamble);

  struct Collector {
    hdlc_rx rx;
    uint8_t buffer[HDLC_MAX_FRAME];
    std::vector<Bytes> frames;
    bool ended = false;
  } c{};
  hdlc_rx_init(&c.rx, c.buffer, &c, [](void* user, int length) {
    auto* self = static_cast<Collector*>(user);
    self->frames.emplace_back(self->buffer, self->buffer + length);
    return 0;
  });
  fax_modem modem{};
  fax_modem_rx_init(
      [](void* user, int bit) {
        auto* self = static_cast<Collector*>(user);
        if (bit < 0) {
          self->ended = true;
        }
        hdlc_rx_bit(&self->rx, bit);
      },
      FAX_MODEM_V21, &modem);
  fax_modem_set_rx_user(&modem, &c);
  std::vector<int16_t> audio(160);
  // About 3 s of signal, then silence so that the carrier drops.
  for (int block = 0; block < 150; ++block) {
    fsk_tx(fsk, audio.data(), 160);
    ASSERT_EQ(fax_modem_rx(160, audio.data(), &modem), 160) << "block " << block;
  }
  std::vector<int16_t> silence(160, 0);
  int ended = 0;
  for (int block = 0; block < 10 && ended >= 0; ++block) {
    ended = fax_modem_rx(160, silence.data(), &modem);
  }
  EXPECT_EQ(ended, -1);
  EXPECT_TRUE(c.ended);
  fsk_tx_free(fsk);
  hdlc_tx_free(hdlc);
  ASSERT_EQ(c.frames.size(), kBodies.size());
  for (size_t i = 0; i < kBodies.size(); ++i) {
    uint8_t out[HDLC_MAX_FRAME];
    int final = 0;
    int n = hdlc_check_frame(static_cast<int>(c.frames[i].size()), &final, c.frames[i].data(), out);
    EXPECT_EQ(Bytes(out, out + std::max(n, 0)), kBodies[i]) << "frame " << i;
    EXPECT_EQ(final, i + 1 == kBodies.size() ? 1 : 0);
  }
}

struct ToneCase {
  const char* name;
  bool ced;
  int expected; // what spandsp reports
};

class SoftTones : public ::testing::TestWithParam<ToneCase> {};

TEST_P(SoftTones, SpandspDetectsOurTone) {
  const ToneCase& c = GetParam();
  struct Heard {
    std::vector<int> tones;
  } heard;
  modem_connect_tones_rx_state_t* detector = modem_connect_tones_rx_init(
      nullptr, c.ced ? MODEM_CONNECT_TONES_FAX_CED_OR_PREAMBLE : MODEM_CONNECT_TONES_FAX_CNG,
      [](void* user, int code, int, int) {
        if (code != MODEM_CONNECT_TONES_NONE) {
          static_cast<Heard*>(user)->tones.push_back(code);
        }
      },
      &heard);
  fax_tone_gen gen;
  std::vector<int16_t> audio(160);
  int total = 0;
  if (c.ced) {
    fax_ced_init(&gen);
    for (int n; (n = fax_ced_generate(&gen, audio.data(), 160)) > 0;) {
      total += n;
      modem_connect_tones_rx(detector, audio.data(), n);
    }
    EXPECT_EQ(total, 1600 + 24000 + 640); // the generator tells its caller where it ends
  } else {
    fax_cng_init(&gen);
    for (int block = 0; block < 250; ++block) { // 5 s: silence, tone, silence
      total += fax_cng_generate(&gen, audio.data(), 160);
      modem_connect_tones_rx(detector, audio.data(), 160);
      // The first 3 s are silent.
      if (total <= 24000) {
        EXPECT_TRUE(heard.tones.empty());
      }
    }
  }
  modem_connect_tones_rx_free(detector);
  ASSERT_FALSE(heard.tones.empty());
  EXPECT_EQ(heard.tones.front(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Tones, SoftTones,
                         ::testing::Values(ToneCase{"Ced", true, MODEM_CONNECT_TONES_FAX_CED},
                                           ToneCase{"Cng", false, MODEM_CONNECT_TONES_FAX_CNG}),
                         [](const auto& info) { return std::string(info.param.name); });

// The high-speed kinds transmit on line audio (checked against spandsp in
// fax_line_modem_tests); a transmit run fills the whole block while the training goes out.
TEST(SoftModem, HighSpeedKindsTransmitOnLineAudio) {
  fax_modem modem{};
  std::vector<int16_t> audio(160);
  fax_modem_set_tx_audio(&modem, audio.data());
  fax_modem_tx_init([](void*) { return 0; }, 1, &modem, FAX_MODEM_V29_9600);
  EXPECT_EQ(fax_modem_tx(&modem, 160), 160);
  // Receiving covers every kind; one outside the table has no line modem.
  fax_modem_rx_init([](void*, int) {}, FAX_MODEM_END, &modem);
  EXPECT_EQ(fax_modem_rx(160, audio.data(), &modem), -1);
}

} // namespace
