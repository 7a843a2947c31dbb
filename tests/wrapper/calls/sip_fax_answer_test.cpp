// A peer's T.38 re-INVITE accepted: the answer carries our T.38 description, and the fax
// reception starts with the document name and the account's station identifier. The fax
// engine's stream and writer are replaced here by recording stand-ins (this executable
// defines the two factory functions, so the core's own, which make nothing yet, are not
// linked in).
#include "../common/core_polling.h"
#include "core_entries.h"
#include "core_library.h"
#include "fax_call_support.h"
#include "fax_media.h"
#include "sip_account_entries.h"
#include "sip_call_entries.h"
#include "sip_call_manager.h"
#include "sip_fax_entries.h"
#include "sip_peer_harness.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace sipharness;
using calltest::PollEventsUntil;

namespace {

struct FaxRecord {
  std::mutex mutex;
  int writers = 0;
  int writerMode = -1;
  std::string writerFile;
  int streamMode = -1;
  std::string streamFile;
  std::string stationId;
  bool stopped = false;
  bool finished = false;
};

FaxRecord& Record() {
  static FaxRecord record;
  return record;
}

class RecordingWriter final : public FaxDocWriter {
public:
  int StartThread() override { return 0; }
  void Finish() override {
    std::lock_guard lock(Record().mutex);
    Record().finished = true;
  }
  void EndOfDocument(bool) override {}
};

class RecordingStream final : public UdptlStream {
public:
  int Start(int mode, const std::string& fileName, std::unique_ptr<FaxImagePages>,
            const std::string& stationId) override {
    std::lock_guard lock(Record().mutex);
    Record().streamMode = mode;
    Record().streamFile = fileName;
    Record().stationId = stationId;
    return 0;
  }
  void Stop() override {
    std::lock_guard lock(Record().mutex);
    Record().stopped = true;
  }
  void Join() override {}
};

std::atomic<int> gFaxOffers{0};
std::atomic<int> gFailures{0};
std::atomic<int> gIncomingCall{-1};

void OnIncoming(int, int callId, const char*, const char*, const char*, const char*, int) {
  gIncomingCall = callId;
}
void OnFaxOffer(int) {
  ++gFaxOffers;
}
void OnFailure(int, int) {
  ++gFailures;
}

} // namespace

std::unique_ptr<FaxDocWriter> MakeFaxDocWriter(ApplEventQueue*, const std::string& fileName,
                                               int pageMode, int) {
  std::lock_guard lock(Record().mutex);
  ++Record().writers;
  Record().writerMode = pageMode;
  Record().writerFile = fileName;
  return std::make_unique<RecordingWriter>();
}

std::unique_ptr<UdptlStream> MakeUdptlStream(std::uint16_t, std::uint32_t, std::uint16_t, int,
                                             ApplEventQueue*, FaxDocWriter*) {
  return std::make_unique<RecordingStream>();
}

namespace {

TEST(FaxAnswer, T38ReInviteAcceptedWithAT38Answer) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  SCOPED_TRACE("logs in " + dir);
  CoreEventCallbacks* cb = nullptr;
  int user = 0;
  ASSERT_NO_FATAL_FAILURE(faxcall::StartFaxCore(dir,
                                                {{7, reinterpret_cast<void*>(&OnIncoming)},
                                                 {22, reinterpret_cast<void*>(&OnFailure)},
                                                 {34, reinterpret_cast<void*>(&OnFaxOffer)}},
                                                {0, 6, 33}, &cb, &user));
  ASSERT_EQ(entries::SetFaxParameters(user, "4930123456"), 0);

  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(faxcall::FaxSippArgs("uac_t38_accepted.xml", "30s", dir,
                                              {"-cp", "8888", "-mi", "127.0.0.1", "-mp", "46000",
                                               "-rtp_echo", "127.0.0.1:5060"}),
                         dir + "/sipp.out"));
  ASSERT_TRUE(PollEventsUntil([] { return gIncomingCall != -1; }, 15000));
  const int callId = gIncomingCall;
  EXPECT_EQ(entries::CallAccept(callId), 0);
  ASSERT_TRUE(PollEventsUntil([] { return gFaxOffers > 0; }, 15000))
      << ReadFile(dir + "/errors.log");
  EXPECT_EQ(entries::FaxAccept(callId, (dir + "/fax.tif").c_str(), 1), 0);
  int status = -1;
  PollEventsUntil(
      [&] {
        status = sipp.TryWait();
        return status != -1;
      },
      20000);
  EXPECT_EQ(status, 0) << ReadFile(dir + "/sipp.out") << ReadFile(dir + "/errors.log");
  EXPECT_EQ(gFailures, 0);
  PollEventsUntil([] { return CoreLibrary::Instance().sipManager()->CallCount() == 0; }, 5000);
  {
    std::lock_guard lock(Record().mutex);
    EXPECT_EQ(Record().writers, 1);
    EXPECT_EQ(Record().writerMode, 1);
    EXPECT_EQ(Record().writerFile, dir + "/fax.tif");
    EXPECT_EQ(Record().streamMode, 1) << "reception";
    EXPECT_EQ(Record().stationId, "4930123456") << "the account's station identifier";
    EXPECT_TRUE(Record().stopped) << "the peer's BYE stops the stream";
  }
  entries::Shutdown();
  entries::FreeCallbacks(cb);
  entries::StopDebugLog();
}

} // namespace
