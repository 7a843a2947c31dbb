// The IAX2 audio of a call: capability and preferred format from the account's codecs, the
// codec chosen from an offer or an ACCEPT, and the state rules of starting and stopping.
#include "iax2_audio_media.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr int kPcmu = 0, kGsm = 1, kPcma = 6, kSpeex16 = 25, kIlbc30 = 27, kIlbc20 = 28, kG726 = 29;

TEST(Iax2AudioMedia, CapabilityAndPreferredFormatFollowTheAccountsCodecs) {
  struct Case {
    std::vector<int> codecs;
    std::uint32_t capability;
    std::uint32_t preferred;
  };
  const Case cases[] = {
      {{kG726, kPcma, kPcmu}, 12, 8},
      {{kSpeex16}, 0, 0},
      {{kGsm, kIlbc20}, 2 | 1024, 2},
      {{}, 0, 0},
  };
  for (const Case& c : cases) {
    vkx::Iax2AudioMedia media(1, nullptr, c.codecs);
    EXPECT_EQ(media.capability(), c.capability);
    EXPECT_EQ(media.preferredFormat(), c.preferred);
    EXPECT_EQ(media.Run(), 0);
  }
}

TEST(Iax2AudioMedia, OfferAndAnswerChooseTheCodec) {
  struct Case {
    const char* name;
    std::vector<int> own;
    bool answer; // ProcessAnswer(format) instead of ProcessOffer(format, capability)
    std::uint32_t format;
    std::uint32_t capability;
    bool chosen;
    int codec;
    std::uint32_t chosenFormat;
  };
  const Case cases[] = {
      {"the peer's format wins", {kPcma, kPcmu}, false, 4, 14, true, kPcmu, 4},
      {"own order decides", {kPcma, kPcmu}, false, 256, 14, true, kPcma, 8},
      {"nothing offered", {kPcma, kPcmu}, false, 0, 0, false, 255, 0},
      {"no common codec", {kPcma}, false, 2, 2, false, 255, 0},
      {"accept of iLBC 20 gives the 30 ms row", {kIlbc20}, true, 1024, 0, true, kIlbc30, 1024},
      {"accept outside our capability", {kPcmu}, true, 8, 0, false, 255, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vkx::Iax2AudioMedia media(1, nullptr, c.own);
    const bool chosen =
        c.answer ? media.ProcessAnswer(c.format) : media.ProcessOffer(c.format, c.capability);
    EXPECT_EQ(chosen, c.chosen);
    EXPECT_EQ(media.chosenCodec(), c.codec);
    EXPECT_EQ(media.chosenFormat(), c.chosenFormat);
    EXPECT_EQ(media.state(), c.chosen ? 1 : 0);
    // A second offer in another state is refused.
    if (c.chosen) {
      EXPECT_FALSE(media.ProcessOffer(c.format, c.capability));
    }
  }
}

TEST(Iax2AudioMedia, StartAndStopFollowTheState) {
  vkx::Iax2AudioMedia media(1, nullptr, {kPcmu});
  EXPECT_EQ(media.Start(nullptr), -2); // no codec chosen yet
  EXPECT_EQ(media.Stop(), -2);
  ASSERT_TRUE(media.ProcessAnswer(4));
  EXPECT_EQ(media.Stop(), 0); // not streaming
  ASSERT_EQ(media.Start(nullptr), 0);
  EXPECT_EQ(media.state(), 2);
  const auto source = media.source();
  ASSERT_NE(source, nullptr);
  EXPECT_EQ(media.Start(nullptr), 0); // already streaming: nothing new is built
  EXPECT_EQ(media.source(), source);
  EXPECT_EQ(media.Stop(), 0);
  EXPECT_EQ(media.state(), 1);
  EXPECT_EQ(media.source(), nullptr);
}

} // namespace
