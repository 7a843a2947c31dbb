// Custom header fields of a SIP account: added to the INVITE of each of its outgoing calls.
#pragma once

#include <list>
#include <map>
#include <string>

using CustomHeaderMap = std::map<std::string, std::list<std::string>>;

// 0 added; -1 a header that carries the stack's dialog or transaction identity; -2 a second
// value of a single-value header, a null text, a name that is not a header token or a value
// with a line break.
int AddCustomHeader(const char* name, CustomHeaderMap& headers, const char* value);
// Removes one name with all its values, or every header for a null name. Always 0.
int ClearCustomHeader(const char* name, CustomHeaderMap& headers);
