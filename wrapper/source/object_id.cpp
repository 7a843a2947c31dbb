#include "object_id.h"

#include <atomic>
#include <cstdlib>
#include <ctime>

namespace vkx {
namespace {

int SeedCounter() {
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  return std::rand() % 32768;
}

std::atomic<int> g_counter{SeedCounter()};

} // namespace

int NextObjectId() {
  int current = g_counter.load(std::memory_order_relaxed);
  for (;;) {
    // -1 is the failure code of every entry, so it is skipped: hand out 0 and move on to 1.
    const int handed = current == -1 ? 0 : current;
    // Wrap from INT_MAX to INT_MIN without signed overflow.
    const int next = static_cast<int>(static_cast<unsigned>(handed) + 1u);
    if (g_counter.compare_exchange_weak(current, next, std::memory_order_relaxed)) {
      return handed;
    }
  }
}

void SetNextObjectId(int value) {
  g_counter.store(value, std::memory_order_relaxed);
}

} // namespace vkx
