// Readers of the value forms of skin documents: colours, integers, flags and named values.
#pragma once

#include <QString>
#include <pugixml.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "skin/kv_form.h"
#include "ui/color.h"

namespace vkx::skin {

// A table of names (matched exactly, by case) and the numbers they stand for.
using TValueTable = std::vector<std::pair<std::string_view, int>>;

extern const TValueTable kListBoxBorderStyleTable;
extern const TValueTable kTextAlignmentTable;
extern const TValueTable kComboBoxStyleTable;
extern const TValueTable kScrollBarsTable;
extern const TValueTable kProgressBarLookTable;
extern const TValueTable kProgressBarKindTable;
extern const TValueTable kPaintModeTable;
extern const TValueTable kDrawingStyleTable;
extern const TValueTable kTickMarksTable;
extern const TValueTable kTickStyleTable;
extern const TValueTable kOrientationTable;
extern const TValueTable kFontStyleTable;
extern const TValueTable kAlignTable;
extern const TValueTable kGradientStyleTable;
extern const TValueTable kFormBorderStyleTable;
extern const TValueTable kControlKindTable;

// Hexadecimal text without prefix ($00BBGGRR); text that is not hexadecimal or does not fit in
// 32 bits gives def. Longer text is read whole ("007F7F7F1" is $07F7F7F1).
ui::TColor ReadColorText(const char* text, ui::TColor def);
// Decimal text with an optional sign; anything else gives def.
int ReadIntegerText(const char* text, int def);
// The entry of the table for name, or fallback when no entry matches.
int LookupValue(const TValueTable& table, std::string_view name, int fallback);

// Readers of a child element of node: a missing element gives def.
ui::TColor ReadColor(const pugi::xml_node& node, const char* element, ui::TColor def);
int ReadInteger(const pugi::xml_node& node, const char* element, int def);
// Any decimal integer, non-zero true; text that does not convert is false.
bool ReadFlag(const pugi::xml_node& node, const char* element, bool def);
QString ReadText(const pugi::xml_node& node, const char* element, const QString& def);
// A missing element gives def; a name outside the table gives 0.
int ReadTableValue(const pugi::xml_node& node, const char* element, const TValueTable& table,
                   int def);

// After trimming blanks "0" false, "1" true, anything else def.
bool SkinValueToBool(const QString& text, bool def);
// The form border style table; def when no entry matches.
TFormBorderStyle SkinValueToBorderStyle(const QString& text, TFormBorderStyle def);

} // namespace vkx::skin
