#include "thread_heap_reserve.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace vkx {

namespace {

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

} // namespace

bool ThreadHeapReserve::Mapped(std::uintptr_t begin, std::uintptr_t end) const {
  return reserved_ > 0 && begin >= low_ && end <= high_;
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
    // A block of the smaller room, given back to the heap mapped, is not written again.
    if (!grownFrom || !grownFrom->Mapped(begin, begin + blockBytes)) {
      pagesWritten_ += MapPages(block, blockBytes, page);
    }
    low_ = blocks.empty() ? begin : std::min(low_, begin);
    high_ = std::max(high_, begin + blockBytes);
    blocks.push_back(block);
  }
  if (blocks.size() < 2) {
    for (void* block : blocks) {
      std::free(block);
    }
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
    low_ = std::min(low_, grownFrom->low_);
    high_ = std::max(high_, grownFrom->high_);
  }
}

ThreadHeapReserve::~ThreadHeapReserve() {
  std::free(fence_);
}

} // namespace vkx
