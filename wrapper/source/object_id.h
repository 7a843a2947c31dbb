// The process-wide object-id counter shared by every kind of object the caller addresses by number.
#pragma once

namespace vkx {

// Returns the next id and advances the counter; never returns -1. Any thread.
int NextObjectId();

// Reseeds the counter (the library seeds it pseudo-randomly from 0 to 32767 when it is loaded).
void SetNextObjectId(int value);

} // namespace vkx
