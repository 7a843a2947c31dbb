// The libraries the core loads with their first use, missing from the machine: each feature that
// needs one fails the way it fails when the library itself refuses, and says why once. A call
// that asked for SRTP gets no session, and its packets never leave in the clear; a codec that
// cannot be made is not made (the others still are); no echo canceller is made. Each case runs
// in a process of its own (GoogleTest's threadsafe death test), in a mount namespace where the
// library's file is an empty one, so the dynamic loader cannot load it.
#include "audio_codec.h"
#include "echo_canceller.h"
#include "log.h"
#include "rtp_errors.h"
#include "rtp_test_util.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

using namespace rtptest;

namespace {

// Hides `library` (a name the dynamic loader finds) behind /dev/null in a mount namespace of
// this process's own; false when that cannot be done.
bool Hide(const char* library) {
  char path[PATH_MAX];
  const std::string where = std::string("/usr/lib/x86_64-linux-gnu/") + library;
  return realpath(where.c_str(), path) && unshare(CLONE_NEWNS) == 0 &&
         mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
         mount("/dev/null", path, nullptr, MS_BIND, nullptr) == 0;
}

// Counts the log lines that say `text`.
std::atomic<int>& CountLines(const std::string& text) {
  static std::atomic<int> count{0};
  resip::Log::setLevel(resip::Log::Err);
  resip::Log::setSink(
      [text](resip::Log::Level, const char*, const char*, int, std::string_view line) {
        if (line.find(text) != std::string_view::npos) {
          ++count;
        }
      });
  return count;
}

// Ends the process: 0 when `ok`, else 1 after saying `what` on stderr.
[[noreturn]] void Exit(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s\n", what);
  }
  std::fflush(stderr);
  std::_Exit(ok ? 0 : 1);
}

class MissingLibrary : public ::testing::Test {
protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(MissingLibrary, SrtpAskedForGivesNoSessionAndNothingLeavesInTheClear) {
  EXPECT_EXIT(
      {
        if (!Hide("libsrtp2.so.1")) {
          Exit(false, "cannot hide the library: run the tests as root (as CI does)");
        }
        std::atomic<int>& said = CountLines("SRTP library not loaded : ");
        TestSession a = MakeSession();
        std::vector<std::uint8_t> key(30, 5);
        const std::uint32_t ssrc = a.session->GetLocalSSRC();
        const bool refused =
            a.transmitter->CreateSrtpSessions(ssrc, key.data(), key.data(), 10) == -1 &&
            a.transmitter->CreateSrtpSessions(ssrc, key.data(), key.data(), 4) == -1;
        UdpSocket wireTap;
        a.session->AddDestination({kLoopback, wireTap.Port()});
        std::vector<std::uint8_t> payload(160, 1);
        const bool notSent = a.session->SendPacket(payload.data(), payload.size(), 0, false, 160) ==
                                 vkxrtp::kRtpErrProtect &&
                             !wireTap.Receive(200) && a.transmitter->DroppedUnprotectable() == 1u;
        Exit(refused && notSent && said == 1, !refused   ? "a session was made"
                                              : !notSent ? "a packet left"
                                                         : "not said once");
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(MissingLibrary, ACodecThatCannotBeMadeIsNotMadeAndTheOthersAre) {
  const struct {
    const char* library;
    const char* said;
    int codec;
  } cases[] = {{"libgsm.so.1", "GSM library not loaded : ", 1},
               {"libbcg729.so.0", "G.729 library not loaded : ", 16},
               {"libspeex.so.1", "Speex library not loaded : ", 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.library);
    EXPECT_EXIT(
        {
          if (!Hide(c.library)) {
            Exit(false, "cannot hide the library: run the tests as root (as CI does)");
          }
          std::atomic<int>& said = CountLines(c.said);
          const bool refused = !AudioCodec::Create(c.codec) && !AudioCodec::Create(c.codec);
          const bool others = AudioCodec::Create(0) && AudioCodec::Create(6);
          Exit(refused && others && said == 1, !refused  ? "the codec was made"
                                               : !others ? "G.711 not made"
                                                         : "not said once");
        },
        ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(MissingLibrary, NoEchoCancellerIsMade) {
  EXPECT_EXIT(
      {
        if (!Hide("libwebrtc_audio_processing.so.1")) {
          Exit(false, "cannot hide the library: run the tests as root (as CI does)");
        }
        std::atomic<int>& said = CountLines("Voice processing library not loaded : ");
        VkxMedia::EchoCanceller ec({}, nullptr, nullptr);
        const bool notReady = !ec.ready() && !ec.Reset() && !ec.ready();
        Exit(notReady && said == 1, !notReady ? "a canceller was made" : "not said once");
      },
      ::testing::ExitedWithCode(0), "");
}

} // namespace
