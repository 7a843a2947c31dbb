// The shared scramblers and constellations of the high-speed line modems: what a transmitter
// scrambles its receiver must recover bit for bit, and the constellations must be the sets the
// receivers slice against.
#include "fax_modem_tables.h"
#include "fax_phase_table.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

namespace {

struct LinePattern {
  const char* name;
  std::vector<int> period; // the line bits a plain 1 + x^-6 + x^-7 scrambler would send
};

class V27Guard : public ::testing::TestWithParam<LinePattern> {};

// The guard exists for data that would put a repeating pattern on the line. Data is made so
// that a scrambler without the guard sends exactly the repeating pattern; ours must break it
// up (its line differs) and the receiver must still recover every data bit.
TEST_P(V27Guard, BreaksRepeatingLinesAndTheReceiverRecoversTheData) {
  const LinePattern& p = GetParam();
  v27_scrambler tx{}, rx{}, plain{};
  v27_scrambler_init(&tx);
  v27_scrambler_init(&rx);
  v27_scrambler_init(&plain);
  int differences = 0;
  for (int i = 0; i < 4000; ++i) {
    int wanted = p.period[static_cast<size_t>(i) % p.period.size()];
    int bit = (wanted ^ (plain.reg >> 5) ^ (plain.reg >> 6)) & 1;
    ASSERT_EQ(v27_scramble(&plain, bit, 0), wanted);
    int line = v27_scramble(&tx, bit, 1);
    differences += line != wanted;
    ASSERT_EQ(v27_descramble(&rx, line, 1), bit) << p.name << " bit " << i;
  }
  EXPECT_GT(differences, 0) << p.name;
}

INSTANTIATE_TEST_SUITE_P(Patterns, V27Guard,
                         ::testing::Values(LinePattern{"ones", {1}}, LinePattern{"zeros", {0}},
                                           LinePattern{"alternating", {0, 1}},
                                           LinePattern{"period3", {0, 0, 1}},
                                           LinePattern{"period4", {1, 1, 0, 0}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Training is generated on both sides with the guard held off; the receiver's generator must
// match the transmitter's line bits from the shared seed onwards.
TEST(V27Guard, TrainingGeneratorsAgreeFromTheSeed) {
  v27_scrambler tx{}, rx{};
  v27_scrambler_init(&tx);
  v27_scrambler_init(&rx);
  for (int i = 0; i < 3 * 1074; ++i) {
    ASSERT_EQ(v27_scramble(&tx, 1, 0), v27_scramble(&rx, 1, 0)) << i;
  }
  // The first training bit is 0: the first scrambled symbol repeats the last reversal point,
  // which is how a receiver finds the start of the segment.
  v27_scrambler fresh{};
  v27_scrambler_init(&fresh);
  EXPECT_EQ(v27_scramble(&fresh, 1, 0), 0);
}

TEST(Scrambler23, ReceiverSynchronisesFromAnyState) {
  fax_scrambler23 tx{}, rx{};
  fax_scrambler23_init(&tx, V17_SCRAMBLER_SEED);
  fax_scrambler23_init(&rx, 0x5A5A5A);
  uint32_t lfsr = 0xACE1u;
  for (int i = 0; i < 2000; ++i) {
    lfsr = (lfsr >> 1) ^ (-(lfsr & 1u) & 0xB400u);
    int bit = static_cast<int>(lfsr & 1u);
    int out = fax_descramble23(&rx, fax_scramble23(&tx, bit));
    if (i >= 23) {
      ASSERT_EQ(out, bit) << i;
    }
  }
}

// The modems' per-sample loops take the carrier from the two small tables; for the line to stay
// what it was, that must be the big table's value, bit for bit, at every phase.
TEST(PhaseTable, TheCarrierFromTwoSmallTablesIsTheBigTableAtEveryPhase) {
  const fax_phase_table& table = fax_phases();
  const fax_phase_parts& parts = fax_phase_parts_table();
  for (int phase = 0; phase < FAX_PHASE_STEPS; ++phase) {
    float cosine = 2, sine = 2;
    fax_phase_at(parts, static_cast<uint16_t>(phase), &cosine, &sine);
    ASSERT_EQ(std::bit_cast<uint32_t>(cosine), std::bit_cast<uint32_t>(table.cosine[phase]))
        << phase;
    ASSERT_EQ(std::bit_cast<uint32_t>(sine), std::bit_cast<uint32_t>(table.sine[phase])) << phase;
  }
}

// The transmitters scramble a symbol's bits in one step and the V.17 receiver descrambles them
// so; each must be the bit-by-bit (de)scrambler's result (bits and register) for every count it
// takes, from any register.
void ExpectAtOnceIsBitByBit(int (*oneBit)(fax_scrambler23*, int),
                            int (*atOnce)(fax_scrambler23*, int, int)) {
  uint32_t x = 12345;
  auto next = [&x] {
    x = x * 1103515245u + 12345u;
    return x >> 8;
  };
  for (int count = 1; count <= 18; ++count) {
    for (int round = 0; round < 200; ++round) {
      const uint32_t reg = next();
      const int bits = static_cast<int>(next() & ((1u << count) - 1));
      fax_scrambler23 oneByOne{reg}, whole{reg};
      int out = 0;
      for (int i = count - 1; i >= 0; --i) {
        out = (out << 1) | oneBit(&oneByOne, (bits >> i) & 1);
      }
      ASSERT_EQ(atOnce(&whole, bits, count), out) << count << " bits";
      ASSERT_EQ(whole.reg, oneByOne.reg) << count << " bits";
    }
  }
}

TEST(Scrambler23, ScramblingASymbolAtOnceIsScramblingItBitByBit) {
  ExpectAtOnceIsBitByBit(fax_scramble23, fax_scramble23_bits);
}

TEST(Scrambler23, DescramblingASymbolAtOnceIsDescramblingItBitByBit) {
  ExpectAtOnceIsBitByBit(fax_descramble23, fax_descramble23_bits);
}

TEST(V29TrainingPattern, StartsFromItsSeedAndRepeatsEvery127Bits) {
  v29_training_pattern p{};
  v29_training_pattern_init(&p);
  std::vector<int> bits;
  for (int i = 0; i < 254; ++i) {
    bits.push_back(v29_training_bit(&p));
  }
  EXPECT_EQ((std::vector<int>(bits.begin(), bits.begin() + 7)),
            (std::vector<int>{0, 1, 0, 1, 0, 1, 0}));
  for (int i = 0; i < 127; ++i) {
    ASSERT_EQ(bits[static_cast<size_t>(i)], bits[static_cast<size_t>(i + 127)]) << i;
  }
  for (int i = 7; i < 254; ++i) {
    ASSERT_EQ(bits[static_cast<size_t>(i)],
              bits[static_cast<size_t>(i - 6)] ^ bits[static_cast<size_t>(i - 7)]);
  }
}

// Every V.17 constellation has distinct points and is closed under quarter turns (the code is
// built to survive a 90 degree phase ambiguity), and each trellis state has four distinct
// successors.
TEST(V17Tables, ConstellationsAreDistinctAndQuarterTurnSymmetric) {
  for (int rate : {7200, 9600, 12000, 14400}) {
    const v17_constellation* c = v17_constellation_for(rate);
    ASSERT_NE(c, nullptr) << rate;
    EXPECT_EQ(c->points, 1 << (c->dataBits + 1));
    EXPECT_EQ(c->dataBits * 2400 + 0, rate);
    std::set<std::pair<int, int>> points;
    for (int i = 0; i < c->points; ++i) {
      points.insert({c->xy[i][0], c->xy[i][1]});
    }
    EXPECT_EQ(static_cast<int>(points.size()), c->points) << rate;
    for (const auto& [x, y] : points) {
      EXPECT_TRUE(points.count({-y, x})) << rate << ": " << x << "," << y;
    }
  }
  EXPECT_EQ(v17_constellation_for(4800), nullptr);
  for (const auto& row : V17_TRELLIS_NEXT) {
    std::set<int> next(std::begin(row), std::end(row));
    EXPECT_EQ(next.size(), 4u);
  }
}

TEST(V29Tables, TrainingPointsLieOnTheConstellation) {
  for (int rate : {4800, 7200, 9600}) {
    const v29_training_points* t = v29_training_for(rate);
    ASSERT_NE(t, nullptr);
    for (const fax_point& p : {t->a, t->b, t->c, t->d}) {
      bool found = false;
      for (const fax_point& q : V29_POINTS) {
        found |= std::fabs(p.re - q.re) < 1e-6f && std::fabs(p.im - q.im) < 1e-6f;
      }
      EXPECT_TRUE(found) << rate;
    }
  }
  EXPECT_EQ(v29_training_for(2400), nullptr);
}

} // namespace
