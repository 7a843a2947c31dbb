/*
 * Checks how the codec list is ordered, switched and handed to the core. A fake core records the
 * calls it receives as text, so a test applies the settings and compares the recorded sequence.
 * The record and the refused codec live in the fake core, outside the fixture, and tests must
 * reset them around their own calls.
 */
#include "codec_system.h"
#include "language_system.h"
#include "log_service.h"
#include "spine_test_support.h"

namespace vkx::app {
namespace {

// Keeps the order of the codec list, so comparisons check priority order as well as membership.
std::vector<int> Ids(const TCodecSystem& codecs, bool enabledOnly = true) {
  std::vector<int> ids;
  for (const auto& codec : codecs.Codecs()) {
    if (codec->Enabled || !enabledOnly) {
      ids.push_back(codec->CodecId);
    }
  }
  return ids;
}

// Members are built in declaration order: the log must come before the language and codec systems,
// which receive its address.
class CodecSystemTest : public testing::Test {
protected:
  CodecSystemTest() {
    log.SetEchoToStderr(false);
    // Drops the first nine characters of a log line, so tests can compare the message alone.
    log.SetLogForm([this](const QString& line) { lines << line.mid(9); });
    language.SetLanguageByName(QStringLiteral("English"));
  }
  TLogSystem log;
  TLanguageSystem language{&log};
  TCodecSystem codecs{&log, &language};
  QStringList lines;
};

struct FakeAccount : TAccountBase {
  int CoreUserId() const override { return 7; }
};

TEST_F(CodecSystemTest, DefaultListAppliesInPriorityOrderWithTelephoneEvents) {
  test::UseCore(FAKE_CORE_PATH);
  // The value -1 matches no codec, which clears a refusal left by another test.
  test::FakeExport<void (*)(int)>("FakeCoreRefuseCodec")(-1);
  // Taking the calls empties the record, so the next comparison sees only what ApplySettings did.
  test::TakeFakeCalls();
  EXPECT_EQ(Ids(codecs, false), (std::vector<int>{1, 0, 6, 24, 27, 28}));
  ASSERT_TRUE(codecs.ApplySettings(nullptr));
  // Codec 28 is listed but disabled and therefore missing here, while 33 is added last although it
  // is not in the list.
  EXPECT_EQ(test::TakeFakeCalls(), "ClearDefaultCodecs\nAddDefaultCodec 1\nAddDefaultCodec 0\n"
                                   "AddDefaultCodec 6\nAddDefaultCodec 24\nAddDefaultCodec 27\n"
                                   "AddDefaultCodec 33\n");
  // With an account the same sequence goes to that user's own list, marked by its core id 7.
  FakeAccount account;
  codecs.ApplySettings(&account);
  EXPECT_EQ(test::TakeFakeCalls(), "UserClearCodecs 7\nUserAddCodec 7 1\nUserAddCodec 7 0\n"
                                   "UserAddCodec 7 6\nUserAddCodec 7 24\nUserAddCodec 7 27\n"
                                   "UserAddCodec 7 33\n");
}

TEST_F(CodecSystemTest, RefusedCodecIsLoggedAndTheRestGoesOn) {
  test::UseCore(FAKE_CORE_PATH);
  test::FakeExport<void (*)(int)>("FakeCoreRefuseCodec")(27);
  test::TakeFakeCalls();
  codecs.ApplySettings(nullptr);
  test::FakeExport<void (*)(int)>("FakeCoreRefuseCodec")(-1);
  EXPECT_TRUE(lines.contains(QStringLiteral("Error adding codec iLBC 30.")));
  EXPECT_NE(test::TakeFakeCalls().find("AddDefaultCodec 33"), std::string::npos);
  EXPECT_NE(codecs.FindCodec(27), nullptr) << "the program's list keeps it";
}

TEST_F(CodecSystemTest, EnableAndDisable) {
  codecs.DisableCodec(0);
  codecs.DisableCodec(6);
  codecs.DisableCodec(24);
  codecs.DisableCodec(27);
  EXPECT_EQ(Ids(codecs), std::vector<int>{1});
  codecs.DisableCodec(1);
  EXPECT_EQ(Ids(codecs), std::vector<int>{1}) << "the last enabled codec stays";

  // Positions count from 1, so both 0 and 99 are out of range here, while position 1 below puts
  // codec 24 in front.
  codecs.EnableCodec(0, 0);
  codecs.EnableCodec(6, 99);
  EXPECT_EQ(Ids(codecs), (std::vector<int>{1, 0, 6})) << "out-of-range positions append";
  codecs.EnableCodec(24, 1);
  EXPECT_EQ(Ids(codecs), (std::vector<int>{24, 1, 0, 6}));
  std::vector<int> priorities;
  for (const auto& codec : codecs.Codecs()) {
    if (codec->Enabled) {
      priorities.push_back(codec->Priority);
    }
  }
  // Inserting at the front must renumber the others, leaving priorities without gaps or
  // duplicates.
  EXPECT_EQ(priorities, (std::vector<int>{1, 2, 3, 4}));
  codecs.EnableCodec(99, 1); // not in the list
  EXPECT_EQ(codecs.EnabledCount(), 4);
  EXPECT_EQ(codecs.GetCodecList(), (QVariantList{24, 1, 0, 6}));
}

} // namespace
} // namespace vkx::app
