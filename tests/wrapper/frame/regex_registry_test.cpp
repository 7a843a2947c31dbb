// Numbered regular expressions through the entries.
#include "core_entries.h"
#include "object_id.h"
#include "vkx_regex.h"

#include <gtest/gtest.h>

namespace {

class RegexEntries : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(entries::CreateCallbacks(10, &callbacks_), 0);
    ASSERT_EQ(entries::Init(callbacks_, 0, 0), 0);
  }
  void TearDown() override {
    entries::Shutdown();
    entries::FreeCallbacks(callbacks_);
  }
  CoreEventCallbacks* callbacks_ = nullptr;
};

TEST_F(RegexEntries, MatchGivesTheOffsetsOfTheFirstMatch) {
  int id = -1, start = -1, end = -1;
  ASSERT_EQ(entries::RegexAdd("[0-9]+", 1, &id), 0);
  EXPECT_EQ(entries::RegexMatch(id, "ab123cd", &start, &end), 0);
  EXPECT_EQ(start, 2);
  EXPECT_EQ(end, 5);
  EXPECT_EQ(entries::RegexMatch(id, "abcd", &start, &end), -2);
  EXPECT_EQ(entries::RegexMatch(id, nullptr, &start, &end), -1);
  EXPECT_EQ(entries::RegexMatch(id, "1", nullptr, &end), -1);
  EXPECT_EQ(entries::RegexRemove(id), 0);
  EXPECT_EQ(entries::RegexRemove(id), -2);
  EXPECT_EQ(entries::RegexMatch(id, "1", &start, &end), -2);
}

TEST_F(RegexEntries, BadPatternConsumesAnIdWithoutStoringAnything) {
  vkx::SetNextObjectId(500);
  int id = -1;
  EXPECT_EQ(entries::RegexAdd("(12", 1, &id), -2);
  EXPECT_EQ(id, -1);
  EXPECT_EQ(entries::RegexAdd("x", 1, &id), 0);
  EXPECT_EQ(id, 501);
  EXPECT_EQ(entries::RegexAdd(nullptr, 1, &id), -1);
  EXPECT_EQ(entries::RegexAdd("x", 1, nullptr), -1);
}

TEST_F(RegexEntries, EmptyPatternAndPosixBasicGrammar) {
  int empty = -1, basic = -1, start = -1, end = -1;
  ASSERT_EQ(entries::RegexAdd("", 1, &empty), 0);
  EXPECT_EQ(entries::RegexMatch(empty, "anything", &start, &end), 0);
  EXPECT_EQ(start, 0);
  EXPECT_EQ(end, 0);
  // In the basic grammar "+" is an ordinary character.
  ASSERT_EQ(entries::RegexAdd("a+", 0, &basic), 0);
  EXPECT_EQ(entries::RegexMatch(basic, "aaa", &start, &end), -2);
  EXPECT_EQ(entries::RegexMatch(basic, "xa+", &start, &end), 0);
  EXPECT_EQ(start, 1);
}

TEST(RegexBeforeInit, EntriesAnswerNotInitialised) {
  int id = 0, start = 0, end = 0;
  EXPECT_EQ(entries::RegexAdd("x", 1, &id), -2);
  EXPECT_EQ(entries::RegexMatch(1, "x", &start, &end), -2);
  EXPECT_EQ(entries::RegexRemove(1), -2);
}

TEST(VkxRegex, StoredPatternForm) {
  VkxRegex map(std::make_pair(std::string("[0-9]{3}"), 1));
  int start = 0, end = 0;
  EXPECT_TRUE(map.Match("x1234", &start, &end));
  EXPECT_EQ(end - start, 3);
  EXPECT_FALSE(map.SetPattern("[", 1));
  EXPECT_FALSE(map.Match("[", &start, &end));
}

} // namespace
