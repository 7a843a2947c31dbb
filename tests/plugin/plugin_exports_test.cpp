// The handset plug-in as the program's host meets it: the shared object loaded by path, its
// exports bound by name, the answers of an unopened, opened and closed plug-in.
#include "edp_interface.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string>

namespace {

// Loads the built plug-in, checks that each listed name resolves, and then calls some of the
// exports through typed pointers. The calls follow the plug-in's life: answers before opening, a
// first and a refused second open, a few calls while open, then a close and a refused second
// close. The names not called afterwards are checked for presence only.
const char* const kExports[] = {"CallPickup",
                                "CloseDevice",
                                "Dial",
                                "Flash",
                                "GetName",
                                "GetVersion",
                                "Hangup",
                                "OpenDevice",
                                "Poll",
                                "SelectLine",
                                "SetAccountState",
                                "SetCallerMsg",
                                "SetDialTone",
                                "SetFailedMsg",
                                "SetHold",
                                "SetMsg",
                                "SetMute",
                                "SetOnHook",
                                "SetRing",
                                "SetSpeakerPhone",
                                "SetTalkingMsg",
                                "SetWaitforAnswerMsg"};

// Must not touch its context, since the test opens the plug-in with a null one.
std::int32_t Ignore(std::int32_t, std::intptr_t, std::intptr_t, void*) {
  return 0;
}

TEST(HandsetPluginExportsTest, TheLibraryAnswersAsTheHostExpects) {
  // RTLD_NOW resolves the library's function references at once, so a missing one fails here with
  // a readable dlerror text and not at a later call.
  void* library = dlopen(HANDSET_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(library) << dlerror();
  for (const char* name : kExports) {
    EXPECT_TRUE(dlsym(library, name)) << name;
  }
  // dlsym returns an untyped pointer and the cast checks nothing, so these types must match the
  // exported signatures exactly.
  auto getName = reinterpret_cast<TEDPGetName>(dlsym(library, "GetName"));
  auto getVersion = reinterpret_cast<TEDPGetVersion>(dlsym(library, "GetVersion"));
  auto open = reinterpret_cast<TEDPOpenDevice>(dlsym(library, "OpenDevice"));
  auto close = reinterpret_cast<TEDPNoArguments>(dlsym(library, "CloseDevice"));
  auto poll = reinterpret_cast<TEDPNoArguments>(dlsym(library, "Poll"));
  auto setRing = reinterpret_cast<TEDPFlag>(dlsym(library, "SetRing"));
  auto setOnHook = reinterpret_cast<TEDPFlag>(dlsym(library, "SetOnHook"));
  auto setMute = reinterpret_cast<TEDPFlag>(dlsym(library, "SetMute"));
  auto setMsg = reinterpret_cast<TEDPText>(dlsym(library, "SetMsg"));
  auto setHold = reinterpret_cast<TEDPFlagText>(dlsym(library, "SetHold"));

  // Building a string compares the characters up to the terminating zero; comparing the raw
  // pointers would not.
  EXPECT_EQ(std::u16string(getName()), u"Vokira Parlix External Device plugin");
  EXPECT_EQ(getVersion(), 1.0);
  EXPECT_EQ(close(), vkx::edp::kNotOpen);
  EXPECT_EQ(setRing(1), vkx::edp::kNotOpen);
  EXPECT_EQ(setOnHook(0), vkx::edp::kNotOpen);
  EXPECT_EQ(setMute(1), vkx::edp::kNotOpen);
  // Poll and the text calls answer 0 on a closed plug-in too, unlike the calls above, which need
  // an open one.
  EXPECT_EQ(poll(), 0);
  EXPECT_EQ(setMsg(u"Line 1"), 0);
  EXPECT_EQ(setHold(1, u"Anna"), 0);

  // Opened on this machine's own hidraw devices (usually none): the outputs are taken.
  EXPECT_EQ(open(&Ignore, nullptr), vkx::edp::kOk);
  EXPECT_EQ(open(&Ignore, nullptr), vkx::edp::kNotOpen);
  EXPECT_EQ(poll(), 0);
  // Passing 0 keeps a real handset attached to this machine from being asked to ring.
  EXPECT_EQ(setRing(0), vkx::edp::kOk);
  EXPECT_EQ(close(), vkx::edp::kOk);
  EXPECT_EQ(close(), vkx::edp::kNotOpen);
  // Comes after CloseDevice because unloading can unmap the code; none of the pointers above may
  // be called from here on.
  dlclose(library);
}

} // namespace
