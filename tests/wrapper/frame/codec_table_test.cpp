/*
 * Checks the codec table row by row and through the functions that read it. The parameterised test
 * feeds each name and clock rate to FindCodecIndex and expects a row index, or kNoCodec when the
 * pair has no row. The plain tests then read rows by those same indexes and try the two membership
 * functions. Row numbers are written out, so moving a row in the table means changing the numbers
 * here.
 */
#include "codec_table.h"

#include <gtest/gtest.h>

namespace {

struct LookupCase {
  const char* name;
  int clockRate;
  int expected;
};

void PrintTo(const LookupCase& c, std::ostream* os) {
  *os << c.name << "/" << c.clockRate;
}

class CodecLookup : public ::testing::TestWithParam<LookupCase> {};

TEST_P(CodecLookup, FindsIdByNameAndRate) {
  const LookupCase& c = GetParam();
  EXPECT_EQ(FindCodecIndex(c.name, c.clockRate), c.expected) << c.name << "/" << c.clockRate;
}

// Letter case must not matter, while the rate must match: speex gives 24, 25 or 26 at 8000, 16000
// and 32000, and PCMU at 16000 gives kNoCodec.
INSTANTIATE_TEST_SUITE_P(
    Table, CodecLookup,
    ::testing::Values(LookupCase{"PCMU", 8000, 0}, LookupCase{"pcmu", 8000, 0},
                      LookupCase{"PcMu", 8000, 0}, LookupCase{"PCMU", 16000, kNoCodec},
                      LookupCase{"iLBC", 8000, 27}, LookupCase{"ILBC", 8000, 27},
                      LookupCase{"speex", 16000, 25}, LookupCase{"speex", 32000, 26},
                      LookupCase{"SPEEX", 8000, 24}, LookupCase{"telephone-event", 8000, 33},
                      LookupCase{"G726-32", 8000, 29}, LookupCase{"H264", 90000, 32},
                      LookupCase{"L16", 44100, 8}, LookupCase{"", 8000, kNoCodec},
                      LookupCase{"OPUS", 48000, kNoCodec}, LookupCase{"G722", 8000, 7}));

TEST(CodecTable, RowsThatStandAsTheyAre) {
  EXPECT_EQ(CodecTable[2].iax2Format, 0u); // G723 carries no IAX2 bit
  EXPECT_EQ(CodecTable[27].payloadType, CodecTable[28].payloadType);
  EXPECT_EQ(CodecTable[27].ptimeMs, 30);
  EXPECT_EQ(CodecTable[28].ptimeMs, 20);
  EXPECT_EQ(CodecTable[24].iax2Format, 512u);
  EXPECT_EQ(CodecTable[25].iax2Format, 0u);
  EXPECT_EQ(CodecTable[33].payloadType, 101);
  EXPECT_EQ(CodecTable[33].dynamic, 1);
}

TEST(CodecTable, MembershipTests) {
  // Neither list contains the other: 33 is supported but not offerable, 2 is offerable but not
  // supported.
  const int supported[] = {0, 1, 6, 16, 24, 27, 28, 33};
  const int offerable[] = {0, 1, 2, 6, 7, 8, 9, 16, 24, 25, 26, 27, 28, 29};
  // Running from below zero to far past 33, the highest id listed, shows that ids out of range
  // answer false.
  for (int id = -2; id <= 256; ++id) {
    const bool isSupported =
        std::find(std::begin(supported), std::end(supported), id) != std::end(supported);
    const bool isOfferable =
        std::find(std::begin(offerable), std::end(offerable), id) != std::end(offerable);
    EXPECT_EQ(IsSupportedAudioCodec(id), isSupported) << id;
    EXPECT_EQ(IsOfferableAudioCodec(id), isOfferable) << id;
  }
}

} // namespace
