// Extra header fields of an account, added to the INVITEs of its outgoing calls. Headers
// that carry the dialog and transaction identity cannot be set, and a known header that
// may occur only once keeps its first value.
#pragma once

#include <list>
#include <map>
#include <string>

using CustomHeaderMap = std::map<std::string, std::list<std::string>>;

// 0 added; -1 a refused name (identity headers, names that are not a SIP token, values with
// line breaks or longer than kMaxCustomHeaderValue); -2 a second value of a single-value
// header.
int AddCustomHeader(const std::string& name, CustomHeaderMap& headers, const std::string& value);
// Removes one name with its values, or every header for a null name; always 0.
int ClearCustomHeader(const char* name, CustomHeaderMap& headers);

inline constexpr std::size_t kMaxCustomHeaderName = 64;
inline constexpr std::size_t kMaxCustomHeaderValue = 1024;
