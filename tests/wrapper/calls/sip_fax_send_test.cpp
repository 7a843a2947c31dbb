// A fax sent over SIP end to end: a TIFF document (fine and standard pages) is prepared through
// entry 122 and sent as a fax call through entry 121; the call is answered by SIPp and switched
// to T.38 by our re-INVITE. Accepted, a spandsp T.38 receiver on the image port of SIPp's
// answer gets the pages exactly as they were prepared; refused with 488, the call stays a voice
// call and the main program hears of the fax failure. A document prepared with the watermark
// and footer stamped over it arrives with both where they belong and the rest of the page as it
// was. Runs in a private network namespace.
#include "../common/core_polling.h"
#include "../fax/stamp_images.h"
#include "../fax/t38_udp_receiver.h"
#include "core_entries.h"
#include "core_library.h"
#include "fax_call_support.h"
#include "rtp_port_manager.h"
#include "sip_account_entries.h"
#include "sip_call.h"
#include "sip_call_entries.h"
#include "sip_call_manager.h"
#include "sip_fax_entries.h"
#include "sip_peer_harness.h"
#include "sipp_word.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include <unistd.h>

using namespace sipharness;
using calltest::PollEventsUntil;
using namespace faxpeer;

namespace {

constexpr int kImagePort = 46020;

std::atomic<int> gLoaded{0};
std::atomic<int> gLoadedResult{1};
std::atomic<int> gLoadedPages{0};
std::atomic<int> gFaxStarted{0};
std::atomic<int> gFaxDone{0};
std::atomic<int> gFaxErrors{0};

void OnImageLoaded(int, int result, int pages, int, int) {
  gLoadedResult = result;
  gLoadedPages = pages;
  ++gLoaded;
}
void OnFaxStarted(int) {
  ++gFaxStarted;
}
void OnFaxDone(int) {
  ++gFaxDone;
}
std::atomic<int> gRinging{0};
void OnRinging(int) {
  ++gRinging;
}
std::atomic<int> gFailureCause{-1};
void OnCallFailure(int, int cause) {
  gFailureCause = cause;
}

void OnFaxError(int, int) {
  ++gFaxErrors;
}

struct SendCase {
  const char* name;
  const char* scenario;
  bool accepted;
  bool stamped;
};

// The stamped document: one 200 dpi page of 1500 rows, white where the watermark will lie so
// that what arrives does not depend on which pixels the watermark flips.
constexpr int kStampedRows = 1500;
constexpr int kFaxRows = 2286;
const stampimg::Placement kStamps =
    stampimg::PlaceStamps(kWidth, kFaxRows, stampimg::kWatermarkWidth, stampimg::kWatermarkHeight,
                          stampimg::kFooterWidth, stampimg::kFooterHeight);

void SetWhite(Page& page, int row, int x) {
  page.octets[static_cast<size_t>(row * kRowOctets + x / 8)] |= static_cast<uint8_t>(1u << (x % 8));
}
void SetBlack(Page& page, int row, int x) {
  page.octets[static_cast<size_t>(row * kRowOctets + x / 8)] &=
      static_cast<uint8_t>(~(1u << (x % 8)));
}

Page WriteStampDocument(const std::string& path) {
  Page page = make_page(kStampedRows, 71);
  for (int r = 0; r < stampimg::kWatermarkHeight; ++r) {
    for (int x = 0; x < stampimg::kWatermarkWidth; ++x) {
      SetWhite(page, kStamps.watermarkTop + r, kStamps.watermarkLeft + x);
    }
  }
  TIFF* tif = TIFFOpen(path.c_str(), "w");
  if (!tif) {
    return {};
  }
  TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, kWidth);
  TIFFSetField(tif, TIFFTAG_IMAGELENGTH, kStampedRows);
  TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
  TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_CCITTFAX4);
  TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISWHITE);
  TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  TIFFSetField(tif, TIFFTAG_XRESOLUTION, 200.0f);
  TIFFSetField(tif, TIFFTAG_YRESOLUTION, 200.0f);
  TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, kStampedRows);
  std::vector<uint8_t> line;
  for (int r = 0; r < kStampedRows; ++r) {
    to_scanline(page, r, line);
    TIFFWriteScanline(tif, line.data(), static_cast<uint32_t>(r), 0);
  }
  TIFFClose(tif);
  return page;
}

// The page as it must arrive: a whole fax page, the document on white, the watermark's black
// and the footer's opaque black laid over it.
Page StampedPage(const Page& document) {
  Page out;
  out.octets.assign(static_cast<size_t>(kFaxRows * kRowOctets), 0xFF);
  std::copy(document.octets.begin(), document.octets.end(), out.octets.begin());
  for (int r = 0; r < stampimg::kWatermarkHeight; ++r) {
    for (int x = 0; x < stampimg::kWatermarkWidth; ++x) {
      if (stampimg::WatermarkAt(x, r, false) == 0) {
        SetBlack(out, kStamps.watermarkTop + r, kStamps.watermarkLeft + x);
      }
    }
  }
  for (int r = 0; r < stampimg::kFooterHeight; ++r) {
    for (int x = 0; x < stampimg::kFooterWidth; ++x) {
      if (stampimg::FooterAt(x, r, false).alpha == 255) {
        SetBlack(out, kStamps.footerTop + r, kStamps.footerLeft + x);
      }
    }
  }
  return out;
}

class FaxSendOverSip : public ::testing::TestWithParam<SendCase> {};

TEST_P(FaxSendOverSip, PreparedDocumentAsAFaxCall) {
  const SendCase& c = GetParam();
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  SCOPED_TRACE("logs in " + dir);
  const std::string source = dir + "/document.tif";
  // What must arrive, page by page.
  std::vector<Page> prepared;
  const stampimg::Bytes watermark = stampimg::Blob(stampimg::WatermarkTiff(false));
  const stampimg::Bytes footer = stampimg::Blob(stampimg::FooterTiff(false));
  if (c.stamped) {
    const Page document = WriteStampDocument(source);
    ASSERT_EQ(document.rows(), kStampedRows);
    prepared.push_back(StampedPage(document));
    const void* images[2] = {watermark.data(), footer.data()};
    entries::SetFaxParameters(-1, images);
  } else {
    const std::vector<Page> original = WriteThreePageDocument(source);
    ASSERT_EQ(original.size(), 3u);
    // What the preparation makes of the document, page by page.
    prepared = PreparedPages(source);
    ASSERT_EQ(prepared.size(), 3u);
    EXPECT_TRUE(prepared[0].octets == original[0].octets) << "a fine page is copied bit for bit";
    EXPECT_TRUE(prepared[2].octets == original[2].octets);
    EXPECT_EQ(prepared[1].rows(), 408) << "a standard page is brought to 200 dpi";
  }

  ChildProcess sipp;
  ASSERT_TRUE(
      sipp.Start(faxcall::FaxSippArgs(c.scenario, "150s", dir,
                                      {"-key", "image_port", std::to_string(kImagePort), "-key",
                                       "rtpport", "46030", "-mi", "127.0.0.1", "-mp", "46000"}),
                 dir + "/sipp.out"));
  CoreEventCallbacks* cb = nullptr;
  int user = 0;
  ASSERT_NO_FATAL_FAILURE(faxcall::StartFaxCore(dir,
                                                {{36, reinterpret_cast<void*>(&OnFaxStarted)},
                                                 {39, reinterpret_cast<void*>(&OnFaxError)},
                                                 {40, reinterpret_cast<void*>(&OnFaxDone)},
                                                 {42, reinterpret_cast<void*>(&OnImageLoaded)}},
                                                {0, 8}, &cb, &user));
  ASSERT_TRUE(WaitForPort(SOCK_DGRAM, 5070, 10000)) << ReadFile(dir + "/sipp.out");

  int imageId = -1;
  ASSERT_EQ(entries::FaxImageStart(source.c_str(), 0.0f, 0.0f, &imageId, c.stamped ? 1 : 0), 0);
  ASSERT_TRUE(PollEventsUntil([] { return gLoaded > 0; }, 30000));
  EXPECT_EQ(gLoadedResult, 0);
  EXPECT_EQ(gLoadedPages, static_cast<int>(prepared.size()));

  // The T.38 receiver on the image port of SIPp's answer.
  const std::string received = dir + "/received.tif";
  T38UdpReceiver peer;
  ASSERT_TRUE(peer.Start(kImagePort, received));

  int callId = -1;
  ASSERT_EQ(entries::CallCreateFax(user, "sip:bob@127.0.0.1:5070", imageId, &callId), 0);
  EXPECT_EQ(entries::FaxImageStop(imageId), -2) << "the call took the image";

  if (!c.accepted) {
    EXPECT_TRUE(PollEventsUntil([] { return gFaxErrors > 0; }, 20000));
    SipCall* call = CoreLibrary::Instance().sipManager()->FindCall(callId);
    ASSERT_NE(call, nullptr) << "a refused T.38 switch leaves the call up";
    EXPECT_EQ(call->GetState(), kCallConnected);
    EXPECT_EQ(gFaxStarted, 0);
    EXPECT_EQ(gFaxDone, 0);
  } else {
    const int phaseE = peer.Run([] { entries::PollEvents(); }, std::chrono::seconds(140));
    EXPECT_EQ(phaseE, T30_ERR_OK) << t30_completion_code_to_str(phaseE);
    EXPECT_TRUE(PollEventsUntil([] { return gFaxDone + gFaxErrors > 0; }, 20000));
    EXPECT_EQ(gFaxStarted, 1);
    EXPECT_EQ(gFaxDone, 1);
    EXPECT_EQ(gFaxErrors, 0);
  }
  entries::CallHangup(callId);
  int status = -1;
  PollEventsUntil(
      [&] {
        status = sipp.TryWait();
        return status != -1;
      },
      20000);
  EXPECT_EQ(status, 0) << ReadFile(dir + "/sipp.out") << ReadFile(dir + "/errors.log");
  peer.Finish();
  if (c.accepted) {
    std::vector<Page> got = read_fax_tiff(received);
    ASSERT_EQ(got.size(), prepared.size());
    for (size_t p = 0; p < got.size(); ++p) {
      EXPECT_TRUE(got[p].octets == prepared[p].octets) << "page " << p;
    }
  }
  entries::Shutdown();
  entries::FreeCallbacks(cb);
  entries::StopDebugLog();
}

INSTANTIATE_TEST_SUITE_P(
    Peers, FaxSendOverSip,
    ::testing::Values(SendCase{"T38Accepted", "uas_fax_t38_accepted.xml", true, false},
                      SendCase{"T38RefusedWith488", "uas_fax_t38_refused.xml", false, false},
                      SendCase{"StampedT38Accepted", "uas_fax_t38_accepted.xml", true, true}),
    [](const auto& info) { return std::string(info.param.name); });

// Another program binds the fax call's media port before the answer arrives (two cores on one
// machine once picked the same one): the answered call cannot start its media, ends with a
// cause the program shows ("bearer capability not presently available", 58), and its fax,
// which never started, is reported as failed.
TEST(FaxSendOverSipFailure, MediaThatCannotStartEndsWithAFaxError) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  SCOPED_TRACE("logs in " + dir);
  const std::string source = dir + "/document.tif";
  WriteThreePageDocument(source);
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(faxcall::FaxSippArgs("uas_answer_late_expect_bye.xml", "30s", dir,
                                              {"-mi", "127.0.0.1", "-mp", "46000"}),
                         dir + "/sipp.out"));
  CoreEventCallbacks* cb = nullptr;
  int user = 0;
  ASSERT_NO_FATAL_FAILURE(faxcall::StartFaxCore(dir,
                                                {{11, reinterpret_cast<void*>(&OnRinging)},
                                                 {22, reinterpret_cast<void*>(&OnCallFailure)},
                                                 {36, reinterpret_cast<void*>(&OnFaxStarted)},
                                                 {39, reinterpret_cast<void*>(&OnFaxError)},
                                                 {42, reinterpret_cast<void*>(&OnImageLoaded)}},
                                                {0}, &cb, &user));
  ASSERT_TRUE(WaitForPort(SOCK_DGRAM, 5070, 10000)) << ReadFile(dir + "/sipp.out");
  int imageId = -1;
  ASSERT_EQ(entries::FaxImageStart(source.c_str(), 0.0f, 0.0f, &imageId, 0), 0);
  ASSERT_TRUE(PollEventsUntil([] { return gLoaded > 0; }, 30000));

  int callId = -1;
  ASSERT_EQ(entries::CallCreateFax(user, "sip:bob@127.0.0.1:5070", imageId, &callId), 0);
  std::uint16_t port = 0;
  {
    SipCallManager* sip = CoreLibrary::Instance().sipManager();
    std::lock_guard lock(sip->callsMutex());
    SipCall* call = sip->FindCall(callId);
    ASSERT_NE(call, nullptr);
    port = call->localAudioPort;
  }
  // The other program: the port's sockets, kept bound while the peer rings.
  std::vector<int> held;
  for (const std::uint16_t p : {port, static_cast<std::uint16_t>(port + 1)}) {
    const int fd = VkxAudio::RtpPortManager::Instance()->TakeReservedSocket(p);
    ASSERT_GE(fd, 0) << "port " << p << " was not kept bound for the call";
    held.push_back(fd);
  }
  // The peer rings until the ports are taken and the test sends its word (after our INVITE,
  // which the ringing shows has come).
  ASSERT_TRUE(PollEventsUntil([] { return gRinging > 0; }, 20000));
  ASSERT_TRUE(calltest::SendWordToSipp(5070, callId));
  EXPECT_TRUE(PollEventsUntil([] { return gFaxErrors > 0 && gFailureCause >= 0; }, 20000));
  EXPECT_EQ(gFailureCause, 58);
  EXPECT_EQ(gFaxErrors, 1);
  EXPECT_EQ(gFaxStarted, 0);
  int status = -1;
  PollEventsUntil(
      [&] {
        status = sipp.TryWait();
        return status != -1;
      },
      15000);
  EXPECT_EQ(status, 0) << ReadFile(dir + "/sipp.out") << ReadFile(dir + "/errors.log");
  EXPECT_EQ(CoreLibrary::Instance().sipManager()->CallCount(), 0);
  for (int fd : held) {
    close(fd);
  }
  entries::Shutdown();
  entries::FreeCallbacks(cb);
  entries::StopDebugLog();
}

} // namespace
