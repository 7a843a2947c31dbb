// Heap room taken on a thread for a burst of allocations, grown step by step as accounts come.
#include "thread_heap_reserve.h"

#include <gtest/gtest.h>

#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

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

long ThreadMinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt;
}

// A heap that an ended thread left behind has free chunks between the smaller room's blocks
// whose pages nobody wrote lately (the kernel took them back, or a fork made them copy-on-write).
// A block the larger room takes there is written like any new one, so that the burst the room
// is for does not fault on it later.
TEST(ThreadHeapReserve, GrowingWritesABlockBetweenTheSmallerRoomsBlocks) {
  if (RUNNING_ON_VALGRIND) {
    GTEST_SKIP() << "valgrind's allocator hands freed room out in its own order";
  }
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t block = 64 * 1024;
  std::thread([&] {
    // Room of exactly a block's size on either side of a larger chunk whose inner pages the
    // kernel holds no more; blocks in use keep them apart, and from free room below.
    void* pinBelow = std::malloc(block);
    void* low = std::malloc(block);
    void* pinLow = std::malloc(64);
    auto* hole = static_cast<char*>(std::malloc(block + block / 2));
    void* pinHole = std::malloc(64);
    void* high = std::malloc(block);
    void* pinHigh = std::malloc(64);
    const auto holeBegin = (reinterpret_cast<std::uintptr_t>(hole) + 2 * page - 1) / page * page;
    const auto holeEnd = (reinterpret_cast<std::uintptr_t>(hole) + block) / page * page;
    ASSERT_EQ(madvise(reinterpret_cast<void*>(holeBegin), holeEnd - holeBegin, MADV_DONTNEED), 0);
    // The rooms' own small bookkeeping finds freed room of its sizes, not the exact fits.
    for (std::size_t size = 16; size <= 512; size *= 2) {
      void* small[7];
      for (void*& p : small) {
        p = std::malloc(size);
      }
      for (void* p : small) {
        std::free(p);
      }
    }
    std::free(low);
    std::free(high);
    // The smaller room takes room below the hole and above it; the hole is freed after it, and the
    // larger room takes it right after the smaller room's own free block (the best fit beside the
    // heap's end).
    auto room = std::make_unique<vkx::ThreadHeapReserve>(2 * block, block);
    ASSERT_EQ(room->reserved(), block);
    std::free(hole);
    auto grown = std::make_unique<vkx::ThreadHeapReserve>(4 * block, block, room.get());
    ASSERT_GE(grown->reserved(), 3 * block);
    room.reset();
    // The grown room's pages in the hole are mapped: writing them now faults on none of them.
    const long before = ThreadMinorFaults();
    for (std::uintptr_t at = holeBegin; at < holeEnd; at += page) {
      *reinterpret_cast<volatile char*>(at) = 1;
    }
    EXPECT_LE(ThreadMinorFaults() - before, 1) << (holeEnd - holeBegin) / page << " pages";
    grown.reset();
    std::free(pinBelow);
    std::free(pinLow);
    std::free(pinHole);
    std::free(pinHigh);
  }).join();
}

// Anonymous memory of this process backed by huge pages (kB).
long AnonHugeKb() {
  std::ifstream smaps("/proc/self/smaps_rollup");
  std::string key;
  long kb = 0;
  while (smaps >> key) {
    if (key == "AnonHugePages:") {
      smaps >> kb;
      return kb;
    }
    smaps.ignore(1 << 12, '\n');
  }
  return 0;
}

// A room of many megabytes is backed by huge pages where the kernel offers them on request: the
// stack's per-account nodes spread over it are then walked without a miss of the address cache
// per node.
TEST(ThreadHeapReserve, ALargeRoomIsBackedByHugePages) {
  std::string thp;
  std::getline(std::ifstream("/sys/kernel/mm/transparent_hugepage/enabled"), thp);
  if (RUNNING_ON_VALGRIND || thp.find("[never]") != std::string::npos || thp.empty()) {
    GTEST_SKIP() << "no transparent huge pages here";
  }
  std::thread([] {
    const long before = AnonHugeKb();
    const vkx::ThreadHeapReserve room(2000 * kPerAccount);
    ASSERT_GT(room.reserved(), 0u);
    // 80 MB taken from heaps of 64 MB: at least several whole 2 MiB pages inside each.
    EXPECT_GE(AnonHugeKb() - before, 16 * 1024);
  }).join();
}

// A room too small for two blocks is not taken, and writes nothing.
TEST(ThreadHeapReserve, TooSmallARoomIsNotTaken) {
  const vkx::ThreadHeapReserve room(64 * 1024);
  EXPECT_EQ(room.reserved(), 0u);
  EXPECT_EQ(room.pagesWritten(), 0u);
}

} // namespace
