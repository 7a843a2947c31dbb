// libwrapper.so as the main program sees it: loaded by absolute path, bound through its single
// export, driven only through the entry record and the callback record.
#include "loaded_core.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <dlfcn.h>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using vkx_test::E;
using vkx_test::Lib;
using vkx_test::Record;

Record Bind(int version, std::size_t words = 226) {
  Record r(words, 0);
  r[0] = version;
  EXPECT_EQ(Lib().Load(r.data()), 0);
  return r;
}

TEST(EntryRecord, OnlyTheLoaderIsExported) {
  ASSERT_TRUE(Lib().ok()) << dlerror();
  EXPECT_EQ(dlsym(Lib().handle(), "FillWrapperContext"), nullptr);
  EXPECT_EQ(dlsym(Lib().handle(), "_ZN7entries4InitEP18CoreEventCallbacksis"), nullptr);
}

// Besides the loader, the SIP library's datagram size query, so that the library loaded with
// the core reaches the core's definition (which screens INVITEs before each read).
TEST(EntryRecord, TheSipLibrarysSizeQueryIsTheCores) {
  ASSERT_TRUE(Lib().ok());
  void* query = dlsym(Lib().handle(), "su_getmsgsize");
  ASSERT_NE(query, nullptr);
  Dl_info info{};
  ASSERT_NE(dladdr(query, &info), 0);
  EXPECT_TRUE(std::string_view(info.dli_fname).ends_with("/libwrapper.so")) << info.dli_fname;
}

TEST(EntryRecord, VersionBlocksDecideWhatIsWritten) {
  ASSERT_TRUE(Lib().ok());
  EXPECT_EQ(Lib().Load(nullptr), -1);

  Record v0 = Bind(0);
  for (std::size_t i = 1; i < v0.size(); ++i) {
    EXPECT_EQ(v0[i], 0) << i;
  }

  Record v18 = Bind(18);
  EXPECT_EQ(v18[0], 18);
  for (int n = 1; n <= 223; ++n) {
    EXPECT_NE(v18[n], 0) << n;
  }
  EXPECT_EQ(v18[224], 0);
  EXPECT_EQ(v18[225], 0);

  Record v20 = Bind(20);
  for (int n = 1; n <= 225; ++n) {
    EXPECT_NE(v20[n], 0) << n;
  }
  Record v1 = Bind(1);
  EXPECT_NE(v1[182], 0);
  EXPECT_EQ(v1[183], 0);
}

TEST(EntryRecord, ReservedAndEchoLevelEntries) {
  Record r = Bind(20);
  for (int n : {15, 16, 33, 112, 127, 128, 143, 189, 190, 191, 192, 193, 218, 219, 220}) {
    EXPECT_EQ(E<int (*)(int, int, int)>(r, n)(1, 2, 3), -2) << n;
  }
  for (int n : {108, 109, 110}) {
    EXPECT_EQ(E<int (*)(float)>(r, n)(0.5f), 0) << n;
  }
  EXPECT_STREQ(E<const char* (*)()>(r, 1)(), "16986");
  EXPECT_STREQ(E<const char* (*)()>(r, 2)(), "Library last commit date : 2013/01/15 10:37:04");
  EXPECT_EQ(E<unsigned (*)(unsigned)>(r, 211)(0x1234u), 0x34u);
}

std::atomic<int> g_custom{0};
std::vector<int> g_seen;
void Custom(int value) {
  g_seen.push_back(value);
  ++g_custom;
}

// Init, posting from several threads, polling and shutdown, ten times in one process.
TEST(EntryRecord, CycleTenTimes) {
  Record r = Bind(18, 224);
  auto createCallbacks = E<int (*)(int, void**)>(r, 3);
  auto freeCallbacks = E<int (*)(void*)>(r, 4);
  auto init = E<int (*)(void*, int, short)>(r, 5);
  auto shutdown = E<int (*)()>(r, 6);
  auto poll = E<void (*)()>(r, 56);
  auto postCustom = E<int (*)(void (*)(int), int)>(r, 167);

  EXPECT_EQ(createCallbacks(10, nullptr), -1);
  EXPECT_EQ(freeCallbacks(nullptr), -1);
  void* callbacks = nullptr;
  ASSERT_EQ(createCallbacks(10, &callbacks), 0);
  EXPECT_EQ(postCustom(&Custom, 0), -2);

  for (int cycle = 0; cycle < 10; ++cycle) {
    ASSERT_EQ(init(callbacks, 0, 0), 0);
    g_custom = 0;
    g_seen.clear();
    constexpr int kThreads = 4, kEach = 500;
    std::vector<std::thread> posters;
    for (int t = 0; t < kThreads; ++t) {
      posters.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          postCustom(&Custom, t * kEach + i);
        }
      });
    }
    for (auto& p : posters) {
      p.join();
    }
    poll();
    EXPECT_EQ(g_custom.load(), kThreads * kEach);
    // Each poster's values arrive in posting order.
    std::vector<int> last(kThreads, -1);
    for (int v : g_seen) {
      EXPECT_GT(v, last[v / kEach]);
      last[v / kEach] = v;
    }
    postCustom(&Custom, -1); // left queued: delivered during Shutdown
    ASSERT_EQ(shutdown(), 0);
    EXPECT_EQ(g_seen.back(), -1);
    poll(); // after Shutdown: nothing
  }
  EXPECT_EQ(freeCallbacks(callbacks), 0);
}

} // namespace
