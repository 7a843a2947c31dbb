// Entries for the custom header fields of SIP accounts (195 and 196).
#pragma once

namespace entries {

int SetUserCustomHeader(int userId, const char* name, const char* value);
int ClearUserCustomHeader(int userId, const char* name);

} // namespace entries
