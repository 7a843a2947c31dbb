// The RTP-setting, media DSCP and video entries against the core's state, before and after
// Init.
#include "call_manager.h"
#include "core_entries.h"
#include "core_library.h"
#include "rtp_port_manager.h"
#include "rtp_settings_entries.h"
#include "sip_call_manager.h"
#include "video_entries.h"
#include "video_stream.h"
#include "video_test_support.h"

#include <gtest/gtest.h>

namespace {

// Calls the entries directly and then reads the core's objects to see where each value landed. RTP
// settings live in the user agent, so they need Init and vanish with Shutdown; the media DSCP,
// video options and resolutions are kept by the core, handed over at Init and passed on at once
// afterwards. The video stream entries work on the stream pointer they are given. Each test starts
// with fresh callbacks and no Init, and the teardown shuts down before freeing them.
class MediaEntriesTest : public ::testing::Test {
protected:
  void SetUp() override { ASSERT_EQ(entries::CreateCallbacks(10, &callbacks_), 0); }
  void TearDown() override {
    entries::Shutdown();
    entries::FreeCallbacks(callbacks_);
    // The port manager is reached through a static instance that outlives the fixture, so a
    // changed base port would leak into later tests.
    VkxAudio::RtpPortManager::Instance()->SetBasePort(VkxAudio::RtpPortManager::kDefaultBasePort);
  }
  CoreLibrary& core() { return CoreLibrary::Instance(); }
  CoreEventCallbacks* callbacks_ = nullptr;
};

TEST_F(MediaEntriesTest, RtpSettingsNeedTheCoreAndCheckTheirArguments) {
  using namespace entries;
  EXPECT_EQ(SetRtpPort(5000), -2);
  EXPECT_EQ(SetRtpSessionName("s"), -2);
  EXPECT_EQ(SetRtpIntOption1(1), -2);
  EXPECT_EQ(SetRtpIntOption2(1), -2);
  EXPECT_EQ(SetRtpUsername("u"), -2);
  EXPECT_EQ(SetRtpUrl("http://example.invalid"), -2);
  EXPECT_EQ(SetRtpEmail("a@example.invalid"), -2);

  ASSERT_EQ(Init(callbacks_, 0, 0), 0);
  auto* ports = VkxAudio::RtpPortManager::Instance();
  // An odd port moves up to the next even one, 5001 to 5002, in keeping with the RTP habit of an
  // even port for media and the next odd one for RTCP.
  EXPECT_EQ(SetRtpPort(5001), 0);
  EXPECT_EQ(ports->GetBasePort(), 5002);
  EXPECT_EQ(core().sipManager()->rtpBasePort(), 5002);
  EXPECT_EQ(SetRtpPort(6000), 0);
  EXPECT_EQ(ports->GetBasePort(), 6000);
  // 65535 is a valid port but odd, and rounding it up would give 65536, past the 16-bit range. A
  // refused value leaves the earlier 6000 in place.
  for (int bad : {0, -1, -4, 65535, 65536, 70000}) {
    EXPECT_EQ(SetRtpPort(bad), -2) << bad;
    EXPECT_EQ(ports->GetBasePort(), 6000) << bad;
  }

  EXPECT_EQ(SetRtpIntOption1(7), 0);
  EXPECT_EQ(SetRtpIntOption2(-7), 0);
  // Pairs each text entry with the getter that must show its value, so that a setting stored in
  // the wrong field fails the test.
  struct TextCase {
    int (*entry)(const char*);
    const std::string& (SipCallManager::*field)() const;
  } cases[] = {{&SetRtpSessionName, &SipCallManager::rtpSessionName},
               {&SetRtpUsername, &SipCallManager::rtpUserName},
               {&SetRtpUrl, &SipCallManager::rtpUrl},
               {&SetRtpEmail, &SipCallManager::rtpEmail}};
  for (const TextCase& c : cases) {
    EXPECT_EQ(c.entry(nullptr), -2);
    std::string text = "value of a setting";
    EXPECT_EQ(c.entry(text.c_str()), 0);
    text[0] = 'X'; // the core keeps its own copy
    EXPECT_EQ((core().sipManager()->*c.field)(), "value of a setting");
  }
  // A new user agent starts without the previous one's settings.
  ASSERT_EQ(Shutdown(), 0);
  ASSERT_EQ(Init(callbacks_, 0, 0), 0);
  EXPECT_EQ(core().sipManager()->rtpSessionName(), "");
  EXPECT_EQ(core().sipManager()->rtpBasePort(), 0);
}

TEST_F(MediaEntriesTest, DscpAndVideoOptionsWorkInAnyStateAndSurviveInit) {
  using namespace entries;
  // With no user agent yet, the value can only wait in the core; the checks after Init show that
  // it was handed on.
  EXPECT_EQ(SetMediaDscp(34), 0);
  EXPECT_EQ(core().mediaDscp, 34);
  EXPECT_EQ(SetSipGlobalOption1(512000), 0);
  EXPECT_EQ(SetSipGlobalOption2(3), 0);
  ASSERT_EQ(Init(callbacks_, 0, 0), 0);
  SipCallManager* sip = core().sipManager();
  EXPECT_EQ(sip->videoOption1(), 512000);
  EXPECT_EQ(sip->videoOption2(), 3);
  EXPECT_EQ(sip->mediaDscp(), 34);
  // The second option has two receivers, the user agent and the call manager, and both must follow
  // a later change too.
  EXPECT_EQ(core().callManager()->GetGlobalOption2(), 3);
  EXPECT_EQ(SetSipGlobalOption1(1), 0);
  EXPECT_EQ(SetSipGlobalOption2(4), 0);
  EXPECT_EQ(sip->videoOption1(), 1);
  EXPECT_EQ(sip->videoOption2(), 4);
  EXPECT_EQ(core().callManager()->GetGlobalOption2(), 4);
  EXPECT_EQ(SetMediaDscp(46), 0);
  EXPECT_EQ(core().mediaDscp, 46);
  EXPECT_EQ(sip->mediaDscp(), 46);
}

TEST_F(MediaEntriesTest, VideoResolutionsAreFormatRecords) {
  using namespace entries;
  // The list belongs to the core instance rather than the fixture, so it is emptied first to make
  // the count of two below reliable.
  ASSERT_EQ(ClearVideoResolutions(), 0);
  EXPECT_EQ(AddVideoResolution(176, 144, 15.0f), 0);
  ASSERT_EQ(Init(callbacks_, 0, 0), 0);
  EXPECT_EQ(AddVideoResolution(320, 240, 10.0f), 0);
  // The user agent took the list at Init and follows it from then on.
  using List = const std::vector<CIFResolution>*;
  // Pointers let one loop check the core's list and the user agent's list without copying either.
  for (List list :
       {List{&core().videoResolutions}, List{&core().sipManager()->videoResolutions()}}) {
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].name, "QCIF");
    EXPECT_EQ((*list)[0].mpi, 1);
    EXPECT_EQ((*list)[1].format, CIFResolution::kCustom);
    EXPECT_EQ((*list)[1].mpi, 2);
  }
  EXPECT_EQ(ClearVideoResolutions(), 0);
  EXPECT_TRUE(core().videoResolutions.empty());
  EXPECT_TRUE(core().sipManager()->videoResolutions().empty());
}

TEST_F(MediaEntriesTest, VideoStreamEntries) {
  using namespace entries;
  videotest::LogCapture log;
  const std::vector<std::uint8_t> picture(176 * 144, 9);
  EXPECT_EQ(SendVideoFrame(nullptr, picture.data(), 176 * 144), -2);
  EXPECT_EQ(SetVideoEncoder(nullptr, 352, 288, 15.0f, 256000), -2);
  // Held by a raw pointer because the stream is destroyed through an entry below; deleting it here
  // as well would free it twice.
  auto* stream = new VkxMedia::VideoStream(nullptr, 3, 40000, 0x7F000001, 40002, 0, 115, 64000,
                                           nullptr, CIFResolution("QCIF"));
  EXPECT_EQ(SetVideoEncoder(stream, 352, 288, 15.0f, 256000), -2); // not active
  EXPECT_EQ(SendVideoFrame(stream, picture.data(), 176 * 144), 0);
  // A null picture of size 0 is the request to end the stream, so the pointer must not be used
  // after this call.
  EXPECT_EQ(SendVideoFrame(stream, nullptr, 0), 0); // deletes the stream
  EXPECT_TRUE(log.Has("SendFrame: delete"));
}

} // namespace
