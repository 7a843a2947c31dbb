/*
 * Exercises the core's lookup tables and the run-time loading of its library. The table tests are
 * plain lookups, while the binding tests share one process-wide VoipLibrary whose Load fills the
 * function pointers that Voip() hands out. Because that state outlives a test, the failure and
 * load-ahead tests unload first. StartLoad may begin the work early, but the binding changes only
 * when Load takes the result.
 */
#include "core_binding.h"
#include "spine_test_support.h"

#include <numeric>
#include <set>

namespace vkx::app {
namespace {

// Known causes yield a key built from their number, and 4 stands for a number without an entry. In
// the narrowing case 256 + 17 = 273 becomes 17 as an 8-bit value.
TEST(CoreTables, HangupCauseKeys) {
  EXPECT_EQ(HangupCauseToKey(16), "cause_code_16");
  EXPECT_EQ(HangupCauseToKey(4), "unknown");
  EXPECT_EQ(HangupCauseToKey(200), "cause_code_200");
  // The handlers pass the core's 32-bit cause; only its low byte is looked up.
  EXPECT_EQ(HangupCauseToKey(static_cast<std::uint8_t>(256 + 17)), "cause_code_17");
  EXPECT_EQ(HangupCauseNumbers().size(), 48u);
}

// The name lookup must tolerate ids on both sides of its range: 34 is the last entry, so 35 and -1
// both fall back to "Unknown".
TEST(CoreTables, CodecNamesAndDtmfSymbols) {
  EXPECT_EQ(CodecIdToName(27), "iLBC 30");
  EXPECT_EQ(CodecIdToName(0), "u-law");
  EXPECT_EQ(CodecIdToName(34), "COUNT");
  EXPECT_EQ(CodecIdToName(35), "Unknown");
  EXPECT_EQ(CodecIdToName(-1), "Unknown");
  EXPECT_STREQ(DtmfSymbols[11], "#");
  EXPECT_STREQ(DtmfSymbols[10], "*");
  EXPECT_STREQ(DtmfSymbols[15], "D");
  EXPECT_STREQ(DtmfSymbols[16], "");
}

// Each table holds 20 taps per phase, interleaved by phase. With factor 9 there are 180
// coefficients, and phase 0 uses indexes 0, 9, 18 up to 171. A phase sum of 1 keeps a constant
// signal at its level.
TEST(CoreTables, ResamplingTablesHaveUnityGainPerPhase) {
  const int factors[] = {9, 8, 7, 5, 7, 2, 2, 3};
  const auto& tables = ResamplingTables();
  for (std::size_t t = 0; t < tables.size(); ++t) {
    SCOPED_TRACE(t);
    const ResamplingTable& table = tables[t];
    ASSERT_EQ(table.Factor, factors[t]);
    // The size must be asserted before the loops, since they index up to 20 * Factor - 1.
    ASSERT_EQ(table.Coefficients.size(), static_cast<std::size_t>(20 * table.Factor));
    for (int phase = 0; phase < table.Factor; ++phase) {
      double sum = 0;
      for (int tap = 0; tap < 20; ++tap) {
        sum += table.Coefficients[static_cast<std::size_t>(tap * table.Factor + phase)];
      }
      EXPECT_NEAR(sum, 1.0, 1e-5);
    }
  }
  // Tables 2 and 4 share factor 7, and tables 5 and 6 share factor 2, so their coefficients must
  // agree too.
  EXPECT_EQ(tables[2].Coefficients, tables[4].Coefficients);
  EXPECT_EQ(tables[5].Coefficients, tables[6].Coefficients);
}

TEST(CoreBinding, BoundEntriesAreExactlyTheProgramsSet) {
  std::set<int> bound;
  for (const auto& entry : VoipLibrary::BoundEntries()) {
    bound.insert(entry.Number);
  }
  for (int n : {2, 15, 16, 33, 48, 127, 128, 137, 143, 145, 161, 164, 167, 169, 172, 189, 193}) {
    EXPECT_FALSE(bound.count(n)) << n;
  }
  // Neighbours of the gaps are listed on purpose: 14 and 17 enclose the unbound 15 and 16, which
  // catches numbering shifted by one.
  for (int n : {1,   3,   14,  17,  32,  34,  47,  49,  126, 129, 136, 144,
                162, 163, 165, 166, 168, 170, 171, 173, 188, 194, 223}) {
    EXPECT_TRUE(bound.count(n)) << n;
  }
}

TEST(CoreBinding, RealCoreFillsEveryBoundEntry) {
  test::UseCore(REAL_CORE_PATH);
  const auto& record = VoipLibrary::Instance().Record();
  EXPECT_EQ(record[0], kWrapperInterfaceVersion);
  for (const auto& entry : VoipLibrary::BoundEntries()) {
    // An entry's number is its index in the record, and zero there means the core left the slot
    // unfilled.
    EXPECT_NE(record[static_cast<std::size_t>(entry.Number)], 0) << entry.Name;
  }
  ASSERT_NE(Voip().GetRevision, nullptr);
  EXPECT_STRNE(Voip().GetRevision(), "");
  // Entries of a component that is not built yet answer as unavailable, not crash.
  EXPECT_NE(Voip().CallHangup(12345), VOIP_OK);
}

TEST(CoreBinding, FailuresGiveTheLoaderText) {
  VoipLibrary& library = VoipLibrary::Instance();
  // An earlier test may have left a core loaded in the shared instance.
  library.UnloadForTests();
  std::string error;
  EXPECT_FALSE(library.Load("/nonexistent/libwrapper.so", error));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(error.rfind("Cannot load library. GetLastError = ", 0), 0u) << error;
  EXPECT_NE(error.find("/nonexistent/libwrapper.so"), std::string::npos);

  error.clear();
  EXPECT_FALSE(library.Load(NO_EXPORT_PATH, error));
  EXPECT_EQ(error, "Failed GetProcAddress of LoadWrapperContext; Code(0)");
  EXPECT_FALSE(library.Loaded());

  error.clear();
  EXPECT_FALSE(library.Load("libwrapper.so", error)) << "a relative name must not be searched";
  EXPECT_EQ(Voip().Init, nullptr);
}

// A load begun ahead on its own thread answers as a load of its own would, and only for the
// library it began with.
TEST(CoreBinding, ALoadBegunAheadAnswersAsALoadOfItsOwn) {
  // The last two rows begin one library and load another: the outcome must follow the loaded path,
  // whichever way the early load went.
  const struct {
    const char* ahead;
    const char* loaded;
    bool ok;
    const char* error;
  } cases[] = {
      {NO_EXPORT_PATH, NO_EXPORT_PATH, false,
       "Failed GetProcAddress of LoadWrapperContext; Code(0)"},
      {"/nonexistent/libwrapper.so", "/nonexistent/libwrapper.so", false,
       "Cannot load library. GetLastError = /nonexistent/libwrapper.so"},
      {"libwrapper.so", "libwrapper.so", false,
       "Cannot load library. GetLastError = not an absolute path: libwrapper.so"},
      {FAKE_CORE_PATH, FAKE_CORE_PATH, true, ""},
      {NO_EXPORT_PATH, FAKE_CORE_PATH, true, ""},
      {FAKE_CORE_PATH, NO_EXPORT_PATH, false,
       "Failed GetProcAddress of LoadWrapperContext; Code(0)"},
  };
  VoipLibrary& library = VoipLibrary::Instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.ahead) + " ahead, " + c.loaded + " loaded");
    // Without this, a success in one row would still be bound in the next.
    library.UnloadForTests();
    library.StartLoad(c.ahead);
    std::string error;
    EXPECT_EQ(library.Load(c.loaded, error), c.ok) << error;
    // For the successful rows the expected text is empty, a prefix of whatever the error holds, so
    // only the failing rows test the wording.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << error;
    EXPECT_EQ(library.Loaded(), c.ok);
    EXPECT_EQ(Voip().Init != nullptr, c.ok);
  }
  library.UnloadForTests();
  // Waiting, and forgetting a load never taken, leave the binding as it was.
  library.StartLoad(FAKE_CORE_PATH);
  library.WaitForLoad();
  EXPECT_FALSE(library.Loaded());
  library.UnloadForTests();
  EXPECT_FALSE(library.Loaded());
}

} // namespace
} // namespace vkx::app
