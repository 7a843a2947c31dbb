/*
 * Parses a HID report descriptor into its top-level collections, the length of each report and the
 * position, range and usages of its elements. The parser walks the items once: global items change
 * a state that lasts, local items gather usages for the next main item, and a main item opens or
 * closes a collection or turns both states into fields. The first broken rule or exceeded limit
 * ends the parse with a reason and no result, so callers never see half a descriptor.
 */
#include "hid_report_descriptor.h"

#include <algorithm>

namespace vkx::handset {

namespace {

// Item types and tags of short items.
constexpr int kTypeMain = 0, kTypeGlobal = 1, kTypeLocal = 2;
constexpr int kMainInput = 0x8, kMainOutput = 0x9, kMainCollection = 0xA, kMainFeature = 0xB,
              kMainEndCollection = 0xC;
constexpr int kGlobalUsagePage = 0x0, kGlobalLogicalMin = 0x1, kGlobalLogicalMax = 0x2,
              kGlobalReportSize = 0x7, kGlobalReportId = 0x8, kGlobalReportCount = 0x9,
              kGlobalPush = 0xA, kGlobalPop = 0xB;
constexpr int kLocalUsage = 0x0, kLocalUsageMin = 0x1, kLocalUsageMax = 0x2;
constexpr std::uint8_t kLongItemPrefix = 0xFE;
constexpr std::uint32_t kMaxReportSize = 256; // bits of one element, the most a device may say

// The values that stay in force from one main item to the next; push and pop save and restore them
// as a whole.
struct GlobalState {
  std::uint16_t UsagePage = 0;
  std::int32_t LogicalMin = 0;
  std::uint32_t LogicalMaxRaw = 0;
  int LogicalMaxSize = 0;
  std::uint32_t ReportSize = 0;
  std::uint32_t ReportCount = 0;
  std::uint8_t ReportId = 0;
};

// A usage as written: a short usage takes its page from the global state when the main item
// runs; a four-byte usage carries its own page in the upper half.
struct LocalUsage {
  std::uint32_t Value = 0;
  bool Extended = false;
};

// Holds only what was written since the last main item; Main clears it.
struct LocalState {
  std::vector<LocalUsage> Usages;
  std::optional<LocalUsage> Min, Max;
};

// Items are little-endian: 2C 01 gives 0x012C = 300. An item without data reads as 0.
std::uint32_t ReadUnsigned(const std::uint8_t* p, int size) {
  std::uint32_t v = 0;
  for (int i = 0; i < size; ++i) {
    v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
  }
  return v;
}

// The size written decides the sign: 0xFF in one byte is -1, but in two bytes it is 255.
std::int32_t SignExtend(std::uint32_t v, int size) {
  if (size == 1) {
    return static_cast<std::int8_t>(v);
  }
  if (size == 2) {
    return static_cast<std::int16_t>(v);
  }
  return static_cast<std::int32_t>(v);
}

// The result has the page in the upper half and the usage in the lower: page 0x0B with usage 0x20
// gives 0x000B0020.
std::uint32_t Resolve(const LocalUsage& u, std::uint16_t page) {
  return u.Extended ? u.Value : (static_cast<std::uint32_t>(page) << 16) | (u.Value & 0xFFFF);
}

// Good for one Run only, which moves the result out and leaves the states as the last item left
// them.
class Parser {
public:
  Parser(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  std::optional<HidReportDescriptor> Run(std::string& error) {
    if (size_ == 0) {
      error = "empty descriptor";
      return std::nullopt;
    }
    if (size_ > kMaxDescriptorBytes) {
      error = "descriptor longer than " + std::to_string(kMaxDescriptorBytes) + " bytes";
      return std::nullopt;
    }
    std::size_t pos = 0;
    while (pos < size_) {
      const std::uint8_t prefix = data_[pos];
      // Must be tested before the short-item decoding, which would take 0xFE for a reserved item
      // with two data bytes and lose its place.
      if (prefix == kLongItemPrefix) {
        // Long items carry their own length; nothing in them concerns us.
        if (size_ - pos < 3) {
          return Fail(error, "truncated long item");
        }
        const std::size_t length = data_[pos + 1];
        // Lengths are compared by subtraction, which cannot wrap because the bytes already passed
        // were checked first.
        if (size_ - pos - 3 < length) {
          return Fail(error, "long item runs past the descriptor");
        }
        pos += 3 + length;
        continue;
      }
      // The prefix holds size, type and tag from the lowest bit up, and size code 3 means four
      // bytes. 0x95 0x08 gives size 1, type 1 (global) and tag 9, so a report count of 8.
      const int sizeCode = prefix & 0x3;
      const int dataSize = sizeCode == 3 ? 4 : sizeCode;
      if (size_ - pos - 1 < static_cast<std::size_t>(dataSize)) {
        return Fail(error, "item runs past the descriptor");
      }
      const std::uint8_t* itemData = data_ + pos + 1;
      const int type = (prefix >> 2) & 0x3;
      const int tag = prefix >> 4;
      pos += 1 + dataSize;
      const std::uint32_t value = ReadUnsigned(itemData, dataSize);
      bool ok = true;
      switch (type) {
      case kTypeMain:
        ok = Main(tag, value, error);
        break;
      case kTypeGlobal:
        ok = Global(tag, value, dataSize, error);
        break;
      case kTypeLocal:
        ok = Local(tag, value, dataSize, error);
        break;
      default:
        break; // reserved item type: skipped
      }
      if (!ok) {
        return std::nullopt;
      }
    }
    // The end of the data must find every collection closed.
    if (depth_ != 0) {
      return Fail(error, "collection not closed");
    }
    return std::move(out_);
  }

private:
  std::nullopt_t Fail(std::string& error, const char* why) {
    error = why;
    return std::nullopt;
  }

  bool Global(int tag, std::uint32_t value, int dataSize, std::string& error) {
    switch (tag) {
    case kGlobalUsagePage:
      global_.UsagePage = static_cast<std::uint16_t>(value);
      break;
    case kGlobalLogicalMin:
      global_.LogicalMin = SignExtend(value, dataSize);
      break;
    case kGlobalLogicalMax:
      // Kept as written, because the sign depends on the minimum in force when a main item runs:
      // one byte FF is 255 with a minimum of 0 and -1 with a minimum of -127.
      global_.LogicalMaxRaw = value;
      global_.LogicalMaxSize = dataSize;
      break;
    case kGlobalReportSize:
      if (value > kMaxReportSize) {
        error = "report size beyond 256 bits";
        return false;
      }
      global_.ReportSize = value;
      break;
    case kGlobalReportCount:
      if (value > kMaxReportCount) {
        error = "report count beyond " + std::to_string(kMaxReportCount);
        return false;
      }
      global_.ReportCount = value;
      break;
    case kGlobalReportId:
      // Id 0 is left to devices without numbered reports, and the upper bound makes the cast below
      // exact.
      if (value == 0 || value > 255) {
        error = "report id outside 1..255";
        return false;
      }
      global_.ReportId = static_cast<std::uint8_t>(value);
      // Holds for the whole descriptor: from then on every input report is taken to begin with its
      // id.
      out_.UsesReportIds = true;
      break;
    case kGlobalPush:
      if (stack_.size() >= static_cast<std::size_t>(kMaxPushDepth)) {
        error = "push nested too deep";
        return false;
      }
      stack_.push_back(global_);
      break;
    case kGlobalPop:
      if (stack_.empty()) {
        error = "pop without push";
        return false;
      }
      // The report id goes back too, so later elements are added to the report that was current at
      // the push.
      global_ = stack_.back();
      stack_.pop_back();
      break;
    default:
      break; // physical range, units: not needed
    }
    return true;
  }

  bool Local(int tag, std::uint32_t value, int dataSize, std::string& error) {
    // Resolving waits for the main item, since the usage page may still change after a short
    // usage.
    const LocalUsage usage{value, dataSize == 4};
    switch (tag) {
    case kLocalUsage:
      if (local_.Usages.size() >= kMaxUsages) {
        error = "too many usages before one main item";
        return false;
      }
      local_.Usages.push_back(usage);
      break;
    case kLocalUsageMin:
      local_.Min = usage;
      break;
    case kLocalUsageMax:
      local_.Max = usage;
      break;
    default:
      break; // designators, strings, delimiters: not needed
    }
    return true;
  }

  bool Main(int tag, std::uint32_t value, std::string& error) {
    bool ok = true;
    switch (tag) {
    case kMainCollection:
      if (depth_ >= kMaxCollectionDepth) {
        error = "collections nested too deep";
        return false;
      }
      // Only the outermost collection is recorded; inner ones just count towards the depth, and
      // their elements belong to the outer one.
      if (depth_ == 0) {
        HidTopLevelCollection c;
        c.UsagePage = global_.UsagePage;
        if (!local_.Usages.empty()) {
          // The first usage names the collection and may bring its own page: 0x000B0005 gives page
          // 0x0B and usage 5.
          const std::uint32_t u = Resolve(local_.Usages.front(), global_.UsagePage);
          c.UsagePage = static_cast<std::uint16_t>(u >> 16);
          c.Usage = static_cast<std::uint16_t>(u);
        }
        out_.Collections.push_back(c);
        top_ = c;
      }
      ++depth_;
      break;
    case kMainEndCollection:
      if (depth_ == 0) {
        error = "end of a collection that was never opened";
        return false;
      }
      --depth_;
      break;
    case kMainInput:
      ok = AddFields(HidReportKind::Input, value, error);
      break;
    case kMainOutput:
      ok = AddFields(HidReportKind::Output, value, error);
      break;
    case kMainFeature:
      ok = AddFields(HidReportKind::Feature, value, error);
      break;
    default:
      break;
    }
    // Usages must not leak into the next main item, so they go even after a collection item or an
    // unknown tag.
    local_ = {};
    return ok;
  }

  bool AddFields(HidReportKind kind, std::uint32_t flags, std::string& error) {
    const std::uint32_t size = global_.ReportSize;
    const std::uint32_t count = global_.ReportCount;
    // Each kind and id has its own running length, so a report continues where it stopped even
    // when items of other reports come between.
    std::uint32_t& offset = out_.ReportBits[static_cast<int>(kind)][global_.ReportId];
    // Computed in 64 bits, so the limit is tested on the true sum and not on a wrapped one.
    const std::uint64_t bits = static_cast<std::uint64_t>(size) * count;
    if (offset + bits > kMaxReportBits) {
      error = "report longer than " + std::to_string(kMaxReportBits / 8) + " bytes";
      return false;
    }
    const std::uint32_t start = offset;
    // Advanced before the skip below, because padding still takes up room: two 1-bit keys and six
    // constant bits put the next element at bit 8.
    offset += static_cast<std::uint32_t>(bits);
    const bool constant = flags & 0x1;
    if (constant || size == 0 || count == 0 || size > 32) {
      return true; // padding, or a blob we neither read nor write
    }
    // Tests the whole count before adding anything, including elements that are later skipped for
    // lack of a usage.
    if (out_.Fields.size() + count > kMaxFields) {
      error = "too many report elements";
      return false;
    }
    HidField field;
    field.Kind = kind;
    field.ReportId = global_.ReportId;
    // Flags of 0x02 mean a variable, absolute element; 0x06 adds relative, which the device code
    // treats as momentary.
    field.Variable = flags & 0x2;
    field.Relative = flags & 0x4;
    field.BitSize = static_cast<std::uint16_t>(size);
    field.LogicalMin = global_.LogicalMin;
    // A maximum written in fewer bytes than it needs reads negative; when the minimum is not
    // negative the maximum is meant unsigned.
    field.LogicalMax =
        global_.LogicalMin < 0
            ? SignExtend(global_.LogicalMaxRaw, global_.LogicalMaxSize)
            : static_cast<std::int32_t>(std::min<std::uint32_t>(global_.LogicalMaxRaw, 0x7FFFFFFF));
    // Lets the device code tell a telephony element from one that merely shares its usage but sits
    // in another collection.
    field.TopLevelPage = top_.UsagePage;
    field.TopLevelUsage = top_.Usage;

    std::optional<std::uint32_t> min, max;
    if (local_.Min) {
      min = Resolve(*local_.Min, global_.UsagePage);
    }
    if (local_.Max) {
      max = Resolve(*local_.Max, global_.UsagePage);
    }
    // Both carry their page in the upper half, so the order is tested across pages as well.
    if (min && max && *min > *max) {
      error = "usage minimum above usage maximum";
      return false;
    }
    for (std::uint32_t i = 0; i < count; ++i) {
      HidField f = field;
      f.BitOffset = start + i * size;
      if (f.Variable) {
        std::uint32_t usage = 0;
        if (!local_.Usages.empty()) {
          // Elements beyond the list repeat its last usage: usages 0x20 and 0x2F with a count of 3
          // give 0x20, 0x2F, 0x2F.
          usage = Resolve(local_.Usages[std::min<std::size_t>(i, local_.Usages.size() - 1)],
                          global_.UsagePage);
        } else if (min && max) {
          // A range is handed out one by one and then stays at its end: 0x17..0x19 with a count of
          // 4 gives 0x17, 0x18, 0x19, 0x19.
          usage = std::min(*min + i, *max);
        } else if (min) {
          usage = *min;
        } else {
          continue; // an element without a usage means nothing to us
        }
        f.UsagePage = static_cast<std::uint16_t>(usage >> 16);
        f.Usage = static_cast<std::uint16_t>(usage);
        f.UsageMin = f.UsageMax = f.Usage;
      } else {
        std::uint32_t lo = 0, hi = 0;
        // Every slot of an array gets the whole range, since a slot reports which usage is active
        // and is not tied to one.
        if (min && max) {
          lo = *min;
          hi = *max;
        } else if (!local_.Usages.empty()) {
          lo = Resolve(local_.Usages.front(), global_.UsagePage);
          hi = Resolve(local_.Usages.back(), global_.UsagePage);
          if ((lo >> 16) != (hi >> 16) || lo > hi) {
            hi = lo;
          }
        } else {
          continue;
        }
        if ((lo >> 16) != (hi >> 16)) {
          // A field has room for one page only, so a range that runs into another page is cut at
          // the end of its first.
          hi = lo | 0xFFFF;
        }
        f.UsagePage = static_cast<std::uint16_t>(lo >> 16);
        f.UsageMin = static_cast<std::uint16_t>(lo);
        f.UsageMax = static_cast<std::uint16_t>(hi);
      }
      out_.Fields.push_back(f);
    }
    return true;
  }

  const std::uint8_t* data_;
  std::size_t size_;
  HidReportDescriptor out_;
  GlobalState global_;
  LocalState local_;
  std::vector<GlobalState> stack_;
  int depth_ = 0;
  HidTopLevelCollection top_;
};

} // namespace

std::size_t HidReportDescriptor::ReportLength(HidReportKind kind, std::uint8_t id) const {
  // Rounds up to whole bytes, so 9 bits need 2. The id byte is not counted.
  return (ReportBits[static_cast<int>(kind)][id] + 7) / 8;
}

bool HidReportDescriptor::HasCollectionOnPage(std::uint16_t page) const {
  return std::any_of(Collections.begin(), Collections.end(),
                     [page](const HidTopLevelCollection& c) { return c.UsagePage == page; });
}

std::optional<HidReportDescriptor> ParseReportDescriptor(const std::uint8_t* data, std::size_t size,
                                                         std::string* error) {
  std::string why;
  // A null pointer with size 0 passes on to the parser, which reports an empty descriptor.
  if (!data && size != 0) {
    why = "no data";
    if (error) {
      *error = why;
    }
    return std::nullopt;
  }
  Parser parser(data, size);
  auto result = parser.Run(why);
  // The caller's text is written on failure only and keeps its old content on success.
  if (!result && error) {
    *error = why;
  }
  return result;
}

} // namespace vkx::handset
