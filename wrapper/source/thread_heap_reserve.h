// Resident room in the calling thread's heap, taken once when a busy thread starts.
//
// The C library grows a thread's own heap a page at a time and the kernel maps each new page
// on first touch: one page fault per page, which on virtual machines costs tens of
// microseconds. A burst of registrations makes the SIP thread's heap grow by several pages per
// transaction (the stack keeps each registration's handle and messages), so these faults were
// a large share of its work. The reserve grows the heap once, writes to each page (so that the
// kernel, and a hypervisor below it, map it now), and hands the room back to the heap as free
// memory that stays mapped (a block left in place after it keeps the freed room apart from the
// heap's end, which the library would otherwise give back to the kernel). Owned by the thread;
// freed when it ends. Where the kernel offers them, the whole 2 MiB pages inside the room are
// huge pages: the stack's per-account records spread over it are then reached without a miss of
// the address cache each.
//
// A larger room is taken while the smaller one is still held (`grownFrom`): its free room comes
// back first, already mapped, and only the pages beyond it are written, so growing a room step
// by step costs each page once. What counts as written is the blocks the smaller room (and those
// it grew from) took, not the span of addresses between its lowest and highest block: in a heap
// that an ended thread left behind, free chunks between them hold pages nobody wrote since the
// kernel took them back, or since a fork made them copy-on-write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace vkx {

class ThreadHeapReserve {
public:
  // `bytes` of room, taken in blocks of `blockBytes` (below the size the library maps on its own,
  // so that they come from the thread's heap).
  explicit ThreadHeapReserve(std::size_t bytes, std::size_t blockBytes = 64 * 1024,
                             const ThreadHeapReserve* grownFrom = nullptr);
  ~ThreadHeapReserve();
  ThreadHeapReserve(const ThreadHeapReserve&) = delete;
  ThreadHeapReserve& operator=(const ThreadHeapReserve&) = delete;

  // Bytes handed back to the heap as mapped free room (0 when nothing could be taken).
  std::size_t reserved() const { return reserved_; }
  // Pages this room wrote to map them (those of the room it grew from are not written again).
  std::size_t pagesWritten() const { return pagesWritten_; }

private:
  // Whether [begin, end) lies inside the blocks this room wrote.
  bool Written(std::uintptr_t begin, std::uintptr_t end) const;

  void* fence_ = nullptr;
  std::size_t reserved_ = 0;
  std::size_t pagesWritten_ = 0;
  // The blocks this room wrote, its own and those of the rooms it grew from: sorted, disjoint
  // [begin, end) spans, adjacent blocks merged.
  std::vector<std::pair<std::uintptr_t, std::uintptr_t>> written_;
};

} // namespace vkx
