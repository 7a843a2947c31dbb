// HID report descriptors: the items a device sends to describe its reports (USB HID 1.11,
// section 6.2.2), parsed into the fields a handset manager reads and writes.
// The descriptor comes from the device and is outside input: the parser never reads past the
// buffer, bounds every count and every size, and answers nothing for a descriptor it refuses.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vkx::handset {

enum class HidReportKind : std::uint8_t { Input, Output, Feature };

// One data element of a report: a variable element carries one usage (its bit field is the
// usage's value); an array element carries, in its bit field, the index of a usage of the
// field's usage list (UsageMin..UsageMax), or a value outside the list for "none".
struct HidField {
  HidReportKind Kind = HidReportKind::Input;
  std::uint8_t ReportId = 0; // 0 when the device numbers no reports
  bool Variable = true;
  bool Relative = false; // a momentary control (one-shot) rather than an on/off state
  bool Constant = false; // padding; never read or written
  std::uint16_t UsagePage = 0;
  std::uint16_t Usage = 0;                  // variable elements
  std::uint16_t UsageMin = 0, UsageMax = 0; // array elements
  std::uint32_t BitOffset = 0;              // from the first data byte (after the id)
  std::uint16_t BitSize = 0;                // 1..32
  std::int32_t LogicalMin = 0, LogicalMax = 0;
  std::uint16_t TopLevelPage = 0, TopLevelUsage = 0; // the application collection it is in
};

struct HidTopLevelCollection {
  std::uint16_t UsagePage = 0;
  std::uint16_t Usage = 0;
};

struct HidReportDescriptor {
  std::vector<HidTopLevelCollection> Collections;
  std::vector<HidField> Fields;
  bool UsesReportIds = false;
  // Bits of each report by kind and id, padding included.
  std::array<std::array<std::uint32_t, 256>, 3> ReportBits{};
  // Bytes of one report of that kind and id, without the id byte; 0 when there is none.
  std::size_t ReportLength(HidReportKind kind, std::uint8_t id) const;
  bool HasCollectionOnPage(std::uint16_t page) const;
};

// Limits that no real device comes near; a descriptor beyond them is refused.
inline constexpr std::size_t kMaxDescriptorBytes = 4096;  // what the kernel hands out at most
inline constexpr std::uint32_t kMaxReportCount = 1024;    // elements of one main item
inline constexpr std::uint32_t kMaxReportBits = 4096 * 8; // one report, id byte excluded
inline constexpr std::size_t kMaxFields = 8192;           // elements of the whole descriptor
inline constexpr std::size_t kMaxUsages = 1024;           // local usages before one main item
inline constexpr int kMaxCollectionDepth = 32;
inline constexpr int kMaxPushDepth = 8;

// Parses `size` bytes at `data`. Refused descriptors answer nothing and, when `error` is given,
// say why.
std::optional<HidReportDescriptor> ParseReportDescriptor(const std::uint8_t* data, std::size_t size,
                                                         std::string* error = nullptr);

} // namespace vkx::handset
