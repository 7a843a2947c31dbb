// Picture formats by size and by name, the MPI of a frame rate, and the H.263 fmtp text.
#include "codec_params.h"

#include <gtest/gtest.h>

namespace {

struct SizeCase {
  int width, height;
  float fps;
  const char* name;
  int format, mpi;
};

TEST(CIFResolution, SizeAndRateGiveNameFormatAndMpi) {
  const SizeCase cases[] = {
      {176, 144, 15.0f, "QCIF", 1, 1},   {320, 240, 10.0f, "CUSTOM", 5, 2},
      {352, 288, 30.0f, "CIF", 2, 1},    {128, 96, 14.985f, "SQCIF", 0, 2},
      {704, 576, 7.5f, "4CIF", 3, 3},    {1408, 1152, 0.0f, "16CIF", 4, 32},
      {176, 288, 15.0f, "CUSTOM", 5, 1},
  };
  for (const SizeCase& c : cases) {
    const CIFResolution r(c.width, c.height, c.fps);
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.name, c.name);
    EXPECT_EQ(r.format, c.format);
    EXPECT_EQ(r.mpi, c.mpi);
    EXPECT_EQ(r.width, c.width);
    EXPECT_EQ(r.height, c.height);
  }
}

TEST(CIFResolution, MpiOfFrameRates) {
  // The expected values fit 30/1.001, about 29.97, divided by the rate and rounded down: 15 gives
  // 1.998 and so 1, while 14.985 gives just over 2. Rates of zero or below yield 32, and 60, which
  // would round down to 0, yields 1.
  const std::pair<float, int> cases[] = {{30.0f, 1},  {15.0f, 1}, {14.985f, 2},
                                         {10.0f, 2},  {0.0f, 32}, {1.0f, 29},
                                         {-5.0f, 32}, {60.0f, 1}, {9.99f, 3}};
  for (const auto& [fps, mpi] : cases) {
    EXPECT_EQ(CIFResolution::MpiForFrameRate(fps), mpi) << fps;
  }
  EXPECT_FLOAT_EQ(CIFResolution(176, 144, 10.0f).FrameRate(), 30.0f / (2 * 1.001f));
}

TEST(CIFResolution, NamesAreLookedUpInAnyCase) {
  struct NameCase {
    const char* name;
    int format, width, height;
  } cases[] = {{"cif", 2, 352, 288}, {"Qcif", 1, 176, 144}, {"16cif", 4, 1408, 1152},
               {"VGA", 6, 0, 0},     {"custom", 5, 0, 0},   {"", 6, 0, 0}};
  for (const NameCase& c : cases) {
    const CIFResolution r{std::string(c.name)};
    SCOPED_TRACE(c.name);
    EXPECT_EQ(r.name, c.name); // the given spelling is kept
    // An unknown name, VGA or the empty one, gives 6; custom is known and gives 5, but brings no
    // size.
    EXPECT_EQ(r.format, c.format);
    EXPECT_EQ(r.width, c.width);
    EXPECT_EQ(r.height, c.height);
    EXPECT_EQ(r.mpi, 1);
  }
  const CIFResolution original(320, 240, 5.0f);
  const CIFResolution copy(original);
  EXPECT_EQ(copy.name, "CUSTOM");
  EXPECT_EQ(copy.mpi, original.mpi);
  EXPECT_EQ(copy.width, 320);
  EXPECT_EQ(copy.height, 240);
}

TEST(H263Params, FormatsResolutionsAndOnlyTheSetItems) {
  H263Params empty({});
  EXPECT_EQ(empty.Format(), "");

  H263Params params({CIFResolution(176, 144, 15.0f), CIFResolution(320, 240, 10.0f)});
  params.maxBr = 2560;
  // A named format needs just its MPI, while a custom one puts width and height before it.
  EXPECT_EQ(params.Format(), "QCIF=1 CUSTOM=320,240,2 MaxBR=2560");

  H263Params all({CIFResolution(352, 288, 10.0f)});
  all.annexF = all.annexI = all.annexJ = all.annexT = 1;
  all.annexK = 2;
  all.annexN = 5; // out of 1..4: left out
  all.parWidth = 16;
  // Zero is a real profile and gets written, so it does not mean unset here.
  all.profile = 0;
  all.level = 100;
  all.customResolutions.push_back(CIFResolution(100, 100, 5.0f)); // never written
  EXPECT_EQ(all.Format(), "CIF=2 F=1 I=1 J=1 T=1 K=2 PAR=16:11 PROFILE=0 LEVEL=100");

  H263Params outOfRange({});
  outOfRange.profile = 11;
  outOfRange.level = 101;
  outOfRange.annexK = 0;
  EXPECT_EQ(outOfRange.Format(), "");
}

} // namespace
