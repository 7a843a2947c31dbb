#include "thread_heap_reserve.h"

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
    // A block inside the smaller room's blocks, given back to the heap mapped, is not written
    // again; one anywhere else is, even between them.
    if (!grownFrom || !grownFrom->Written(begin, begin + blockBytes)) {
      pagesWritten_ += MapPages(block, blockBytes, page);
    }
    // With the library's header before it, which the library wrote as it handed the block out:
    // blocks taken one after another then make one span.
    written_.emplace_back(begin - std::min(begin, kChunkHeader), begin + blockBytes);
    blocks.push_back(block);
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
