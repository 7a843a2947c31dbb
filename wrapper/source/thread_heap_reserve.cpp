#include "thread_heap_reserve.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <vector>

namespace vkx {

namespace {

// The C library's bookkeeping in front of each block it hands out (two words).
constexpr std::uintptr_t kChunkHeader = 2 * sizeof(std::size_t);

// Linux's MADV_COLLAPSE (6.1 on), which the C library's headers do not name yet; kernels without
// it refuse it and nothing changes.
#ifdef MADV_COLLAPSE
constexpr int kCollapse = MADV_COLLAPSE;
#else
constexpr int kCollapse = 25;
#endif

// Maps the whole pages inside a block now, with one write per page. Asking the kernel to map them
// (MADV_POPULATE_WRITE) is not enough under a hypervisor that backs a guest's memory lazily:
// the first write to each page then still costs tens of microseconds, only later, inside the
// burst the reserve is for.
std::size_t MapPages(void* block, std::size_t bytes, std::size_t page) {
  const auto begin = reinterpret_cast<std::uintptr_t>(block);
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t end = (begin + bytes) / page * page;
  std::size_t written = 0;
  for (std::uintptr_t at = first; at < end; at += page) {
    *reinterpret_cast<volatile char*>(at) = 0;
    ++written;
  }
  return written;
}

// Asks the kernel to back the whole 2 MiB pages inside [begin, end) with huge pages. The stack
// keeps a list of its registrations, one node per account, each in its own small page of this
// heap, and walks the whole list for every REGISTER: with small pages a walk at a few thousand
// accounts misses the address cache at nearly every node.
void AdviseHugePages(std::uintptr_t begin, std::uintptr_t end) {
  constexpr std::uintptr_t kHugePage = 2 * 1024 * 1024;
  const std::uintptr_t first = (begin + kHugePage - 1) / kHugePage * kHugePage;
  const std::uintptr_t last = end / kHugePage * kHugePage;
  if (first < last) {
    // Only advice: where the kernel has no huge pages the room is mapped as before. The heap
    // already wrote a header into each block it handed out, so the small pages holding them
    // are made into huge ones now (their content kept); later faults in the span take huge
    // pages of their own.
    void* at = reinterpret_cast<void*>(first);
    madvise(at, last - first, MADV_HUGEPAGE);
    madvise(at, last - first, kCollapse);
  }
}

// Sorts the spans and merges those that touch or overlap.
void MergeSpans(std::vector<std::pair<std::uintptr_t, std::uintptr_t>>& spans) {
  std::sort(spans.begin(), spans.end());
  std::size_t kept = 0;
  for (const auto& span : spans) {
    if (kept > 0 && span.first <= spans[kept - 1].second) {
      spans[kept - 1].second = std::max(spans[kept - 1].second, span.second);
    } else {
      spans[kept++] = span;
    }
  }
  spans.resize(kept);
}

} // namespace

bool ThreadHeapReserve::Written(std::uintptr_t begin, std::uintptr_t end) const {
  if (reserved_ == 0) {
    return false;
  }
  // The last span starting at or before `begin`.
  auto after = std::upper_bound(written_.begin(), written_.end(),
                                std::make_pair(begin, std::numeric_limits<std::uintptr_t>::max()));
  return after != written_.begin() && std::prev(after)->second >= end;
}

ThreadHeapReserve::ThreadHeapReserve(std::size_t bytes, std::size_t blockBytes,
                                     const ThreadHeapReserve* grownFrom) {
  const long pageSize = sysconf(_SC_PAGESIZE);
  const std::size_t page = pageSize > 0 ? static_cast<std::size_t>(pageSize) : 4096;
  if (blockBytes < page || bytes < 2 * blockBytes) {
    return;
  }
  std::vector<void*> blocks;
  blocks.reserve(bytes / blockBytes);
  for (std::size_t taken = 0; taken < bytes; taken += blockBytes) {
    void* block = std::malloc(blockBytes);
    if (!block) {
      break;
    }
    const auto begin = reinterpret_cast<std::uintptr_t>(block);
    // With the library's header before it, which the library wrote as it handed the block out:
    // blocks taken one after another then make one span.
    written_.emplace_back(begin - std::min(begin, kChunkHeader), begin + blockBytes);
    blocks.push_back(block);
  }
  // The advice goes on each run of blocks taken one after another (heap memory only, never
  // what lies between two of the thread's heaps), before any of their pages is written.
  {
    auto runs = written_;
    MergeSpans(runs);
    for (const auto& run : runs) {
      AdviseHugePages(run.first, run.second);
    }
  }
  for (void* block : blocks) {
    const auto begin = reinterpret_cast<std::uintptr_t>(block);
    // A block inside the smaller room's blocks, given back to the heap mapped, is not written
    // again; one anywhere else is, even between them.
    if (!grownFrom || !grownFrom->Written(begin, begin + blockBytes)) {
      pagesWritten_ += MapPages(block, blockBytes, page);
    }
  }
  if (blocks.size() < 2) {
    for (void* block : blocks) {
      std::free(block);
    }
    written_.clear();
    return;
  }
  // The block nearest the heap's end (the highest one: the heap grows upwards) is kept: it
  // holds the freed room apart from the end, which the library gives back when it grows large.
  auto highest = std::max_element(blocks.begin(), blocks.end(), [](void* a, void* b) {
    return reinterpret_cast<std::uintptr_t>(a) < reinterpret_cast<std::uintptr_t>(b);
  });
  fence_ = *highest;
  blocks.erase(highest);
  for (void* block : blocks) {
    std::free(block);
  }
  reserved_ = blocks.size() * blockBytes;
  if (grownFrom && grownFrom->reserved_ > 0) {
    written_.insert(written_.end(), grownFrom->written_.begin(), grownFrom->written_.end());
  }
  MergeSpans(written_);
}

ThreadHeapReserve::~ThreadHeapReserve() {
  std::free(fence_);
}

} // namespace vkx
