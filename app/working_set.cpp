#include "working_set.h"

#include <fcntl.h>
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace vkx::app {
namespace {

struct TRange {
  std::uintptr_t Begin = 0;
  std::uintptr_t End = 0;
};

// Calls `onLine` with each line of the file at `path`, read through a buffer on the stack, so
// that the trim leaves nothing of its own written on the heap.
template <typename OnLine> void ForEachLine(const char* path, OnLine onLine) {
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return;
  }
  char buffer[16384];
  std::size_t held = 0;
  for (;;) {
    const ssize_t got = read(fd, buffer + held, sizeof buffer - held);
    if (got <= 0) {
      break;
    }
    held += static_cast<std::size_t>(got);
    std::size_t at = 0;
    while (const void* newline = std::memchr(buffer + at, '\n', held - at)) {
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(newline) - buffer);
      onLine(std::string_view(buffer + at, end - at));
      at = end + 1;
    }
    if (at == 0 && held == sizeof buffer) {
      at = held; // a line longer than the buffer: no line of these files is
    }
    std::memmove(buffer, buffer + at, held - at);
    held -= at;
  }
  close(fd);
}

long NumberAfter(std::string_view line, std::size_t at) {
  long value = 0;
  while (at < line.size() && (line[at] == ' ' || line[at] == '\t')) {
    ++at;
  }
  while (at < line.size() && line[at] >= '0' && line[at] <= '9') {
    value = value * 10 + (line[at++] - '0');
  }
  return value;
}

bool TracerAttached() {
  bool traced = true; // unreadable: assume the worst
  ForEachLine("/proc/self/status", [&](std::string_view line) {
    if (line.substr(0, 10) == "TracerPid:") {
      traced = NumberAfter(line, 10) != 0;
    }
  });
  return traced;
}

// The private, read-only mappings of files that hold no page of their own. Such a page was
// written after the file was mapped (a tracing probe, say): unmapping it would lose the write.
std::vector<TRange> UnwrittenFileMappings() {
  std::vector<TRange> ranges;
  ranges.reserve(512);
  TRange current;
  bool candidate = false;
  ForEachLine("/proc/self/smaps", [&](std::string_view line) {
    // A mapping's heading: "begin-end perms offset device inode path".
    const std::size_t dash = line.find('-');
    const std::size_t space = line.find(' ');
    if (dash != line.npos && space != line.npos && dash < space &&
        line.find_first_not_of("0123456789abcdef") == dash) {
      current = {std::strtoul(line.data(), nullptr, 16),
                 std::strtoul(line.data() + dash + 1, nullptr, 16)};
      const std::string_view perms = line.substr(space + 1, 4);
      const std::size_t path = line.find('/', space);
      candidate = perms.size() == 4 && perms[0] == 'r' && perms[1] != 'w' && perms[3] == 'p' &&
                  path != line.npos && line.substr(path, 5) != "/dev/";
    } else if (candidate && line.substr(0, 10) == "Anonymous:") {
      if (NumberAfter(line, 10) == 0) {
        ranges.push_back(current);
      }
      candidate = false;
    }
  });
  return ranges;
}

bool HasTextRelocations(const dl_phdr_info& info) {
  for (int i = 0; i < info.dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info.dlpi_phdr[i];
    if (header.p_type != PT_DYNAMIC) {
      continue;
    }
    for (auto* entry = reinterpret_cast<const ElfW(Dyn)*>(info.dlpi_addr + header.p_vaddr);
         entry->d_tag != DT_NULL; ++entry) {
      if (entry->d_tag == DT_TEXTREL ||
          (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL) != 0)) {
        return true;
      }
    }
  }
  return false;
}

struct TWalk {
  std::vector<TRange> Unwritten;
  std::uintptr_t Page = 4096;
  TWorkingSetTrim Result;
};

// Runs with the loader's list locked: no object is unmapped meanwhile, so the segments read
// here stay this object's until it returns. Only the segments the object never writes are
// unmapped (its code and read-only data); never its data, nor the part the loader relocates and
// then seals (RELRO), nor an object whose code was relocated in place: those pages are the
// process's own.
int TrimObject(dl_phdr_info* info, std::size_t, void* data) {
  auto& walk = *static_cast<TWalk*>(data);
  if (HasTextRelocations(*info)) {
    return 0;
  }
  TRange sealed;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type == PT_GNU_RELRO) {
      sealed = {info->dlpi_addr + header.p_vaddr,
                info->dlpi_addr + header.p_vaddr + header.p_memsz};
    }
  }
  std::vector<TRange> pieces;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_W) != 0 || header.p_filesz == 0) {
      continue;
    }
    // Whole pages of the segment only.
    const std::uintptr_t begin =
        (info->dlpi_addr + header.p_vaddr + walk.Page - 1) & ~(walk.Page - 1);
    const std::uintptr_t end =
        (info->dlpi_addr + header.p_vaddr + header.p_filesz) & ~(walk.Page - 1);
    if (begin >= end || (sealed.Begin < end && begin < sealed.End)) {
      continue;
    }
    for (const TRange& mapping : walk.Unwritten) {
      const std::uintptr_t from = std::max(begin, mapping.Begin);
      const std::uintptr_t to = std::min(end, mapping.End);
      if (from < to) {
        pieces.push_back({from, to});
      }
    }
  }
  // One call per run of adjacent pieces: each call also flushes the address caches.
  std::sort(pieces.begin(), pieces.end(),
            [](const TRange& a, const TRange& b) { return a.Begin < b.Begin; });
  bool trimmed = false;
  for (std::size_t i = 0; i < pieces.size();) {
    TRange run = pieces[i];
    for (++i; i < pieces.size() && pieces[i].Begin == run.End; ++i) {
      run.End = pieces[i].End;
    }
    if (madvise(reinterpret_cast<void*>(run.Begin), run.End - run.Begin, MADV_DONTNEED) == 0) {
      walk.Result.Bytes += run.End - run.Begin;
      trimmed = true;
    }
  }
  walk.Result.Objects += trimmed ? 1 : 0;
  return 0;
}

} // namespace

TWorkingSetTrim TrimWorkingSet() {
  TWorkingSetTrim result;
  if (TracerAttached()) {
    result.Traced = true;
  } else {
    TWalk walk;
    walk.Page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    walk.Unwritten = UnwrittenFileMappings();
    dl_iterate_phdr(TrimObject, &walk);
    result = walk.Result;
  }
  // Last, so that the walk's own allocations go back too.
  malloc_trim(0);
  return result;
}

TWorkingSetTrimThread::~TWorkingSetTrimThread() {
  if (thread_.joinable()) {
    thread_.join();
  }
}

void TWorkingSetTrimThread::Start() {
  if (thread_.joinable()) {
    return;
  }
  thread_ = std::thread([] {
    pthread_setname_np(pthread_self(), "vkx-trim");
    TrimWorkingSet();
  });
}

} // namespace vkx::app
