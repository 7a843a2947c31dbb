// Entry 221: the account probe.
#pragma once

namespace entries {

// Starts an account probe; its id goes to outId. 0, or -2 before Init.
int StartProbe(const char* domain, const char* proxy, const char* user, const char* authUser,
               const char* password, int* outId);

} // namespace entries
