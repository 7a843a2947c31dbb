/*
 * Turns the text of XML elements and of loose strings into colours, integers, flags and
 * enumeration numbers, with a caller's default where the text gives nothing usable. The element
 * readers find a child of the node and hand its text to plain parsers that know nothing of XML;
 * names go through LookupValue and one of the constant tables. A missing element and an unreadable
 * one are not always treated alike: ReadFlag and ReadTableValue use the default for a missing
 * element only.
 */
#include "skin/skin_values.h"

#include <cstdint>
#include <cstring>

namespace vkx::skin {

// The names are views of string literals, so they stay valid for the whole run. The vectors are
// filled during dynamic initialisation, so a static initialiser in another source file may run
// before they hold anything.
const TValueTable kListBoxBorderStyleTable = {{"none", 0}, {"single", 1}};
const TValueTable kTextAlignmentTable = {{"left", 0}, {"center", 2}, {"right", 1}};
const TValueTable kComboBoxStyleTable = {{"dropdown", 0}, {"dropdownlist", 2}, {"simple", 1}};
const TValueTable kScrollBarsTable = {{"none", 0}, {"vertical", 2}, {"horizontal", 1}, {"both", 3}};
const TValueTable kProgressBarLookTable = {{"glass", 1}, {"metal", 0}};
const TValueTable kProgressBarKindTable = {{"flat", 0}, {"cylinder", 1}};
const TValueTable kPaintModeTable = {{"crop", 1}, {"normal", 0}, {"transparent", 2}};
const TValueTable kDrawingStyleTable = {{"draw", 0}, {"image", 1}};
const TValueTable kTickMarksTable = {{"both", 2}, {"bottom_right", 0}, {"top_left", 1}};
const TValueTable kTickStyleTable = {{"none", 0}, {"auto", 1}, {"manual", 2}};
const TValueTable kOrientationTable = {{"horizontal", 0}, {"vertical", 1}};
// Consecutive numbers, not bits: bold is 0, so the values cannot be OR-ed together as they stand.
const TValueTable kFontStyleTable = {
    {"bold", 0}, {"italic", 1}, {"underline", 2}, {"strikeout", 3}};
const TValueTable kAlignTable = {{"none", 0}, {"client", 5}, {"left", 3},
                                 {"top", 1},  {"right", 4},  {"bottom", 2}};
const TValueTable kGradientStyleTable = {
    {"RadialC", 0},     {"RadialT", 1},     {"RadialB", 2},     {"RadialL", 3},
    {"RadialR", 4},     {"RadialTL", 5},    {"RadialTR", 6},    {"RadialBL", 7},
    {"RadialBR", 8},    {"LinearH", 9},     {"LinearV", 10},    {"ReflectedH", 11},
    {"ReflectedV", 12}, {"DiagonalLF", 13}, {"DiagonalLB", 14}, {"DiagonalRF", 15},
    {"DiagonalRB", 16}, {"ArrowL", 17},     {"ArrowR", 18},     {"ArrowU", 19},
    {"ArrowD", 20},     {"Diamond", 21},    {"Butterfly", 22}};
const TValueTable kFormBorderStyleTable = {
    {"none", 0}, {"single", 1}, {"dialog", 3}, {"sizable", 2}};
const TValueTable kControlKindTable = {{"button", 0},      {"panel", 1},
                                       {"groupbox", 2},    {"combobox", 3},
                                       {"label", 4},       {"trackbar", 5},
                                       {"progressbar", 6}, {"memo", 7},
                                       {"statusbar", 8},   {"track_and_progressbar", 9},
                                       {"line", 10},       {"image", 11},
                                       {"listbox", 12}};

ui::TColor ReadColorText(const char* text, ui::TColor def) {
  if (text == nullptr || *text == '\0') {
    return def;
  }
  std::uint64_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    int digit;
    if (*p >= '0' && *p <= '9') {
      digit = *p - '0';
    } else if (*p >= 'a' && *p <= 'f') {
      digit = *p - 'a' + 10;
    } else if (*p >= 'A' && *p <= 'F') {
      digit = *p - 'A' + 10;
    } else {
      return def;
    }
    value = value * 16 + static_cast<std::uint64_t>(digit);
    // Tested after each digit, so the 64-bit value cannot overflow however long the text is:
    // "100000000" is refused at its ninth digit, while leading zeros do no harm.
    if (value > 0xFFFFFFFFull) {
      return def;
    }
  }
  return static_cast<ui::TColor>(static_cast<std::uint32_t>(value));
}

int ReadIntegerText(const char* text, int def) {
  if (text == nullptr) {
    return def;
  }
  const char* p = text;
  bool negative = false;
  if (*p == '-' || *p == '+') {
    negative = *p == '-';
    ++p;
  }
  // A sign with no digits gives def, as empty text does.
  if (*p == '\0') {
    return def;
  }
  std::int64_t value = 0;
  for (; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') {
      return def;
    }
    value = value * 10 + (*p - '0');
    // Lets the magnitude reach 2147483648, one above the largest int, because "-2147483648" needs
    // it. The same digits without the minus are refused once the sign has been applied.
    if (value > 0x80000000LL) {
      return def;
    }
  }
  value = negative ? -value : value;
  if (value > 0x7FFFFFFFLL) {
    return def;
  }
  return static_cast<int>(value);
}

int LookupValue(const TValueTable& table, std::string_view name, int fallback) {
  for (const auto& [entry, value] : table) {
    if (entry == name) {
      return value;
    }
  }
  return fallback;
}

ui::TColor ReadColor(const pugi::xml_node& node, const char* element, ui::TColor def) {
  const pugi::xml_node child = node.child(element);
  return child ? ReadColorText(child.child_value(), def) : def;
}

int ReadInteger(const pugi::xml_node& node, const char* element, int def) {
  const pugi::xml_node child = node.child(element);
  return child ? ReadIntegerText(child.child_value(), def) : def;
}

bool ReadFlag(const pugi::xml_node& node, const char* element, bool def) {
  const pugi::xml_node child = node.child(element);
  if (!child) {
    return def;
  }
  // The fallback is 0, not def: an element holding "yes" is false even where def is true.
  return ReadIntegerText(child.child_value(), 0) != 0;
}

// A present but empty element gives an empty string, not def.
QString ReadText(const pugi::xml_node& node, const char* element, const QString& def) {
  const pugi::xml_node child = node.child(element);
  return child ? QString::fromUtf8(child.child_value()) : def;
}

int ReadTableValue(const pugi::xml_node& node, const char* element, const TValueTable& table,
                   int def) {
  const pugi::xml_node child = node.child(element);
  // With kAlignTable, "Left" misses by its case and gives 0, the number of "none", whatever def
  // is. The text is not trimmed, so a blank around a name misses too.
  return child ? LookupValue(table, child.child_value(), 0) : def;
}

bool SkinValueToBool(const QString& text, bool def) {
  const QString trimmed = text.trimmed();
  if (trimmed == QLatin1String("0")) {
    return false;
  }
  if (trimmed == QLatin1String("1")) {
    return true;
  }
  return def;
}

TFormBorderStyle SkinValueToBorderStyle(const QString& text, TFormBorderStyle def) {
  // The table's numbers run from 0 to 3, so -1 tells an unknown name from "none", which is 0.
  const int value = LookupValue(kFormBorderStyleTable, text.toStdString(), -1);
  return value < 0 ? def : static_cast<TFormBorderStyle>(value);
}

} // namespace vkx::skin
