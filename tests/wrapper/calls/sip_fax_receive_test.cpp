// A fax received over SIP end to end: SIPp calls the core and switches the call to T.38 by
// re-INVITE; the core accepts (FaxAccept, as the main program does) and a spandsp T.38 sender
// on the image port SIPp announced sends two pages to the port of the core's answer. The
// document lands in the folder as one multi-page TIFF equal to the sent pages by decoded
// pixels, and the main program hears "fax done". Accepted as grey pages (mode 1), the document
// holds 8-bit pages with the watermark and footer stamped over the sent ones. Runs in a private
// network namespace.
#include "../common/core_polling.h"
#include "../fax/fax_peer_support.h"
#include "../fax/stamp_images.h"
#include "core_entries.h"
#include "core_library.h"
#include "fax_call_support.h"
#include "sip_account_entries.h"
#include "sip_call.h"
#include "sip_call_entries.h"
#include "sip_call_manager.h"
#include "sip_fax_entries.h"
#include "sip_peer_harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <functional>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

using namespace sipharness;
using calltest::PollEventsUntil;
using namespace faxpeer;

namespace {

constexpr int kImagePort = 46010; // the peer's UDPTL port (private namespace)

std::atomic<int> gFaxOffers{0};
std::atomic<int> gFaxDone{0};
std::atomic<int> gFaxErrors{0};
std::atomic<int> gIncomingCall{-1};

void OnIncoming(int, int callId, const char*, const char*, const char*, const char*, int) {
  gIncomingCall = callId;
}
void OnFaxOffer(int) {
  ++gFaxOffers;
}
void OnFaxDone(int) {
  ++gFaxDone;
}
void OnFaxError(int, int) {
  ++gFaxErrors;
}

// The form the document is accepted in: 0 1-bit Group 3 pages, 1 stamped grey pages.
class FaxReceiveOverSip : public ::testing::TestWithParam<int> {};

TEST_P(FaxReceiveOverSip, SippReinviteAndSpandspSenderFillTheFolder) {
  const int mode = GetParam();
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  SCOPED_TRACE("logs in " + dir);
  std::vector<Page> pages = {make_page(600, 3), make_page(420, 4)};
  const std::string source = dir + "/source.tif";
  ASSERT_TRUE(write_fax_tiff(source, pages, true, false));

  CoreEventCallbacks* cb = nullptr;
  int user = 0;
  ASSERT_NO_FATAL_FAILURE(faxcall::StartFaxCore(dir,
                                                {{7, reinterpret_cast<void*>(&OnIncoming)},
                                                 {34, reinterpret_cast<void*>(&OnFaxOffer)},
                                                 {39, reinterpret_cast<void*>(&OnFaxError)},
                                                 {40, reinterpret_cast<void*>(&OnFaxDone)}},
                                                {0, 6, 33}, &cb, &user));
  ChildProcess sipp;
  ASSERT_TRUE(
      sipp.Start(faxcall::FaxSippArgs("uac_t38_fax_sent_to_us.xml", "150s", dir,
                                      {"-key", "image_port", std::to_string(kImagePort), "-mi",
                                       "127.0.0.1", "-mp", "46000", "127.0.0.1:5060"}),
                 dir + "/sipp.out"));
  ASSERT_TRUE(PollEventsUntil([] { return gIncomingCall != -1; }, 15000));
  const int callId = gIncomingCall;
  EXPECT_EQ(entries::CallAccept(callId), 0);
  ASSERT_TRUE(PollEventsUntil([] { return gFaxOffers > 0; }, 15000))
      << ReadFile(dir + "/errors.log");
  const std::string target = dir + "/incoming_fax_2026-12-14-06_30_00.tiff";
  const stampimg::Bytes watermark = stampimg::Blob(stampimg::WatermarkTiff(true));
  const stampimg::Bytes footer = stampimg::Blob(stampimg::FooterTiff(true));
  const void* images[2] = {watermark.data(), footer.data()};
  entries::SetFaxParameters(-1, images);
  ASSERT_EQ(entries::FaxAccept(callId, target.c_str(), mode), 0);
  std::uint16_t ourPort = 0;
  {
    SipCall* call = CoreLibrary::Instance().sipManager()->FindCall(callId);
    ASSERT_NE(call, nullptr);
    ourPort = call->localAudioPort;
  }

  // The T.38 sender on the port SIPp announced, sending to the port of our answer.
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  self.sin_port = htons(kImagePort);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&self), sizeof self), 0);
  sockaddr_in ours = self;
  ours.sin_port = htons(ourPort);
  SpandspSide peer;
  peer.init(true, source, T30_SUPPORT_V27TER | T30_SUPPORT_V29 | T30_SUPPORT_V17,
            T30_SUPPORT_T4_1D_COMPRESSION,
            T30_SUPPORT_STANDARD_RESOLUTION | T30_SUPPORT_FINE_RESOLUTION);
  peer.out = [&](const Bytes& d) {
    sendto(fd, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&ours), sizeof ours);
  };
  auto last = std::chrono::steady_clock::now();
  double carry = 0;
  const auto giveUp = last + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < giveUp && peer.phaseE < 0) {
    pollfd pfd{fd, POLLIN, 0};
    poll(&pfd, 1, 20);
    uint8_t buffer[2048];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) {
      peer.deliver(Bytes(buffer, buffer + n));
    }
    const auto now = std::chrono::steady_clock::now();
    const double exact = std::chrono::duration<double>(now - last).count() * 8000.0 + carry;
    last = now;
    const int whole = static_cast<int>(exact);
    carry = exact - whole;
    if (whole > 0) {
      peer.step(whole);
    }
    entries::PollEvents();
  }
  EXPECT_EQ(peer.phaseE, T30_ERR_OK) << t30_completion_code_to_str(peer.phaseE);
  EXPECT_TRUE(PollEventsUntil([] { return gFaxDone + gFaxErrors > 0; }, 20000));
  EXPECT_EQ(gFaxDone, 1);
  EXPECT_EQ(gFaxErrors, 0);
  // As the main program does on "fax done": hang up; SIPp waits for that BYE.
  entries::CallHangup(callId);
  int status = -1;
  PollEventsUntil(
      [&] {
        status = sipp.TryWait();
        return status != -1;
      },
      20000);
  EXPECT_EQ(status, 0) << ReadFile(dir + "/sipp.out") << ReadFile(dir + "/errors.log");
  peer.release();
  close(fd);

  if (mode == 0) {
    std::vector<Page> got = read_fax_tiff(target);
    ASSERT_EQ(got.size(), pages.size());
    for (size_t p = 0; p < pages.size(); ++p) {
      ASSERT_GE(got[p].rows(), pages[p].rows());
      EXPECT_TRUE(std::equal(pages[p].octets.begin(), pages[p].octets.end(), got[p].octets.begin()))
          << "page " << p;
    }
  } else {
    // Fine pages: the images as they are, placed on the padded page of 2286 rows.
    using namespace stampimg;
    const std::vector<GreyPage> got = ReadGreyPages(target);
    ASSERT_EQ(got.size(), pages.size());
    const Placement at =
        PlaceStamps(kWidth, 2286, kWatermarkWidth, kWatermarkHeight, kFooterWidth, kFooterHeight);
    for (size_t p = 0; p < pages.size(); ++p) {
      EXPECT_EQ(got[p].bits, 8);
      EXPECT_EQ(got[p].compression, COMPRESSION_LZW);
      ASSERT_EQ(got[p].rows.size(), 2286u);
      auto paper = [&](int r, int x) -> uint8_t {
        return r < pages[p].rows() && pages[p].black(r, x) ? 0 : 255;
      };
      const StampFindings f =
          ExamineGreyPage(got[p], paper, at, kWatermarkHeight, kFooterHeight, true, true);
      EXPECT_EQ(f.outsideChanged, 0) << "page " << p;
      EXPECT_EQ(f.wrongInside, 0) << "page " << p;
      EXPECT_GT(f.changed, 0) << "page " << p;
    }
  }
  entries::Shutdown();
  entries::FreeCallbacks(cb);
  entries::StopDebugLog();
}

INSTANTIATE_TEST_SUITE_P(Modes, FaxReceiveOverSip, ::testing::Values(0, 1), [](const auto& info) {
  return std::string(info.param == 0 ? "BilevelPages" : "StampedGreyPages");
});

} // namespace
