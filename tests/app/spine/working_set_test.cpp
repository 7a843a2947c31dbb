// The working-set trim in the test's own process: the code and read-only data of the loaded
// objects go back, while every page the process wrote stays as it was, among them the tables
// the loader relocated and sealed and the objects' data.
#include "working_set.h"

#include <gtest/gtest.h>

#include <QWidget>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace vkx::app {
namespace {

int Seven() {
  return 7;
}
int Eleven() {
  return 11;
}
// Relocated by the loader when the program starts, then sealed read-only with the program's
// other relocated data: the file holds no usable address here.
int (*const kRelocatedTable[])() = {Seven, Eleven};
// Written below: the file holds 5.
int written = 5;

struct TMapping {
  std::uintptr_t Begin = 0;
  std::uintptr_t End = 0;
  long RssKb = 0;
};

// The executable mappings of the library whose file name starts with `name`.
std::vector<TMapping> CodeOf(const std::string& name) {
  std::vector<TMapping> code;
  FILE* smaps = std::fopen("/proc/self/smaps", "r");
  if (!smaps) {
    return code;
  }
  char line[1024];
  bool inCode = false;
  while (std::fgets(line, sizeof line, smaps)) {
    unsigned long begin = 0;
    unsigned long end = 0;
    char perms[5] = {};
    char path[768] = {};
    if (std::sscanf(line, "%lx-%lx %4s %*s %*s %*s %767s", &begin, &end, perms, path) >= 3 &&
        std::strchr(line, '-') < std::strchr(line, ' ')) {
      const char* file = std::strrchr(path, '/');
      inCode = perms[2] == 'x' && file && std::strncmp(file + 1, name.c_str(), name.size()) == 0;
      if (inCode) {
        code.push_back({begin, end, 0});
      }
    } else if (inCode && std::sscanf(line, "Rss: %ld", &code.back().RssKb) == 1) {
      inCode = false;
    }
  }
  std::fclose(smaps);
  return code;
}

long ResidentKb(const std::vector<TMapping>& mappings) {
  long kb = 0;
  for (const TMapping& m : mappings) {
    kb += m.RssKb;
  }
  return kb;
}

TEST(WorkingSet, TheTrimHandsBackCodeAndKeepsWhatTheProcessWrote) {
  // Every page of the widgets library's code resident: nothing of it runs in this test after.
  std::vector<TMapping> widgets = CodeOf("libQt6Widgets.so");
  ASSERT_FALSE(widgets.empty());
  unsigned sum = 0;
  for (const TMapping& m : widgets) {
    for (std::uintptr_t at = m.Begin; at < m.End; at += 4096) {
      sum += *reinterpret_cast<const volatile unsigned char*>(at);
    }
  }
  const long before = ResidentKb(CodeOf("libQt6Widgets.so"));
  written = 42;
  auto block = std::make_unique<std::vector<unsigned char>>(1 << 20);
  for (std::size_t i = 0; i < block->size(); ++i) {
    (*block)[i] = static_cast<unsigned char>(i * 31);
  }

  const TWorkingSetTrim trim = TrimWorkingSet();
  if (trim.Traced) {
    GTEST_SKIP() << "a debugger is attached: the trim leaves the code alone";
  }

  EXPECT_GT(trim.Objects, 0u);
  EXPECT_GT(trim.Bytes, 0u);
  const long after = ResidentKb(CodeOf("libQt6Widgets.so"));
  EXPECT_LT(after * 4, before) << before << " kB before, " << after << " kB after (" << sum << ")";
  // What the process wrote: the relocated table (a call through it would jump to the file's
  // unrelocated value), the changed global and the heap.
  int (*const* volatile table)() = kRelocatedTable;
  EXPECT_EQ(table[0](), 7);
  EXPECT_EQ(table[1](), 11);
  EXPECT_EQ(*static_cast<volatile int*>(&written), 42);
  bool heapKept = true;
  for (std::size_t i = 0; i < block->size(); ++i) {
    heapKept = heapKept && (*block)[i] == static_cast<unsigned char>(i * 31);
  }
  EXPECT_TRUE(heapKept);
  // And the library's code runs again, paged back in.
  QWidget widget;
  widget.resize(40, 30);
  EXPECT_EQ(widget.width(), 40);
}

TEST(WorkingSet, TheTrimThreadRunsOnceAndIsWaitedFor) {
  // Started twice while the first may still run, then destroyed: joined, nothing left running.
  for (int round = 0; round < 3; ++round) {
    TWorkingSetTrimThread trim;
    trim.Start();
    trim.Start();
  }
  SUCCEED();
}

} // namespace
} // namespace vkx::app
