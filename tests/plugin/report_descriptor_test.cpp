// The report-descriptor parser on its own: what it makes of real kinds of descriptor, and that
// a malformed one is refused with a reason (every prefix of a good one included).
#include "handset_descriptors.h"
#include "hid_report_descriptor.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vkx::handset::test {
namespace {

// Feeds byte sequences straight to the parser, with no device or thread involved. Accepted
// descriptors are checked field by field, mostly through this lookup; refused ones must give no
// value and, in most cases, an exact reason text. The lookup returns the first match in descriptor
// order, or null, and its pointer is good only while the descriptor lives unchanged.
const HidField* Find(const HidReportDescriptor& d, HidReportKind kind, std::uint16_t page,
                     std::uint16_t usage) {
  for (const HidField& f : d.Fields) {
    // Testing the range lets one array field answer for each usage it covers: 0x2F finds the field
    // that spans 0x20 to 0x2F.
    if (f.Kind == kind && f.UsagePage == page && f.UsageMin <= usage && usage <= f.UsageMax) {
      return &f;
    }
  }
  return nullptr;
}

TEST(ReportDescriptorTest, HeadsetWithReportIdsAndTwoCollections) {
  const auto d = ParseReportDescriptor(kHeadsetWithReportIds.data(), kHeadsetWithReportIds.size());
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->UsesReportIds);
  ASSERT_EQ(d->Collections.size(), 2u);
  EXPECT_EQ(d->Collections[0].UsagePage, 0x0B);
  EXPECT_EQ(d->Collections[0].Usage, 0x05);
  EXPECT_EQ(d->Collections[1].UsagePage, 0x0C);
  EXPECT_EQ(d->ReportLength(HidReportKind::Output, 2), 1u);
  // One ringer bit and 15 constant bits make 16 bits, so 2 bytes. The report id byte is not part
  // of the length.
  EXPECT_EQ(d->ReportLength(HidReportKind::Output, 3), 2u); // padding counts
  EXPECT_EQ(d->ReportLength(HidReportKind::Input, 1), 1u);
  // An id the descriptor never declares has length 0.
  EXPECT_EQ(d->ReportLength(HidReportKind::Output, 9), 0u);

  const HidField* ringer = Find(*d, HidReportKind::Output, 0x0B, 0x9E);
  ASSERT_TRUE(ringer);
  EXPECT_TRUE(ringer->Relative);
  EXPECT_EQ(ringer->ReportId, 3);
  // Bit offsets start again at 0 for each report id, even though report 2 came before this one.
  EXPECT_EQ(ringer->BitOffset, 0u);
  const HidField* onLine = Find(*d, HidReportKind::Output, 0x08, 0x2A);
  ASSERT_TRUE(onLine);
  EXPECT_EQ(onLine->BitOffset, 3u);
  EXPECT_EQ(onLine->TopLevelPage, 0x0B);
  // The consumer collection's own Microphone LED is known to be outside the telephony one.
  const auto consumerMic = std::find_if(d->Fields.begin(), d->Fields.end(), [](const HidField& f) {
    return f.ReportId == 5 && f.UsagePage == 0x08 && f.Usage == 0x21;
  });
  ASSERT_NE(consumerMic, d->Fields.end());
  EXPECT_EQ(consumerMic->TopLevelPage, 0x0C);
}

TEST(ReportDescriptorTest, ArrayFieldsAndUsagesWithTheirOwnPage) {
  const auto d = ParseReportDescriptor(kArrayKeypadPhone.data(), kArrayKeypadPhone.size());
  ASSERT_TRUE(d);
  EXPECT_FALSE(d->UsesReportIds);
  const HidField* keys = Find(*d, HidReportKind::Input, 0x0B, 0x2F);
  ASSERT_TRUE(keys);
  EXPECT_FALSE(keys->Variable);
  EXPECT_EQ(keys->UsageMin, 0x20);
  EXPECT_EQ(keys->UsageMax, 0x2F);
  // The logical minimum stands for the first usage, so value 1 means 0x20 and value 16 means 0x2F,
  // while 0 lies outside the range and means no key.
  EXPECT_EQ(keys->LogicalMin, 1);
  EXPECT_EQ(keys->BitSize, 8);
  // The bytes 21 00 08 00 read as 0x00080021: the upper half is the page, 0x08, and the lower half
  // the usage, 0x21. This page wins over the telephony page still in force.
  const HidField* mic = Find(*d, HidReportKind::Output, 0x08, 0x21);
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->BitOffset, 1u);
}

TEST(ReportDescriptorTest, UnsignedMaximumWrittenShort) {
  // Logical Maximum 255 written in one byte reads as -1 unless the minimum is not negative.
  const auto d = ParseReportDescriptor(kVendorDevice.data(), kVendorDevice.size());
  ASSERT_TRUE(d);
  ASSERT_FALSE(d->Fields.empty());
  EXPECT_EQ(d->Fields.front().LogicalMax, 255);
  // Each of the 63 input and 63 output values becomes a field of its own, although each group
  // names a single usage.
  EXPECT_EQ(d->Fields.size(), 2u * 63u);
}

struct RefusedCase {
  const char* Name;
  const Bytes* Descriptor;
  const char* Reason;
};

// The truncated item promises two data bytes and has one left. The overlong report stays within
// the count limit with 1024, but 256 bits times 1024 are 32768 bytes, above 4096. The long item
// announces 0x20 = 32 data bytes and only 2 follow.
const RefusedCase kRefused[] = {
    {"TruncatedItem", &kTruncatedItem, "item runs past the descriptor"},
    {"UnclosedCollection", &kUnclosedCollection, "collection not closed"},
    {"EndWithoutCollection", &kEndWithoutCollection, "end of a collection that was never opened"},
    {"HugeReportCount", &kHugeReportCount, "report count beyond 1024"},
    {"ReportTooLong", &kReportTooLong, "report longer than 4096 bytes"},
    {"ReportIdZero", &kReportIdZero, "report id outside 1..255"},
    {"PopWithoutPush", &kPopWithoutPush, "pop without push"},
    {"LongItemPastEnd", &kLongItemPastEnd, "long item runs past the descriptor"},
    {"UsageRangeReversed", &kUsageRangeReversed, "usage minimum above usage maximum"},
};

class RefusedDescriptorTest : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedDescriptorTest, RefusedWithItsReason) {
  std::string error;
  EXPECT_FALSE(
      ParseReportDescriptor(GetParam().Descriptor->data(), GetParam().Descriptor->size(), &error));
  EXPECT_EQ(error, GetParam().Reason);
}

INSTANTIATE_TEST_SUITE_P(Malformed, RefusedDescriptorTest, testing::ValuesIn(kRefused),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST(ReportDescriptorTest, LimitsOnSizeNestingAndPushes) {
  std::string error;
  // A null pointer is accepted together with size 0 and gives a reason like other refusals.
  EXPECT_FALSE(ParseReportDescriptor(nullptr, 0, &error));
  EXPECT_EQ(error, "empty descriptor");
  Bytes big(kMaxDescriptorBytes + 1, 0x00);
  EXPECT_FALSE(ParseReportDescriptor(big.data(), big.size(), &error));

  Bytes deep;
  // The loop includes the limit, so it opens one collection too many. None is closed, so the
  // expected text also shows that depth is checked before the missing ends.
  for (int i = 0; i <= kMaxCollectionDepth; ++i) {
    deep.insert(deep.end(), {0xA1, 0x00});
  }
  EXPECT_FALSE(ParseReportDescriptor(deep.data(), deep.size(), &error));
  EXPECT_EQ(error, "collections nested too deep");

  // 0xA4 is a push item without data, so each byte is one push and the last one exceeds the limit.
  Bytes pushes(kMaxPushDepth + 1, 0xA4);
  EXPECT_FALSE(ParseReportDescriptor(pushes.data(), pushes.size(), &error));
  EXPECT_EQ(error, "push nested too deep");

  Bytes usages = {0x05, 0x0B, 0x09, 0x05, 0xA1, 0x01};
  // No main item follows these usages, so they pile up; the usage before the collection was
  // already used up by it.
  for (std::size_t i = 0; i <= kMaxUsages; ++i) {
    usages.insert(usages.end(), {0x09, 0x20});
  }
  EXPECT_FALSE(ParseReportDescriptor(usages.data(), usages.size(), &error));
  EXPECT_EQ(error, "too many usages before one main item");
}

TEST(ReportDescriptorTest, EveryPrefixOfAGoodDescriptorIsHandled) {
  for (const Bytes* good : {&kPlainHandset, &kHeadsetWithReportIds, &kArrayKeypadPhone}) {
    // Where the first collection closes (no data byte of these descriptors reads 0xC0).
    const std::size_t firstEnd =
        static_cast<std::size_t>(std::find(good->begin(), good->end(), 0xC0) - good->begin());
    for (std::size_t n = 0; n < good->size(); ++n) {
      // A copy of exactly n bytes, so that a read past it is a read past an allocation.
      const Bytes prefix(good->begin(), good->begin() + static_cast<std::ptrdiff_t>(n));
      // Fresh for each prefix, so that a reason left by an earlier one cannot affect the check
      // below.
      std::string error;
      const bool parsed = ParseReportDescriptor(prefix.data(), prefix.size(), &error).has_value();
      // Once the application collection is open, a cut anywhere leaves an item or the
      // collection unfinished.
      if (n >= 6 && n <= firstEnd) {
        EXPECT_FALSE(parsed) << n;
      }
      // Holds for all prefixes: a refusal comes with a reason and an accepted descriptor leaves
      // the text empty.
      EXPECT_EQ(parsed, error.empty()) << n;
    }
    EXPECT_TRUE(ParseReportDescriptor(good->data(), good->size()));
  }
}

} // namespace
} // namespace vkx::handset::test
