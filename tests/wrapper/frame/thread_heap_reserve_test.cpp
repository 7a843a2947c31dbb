// Heap room taken on a thread for a burst of allocations, grown step by step as accounts come.
#include "thread_heap_reserve.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>
#include <unistd.h>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif

namespace {

constexpr std::size_t kPerAccount = 40 * 1024;

// Each step grows the room from the one before, still held: only the new pages are written, so
// that growing the room account by account costs each page once (the room given back by the
// smaller one comes back mapped). Run on a thread of its own, whose heap holds nothing else.
TEST(ThreadHeapReserve, GrowingWritesOnlyTheNewPages) {
  if (RUNNING_ON_VALGRIND) {
    GTEST_SKIP() << "valgrind's allocator hands freed room out in its own order";
  }
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t block = 64 * 1024;
  const struct Step { int accounts; } steps[] = {{16}, {32}, {48}, {64}, {128}, {144}};
  std::thread([&] {
    std::unique_ptr<vkx::ThreadHeapReserve> room;
    int before = 0;
    for (const Step& step : steps) {
      const std::size_t bytes = static_cast<std::size_t>(step.accounts) * kPerAccount;
      auto grown = std::make_unique<vkx::ThreadHeapReserve>(bytes, block, room.get());
      const std::size_t added = static_cast<std::size_t>(step.accounts - before) * kPerAccount;
      EXPECT_GE(grown->reserved(), bytes - block) << step.accounts << " accounts";
      // The new room, and at most a block or two more (the fence kept apart from the heap's end);
      // a block's whole pages are 15 of its 16 when the library's header puts it off a page.
      EXPECT_LE(grown->pagesWritten(), (added + 2 * block) / page) << step.accounts << " accounts";
      EXPECT_GE(grown->pagesWritten(), (added - 2 * block) / page * 7 / 8)
          << step.accounts << " accounts";
      room = std::move(grown);
      before = step.accounts;
    }
  }).join();
}

// A room too small for two blocks is not taken, and writes nothing.
TEST(ThreadHeapReserve, TooSmallARoomIsNotTaken) {
  const vkx::ThreadHeapReserve room(64 * 1024);
  EXPECT_EQ(room.reserved(), 0u);
  EXPECT_EQ(room.pagesWritten(), 0u);
}

} // namespace
