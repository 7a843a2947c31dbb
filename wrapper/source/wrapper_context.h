// The caller-owned record of entry functions. Word 0 is the interface version the caller
// understands; entry n is word n. Words are pointer-sized.
#pragma once

#include <cstdint>

inline constexpr int kWrapperEntryCount = 225;
inline constexpr int kWrapperMaxVersion = 20;

struct WrapperContext {
  std::intptr_t Version;
  void* Entries[kWrapperEntryCount]; // Entries[n - 1] is entry n

  void* entry(int n) const { return Entries[n - 1]; }
};

// Writes the entries of every version block up to ctx->Version; -1 for a null record.
int FillWrapperContext(WrapperContext* ctx);

// The highest entry a version block writes (0 for version 0).
int LastEntryOfVersion(int version);
