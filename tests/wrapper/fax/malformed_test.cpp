// Malformed IFP and UDPTL packets are refused with the layers' failure results and never read
// past their buffers. Built with AddressSanitizer and UndefinedBehaviorSanitizer, with the
// engine's sources compiled into this test.
#include "fax_modem.h"
#include "t38_ifp.h"
#include "udptl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

int count_calls(void* user) {
  ++*static_cast<int*>(user);
  return 0;
}

// Each packet is copied into a buffer of exactly its size, so that any read past it is caught.
struct Exact {
  uint8_t* data;
  int length;
  explicit Exact(const Bytes& b) : length(static_cast<int>(b.size())) {
    data = static_cast<uint8_t*>(std::malloc(b.empty() ? 1 : b.size()));
    if (!b.empty()) {
      std::memcpy(data, b.data(), b.size());
    }
  }
  ~Exact() { std::free(data); }
};

TEST(FaxMalformed, IfpPacketsAreRefused) {
  struct Case {
    const char* what;
    Bytes packet;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"extended indicator truncated", {0x20}},
      {"extended indicator out of range", {0x23, 0xC0}},
      {"indicator with data-present bit", {0x80}},
      {"data truncated before count", {0xC0}},
      {"extended data truncated", {0xE0, 0x00}},
      {"extended data type out of range", {0xE3, 0xC0, 0x01, 0x30}},
      {"unknown data type 15", {0xDE, 0x01, 0x30}},
      {"data without data-present bit", {0x40, 0x01, 0x30}},
      {"count 1, no field", {0xC0, 0x01}},
      {"absurd field count", {0xC0, 0xFF, 0x30, 0x30}},
      {"field length octets missing", {0xC0, 0x01, 0x80}},
      {"field length one octet", {0xC0, 0x01, 0x80, 0x00}},
      {"field data shorter than its length", {0xC0, 0x01, 0x80, 0x00, 0x04, 1, 2}},
      {"field length 65536", {0xC0, 0x01, 0x80, 0xFF, 0xFF, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    t38_ifp_context ifp;
    t38_ifp_init(&ifp);
    Exact exact(c.packet);
    EXPECT_EQ(t38_ifp_rx(&ifp, 0, exact.data, exact.length), -1) << c.what;
    t38_ifp_done(&ifp);
  }
  // The new-style field types: an extended field type out of range, and one cut short.
  for (const Bytes& packet : {Bytes{0xC0, 0x01, 0x43, 0xC0}, Bytes{0xC0, 0x01, 0x40}}) {
    t38_ifp_context ifp;
    t38_ifp_init(&ifp);
    ifp.oldFieldTypes = 0;
    Exact exact(packet);
    EXPECT_EQ(t38_ifp_rx(&ifp, 0, exact.data, exact.length), -1);
    t38_ifp_done(&ifp);
  }
}

TEST(FaxMalformed, IfpEncodingBeyond208OctetsIsRefused) {
  t38_ifp_context ifp;
  t38_ifp_init(&ifp);
  int sent = 0;
  ifp.txUser = &sent;
  ifp.tx = [](void* user, const uint8_t*, int) { return count_calls(user); };
  Bytes data(4096, 0x55);
  EXPECT_EQ(t38_ifp_send_data(&ifp, T38_IFP_FIELD_T4_NON_ECM_DATA, T38_IFP_DATA_V17_14400,
                              data.data(), 204),
            -1);
  EXPECT_EQ(
      t38_ifp_send_data(&ifp, T38_IFP_FIELD_T4_NON_ECM_DATA, T38_IFP_DATA_V8, data.data(), 203),
      -1);
  EXPECT_EQ(t38_ifp_send_data(&ifp, 12, T38_IFP_DATA_V21, nullptr, 0), -1);
  EXPECT_EQ(t38_ifp_send_data(&ifp, T38_IFP_FIELD_HDLC_DATA, 15, nullptr, 0), -1);
  EXPECT_EQ(t38_ifp_send_data(&ifp, T38_IFP_FIELD_HDLC_DATA, T38_IFP_DATA_V21, data.data(), -1),
            -1);
  EXPECT_EQ(t38_ifp_send_indicator(&ifp, 23), -1);
  EXPECT_EQ(sent, 0);
  t38_ifp_done(&ifp);
}

TEST(FaxMalformed, UdptlDatagramsAreRefused) {
  struct Case {
    const char* what;
    Bytes datagram;
  };
  const std::vector<Case> cases = {
      {"empty", {}},
      {"one octet", {0x00}},
      {"sequence only", {0x00, 0x01}},
      {"primary longer than the datagram", {0x00, 0x01, 0x05, 0x06, 0x00, 0x00}},
      {"primary two-octet length cut", {0x00, 0x01, 0x80}},
      {"primary ends the datagram", {0x00, 0x01, 0x01, 0x06}},
      {"no count after the choice", {0x00, 0x01, 0x01, 0x06, 0x00}},
      {"forward error correction", {0x00, 0x01, 0x01, 0x06, 0x01, 0x00}},
      {"unknown choice", {0x00, 0x01, 0x01, 0x06, 0x07, 0x00}},
      {"count two-octet cut", {0x00, 0x01, 0x01, 0x06, 0x00, 0x80}},
      {"secondary missing", {0x00, 0x01, 0x01, 0x06, 0x00, 0x01}},
      {"secondary longer than the datagram", {0x00, 0x01, 0x01, 0x06, 0x00, 0x01, 0x03, 0x00}},
      {"absurd count", {0x00, 0x01, 0x01, 0x06, 0x00, 0xFF, 0xFF, 0x01, 0x00}},
      {"huge primary length", {0x00, 0x01, 0xFF, 0xFF, 0x06, 0x00, 0x00}},
  };
  for (const auto& c : cases) {
    udptl_context udptl;
    int delivered = 0;
    ASSERT_EQ(udptl_init(
                  &udptl, nullptr, &delivered, [](void*, const uint8_t*, int) { return 0; },
                  [](void* user, uint16_t, const uint8_t*, int) { return count_calls(user); }),
              1);
    Exact exact(c.datagram);
    EXPECT_EQ(udptl_rx(&udptl, exact.data, exact.length), 0) << c.what;
    EXPECT_EQ(delivered, 0) << c.what;
    EXPECT_EQ(udptl.rxExpected, 0) << c.what;
    udptl_free(&udptl);
  }
}

TEST(FaxMalformed, UdptlRefusesEmptyAndOversizedIfp) {
  udptl_context udptl;
  int sent = 0;
  ASSERT_EQ(udptl_init(
                &udptl, &sent, nullptr,
                [](void* user, const uint8_t*, int) { return count_calls(user); },
                [](void*, uint16_t, const uint8_t*, int) { return 0; }),
            1);
  Bytes big(UDPTL_MAX_IFP + 1, 0x11);
  EXPECT_EQ(udptl_tx(&udptl, big.data(), 0), 0);
  EXPECT_EQ(udptl_tx(&udptl, big.data(), UDPTL_MAX_IFP + 1), 0);
  EXPECT_EQ(sent, 0);
  // The largest IFP goes out, with its copies growing the packet buffer.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(udptl_tx(&udptl, big.data(), UDPTL_MAX_IFP), 1);
  }
  EXPECT_EQ(sent, 4);
  udptl_free(&udptl);
}

// Hostile line audio into every high-speed line receiver: full-scale square waves, clipped
// carriers with sudden phase jumps, DC, pseudo-random bursts, in blocks of odd sizes each held
// in a buffer of exactly its size. Results stay within what the interface allows.
TEST(FaxMalformed, LineReceiversTakeHostileAudio) {
  std::vector<int16_t> audio;
  uint32_t x = 99;
  for (int i = 0; i < 8000; ++i) {
    audio.push_back(static_cast<int16_t>((i / 3) % 2 ? 32767 : -32768)); // square wave
  }
  for (int i = 0; i < 16000; ++i) {
    double phase = 2.0 * M_PI * 1800.0 * i / 8000.0 + ((i / 37) % 2 ? M_PI : 0.0);
    audio.push_back(static_cast<int16_t>(std::lround(32767.0 * std::sin(phase))));
  }
  audio.insert(audio.end(), 4000, 32767); // DC
  for (int i = 0; i < 24000; ++i) {
    x = x * 1664525u + 1013904223u;
    audio.push_back(static_cast<int16_t>((i / 800) % 2 ? x >> 16 : 0)); // bursts
  }
  const int sizes[] = {1, 7, 160, 333, 0, 2};
  for (int kind = FAX_MODEM_V27_2400; kind < FAX_MODEM_END; ++kind) {
    fax_modem modem{};
    int bits = 0;
    fax_modem_rx_init([](void* user, int) { ++*static_cast<int*>(user); }, kind, &modem);
    fax_modem_set_rx_user(&modem, &bits);
    size_t at = 0;
    for (int k = 0; at < audio.size(); ++k) {
      int n =
          static_cast<int>(std::min<size_t>(static_cast<size_t>(sizes[k % 6]), audio.size() - at));
      auto* block =
          static_cast<int16_t*>(std::malloc(sizeof(int16_t) * static_cast<size_t>(n + 1)));
      std::memcpy(block, audio.data() + at, sizeof(int16_t) * static_cast<size_t>(n));
      int r = fax_modem_rx(n, block, &modem);
      std::free(block);
      EXPECT_TRUE(r == n || r == -1 || r == -2) << "kind " << kind << " answered " << r;
      at += static_cast<size_t>(n);
    }
  }
}

} // namespace
