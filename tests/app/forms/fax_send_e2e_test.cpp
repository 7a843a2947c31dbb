// The fax sending dialog against the real core: a TIFF picked with "Browse for TIFF file" and a
// typed recipient are sent by Send as a fax call. SIPp answers and accepts our T.38 re-INVITE;
// spandsp, on the image port of SIPp's answer, receives the pages. The program prepares the
// image, dials once the core says it is loaded, follows the fax to its end and hangs up. Runs
// in this test process's private network namespace.
#include "../../wrapper/fax/t38_udp_receiver.h"
#include "../program_e2e_support.h"
#include "account_system.h"
#include "app_globals.h"
#include "core_binding.h"
#include "forms/fax_advanced_send_form.h"
#include "language_system.h"
#include "log_service.h"
#include "main_form.h"
#include "nimbalo_initialization.h"
#include "phone_line.h"
#include "phone_lines.h"
#include "sip_peer_harness.h"
#include "skin/al_combo_box.h"
#include "ui/modal.h"

#include <QApplication>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>
#include <set>
#include <sys/socket.h>

namespace vkx::app {
namespace {

using sipharness::ChildProcess;

constexpr int kPeerPort = 5070;
constexpr int kImagePort = 46020;

// Calls go straight to the host the number names; faxes are on (their default).
const char* const kConfig = R"(<?xml version="1.0" encoding="UTF-8"?>
<options>
  <accounts>
    <account>
      <tech>0</tech>
      <name>direct</name>
      <username>alice</username>
      <password>alice-pw</password>
      <context>127.0.0.1:5070</context>
      <register_on_startup>0</register_on_startup>
      <use_stun>0</use_stun>
      <mwi_subscribe_usage>0</mwi_subscribe_usage>
    </account>
  </accounts>
</options>
)";

class FaxSendE2eTest : public e2e::ProgramFixture {
protected:
  std::string Trace() const override {
    return "program log:\n" + logged.join('\n').toStdString() + "\nsipp:\n" +
           sipharness::ReadFile(dir + "/sipp.out") + sipharness::ReadFile(dir + "/sipp.msgs");
  }
  bool Logged(const QString& part) const {
    return std::any_of(logged.begin(), logged.end(),
                       [&](const QString& line) { return line.contains(part); });
  }
  TCall* AnyCall(TPhoneLine** on = nullptr) const {
    for (const auto& line : form->Lines()->Lines()) {
      if (line->CurrentCall) {
        if (on) {
          *on = line.get();
        }
        return line->CurrentCall;
      }
    }
    return nullptr;
  }
};

TEST_F(FaxSendE2eTest, ABrowsedTiffSentToATypedRecipientArrivesPageForPage) {
  SCOPED_TRACE("logs in " + dir);
  const std::string source = dir + "/document.tif";
  ASSERT_EQ(faxpeer::WriteThreePageDocument(source).size(), 3u);
  const std::vector<faxpeer::Page> prepared = faxpeer::PreparedPages(source);
  ASSERT_EQ(prepared.size(), 3u);

  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start({"sipp",
                          "-sf",
                          std::string(CALL_SCENARIOS) + "/uas_fax_t38_accepted.xml",
                          "-i",
                          "127.0.0.1",
                          "-p",
                          std::to_string(kPeerPort),
                          "-m",
                          "1",
                          "-timeout",
                          "150s",
                          "-timeout_error",
                          "-nostdin",
                          "-trace_msg",
                          "-message_file",
                          dir + "/sipp.msgs",
                          "-key",
                          "image_port",
                          std::to_string(kImagePort),
                          "-key",
                          "rtpport",
                          "46030",
                          "-mi",
                          "127.0.0.1",
                          "-mp",
                          "46000"},
                         dir + "/sipp.out"));
  ASSERT_TRUE(sipharness::WaitForPort(SOCK_DGRAM, kPeerPort, 10000)) << Trace();

  ASSERT_NO_FATAL_FAILURE(StartProgramOn(kConfig, Start().Shown()));
  Voip().StartDebugLog((dir + "/core.log").c_str());

  faxpeer::T38UdpReceiver peer;
  ASSERT_TRUE(peer.Start(kImagePort, dir + "/received.tif"));

  // Browse, type the recipient and press Enter, all inside the dialog's own loop.
  bool seen = false, enabled = false;
  int result = -1;
  QTimer::singleShot(0, form.get(), [&] {
    form->ShowFaxSend(QString());
    result = form->FaxSendForm()->ModalResult;
  });
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    TFaxAdvancedSendF* dialog = form->FaxSendForm();
    if (seen || !dialog || !dialog->isVisible()) {
      return;
    }
    seen = true;
    QApplication::setActiveWindow(dialog);
    dialog->AskOpenFile = [&](const QString&, const QString&) {
      return QString::fromStdString(source);
    };
    dialog->BrowseBClick();
    dialog->AddressbookC->setEditText(QStringLiteral("sip:bob@127.0.0.1:5070"));
    enabled = dialog->SendB->Enabled();
    QTest::keyClick(dialog, Qt::Key_Return);
    if (dialog->isVisible()) {
      QTest::keyClick(dialog, Qt::Key_Escape);
    }
  });
  poll.start();
  ASSERT_TRUE(e2e::RunEventsUntil([&] { return seen && result != -1; }, 10000)) << Trace();
  poll.stop();
  EXPECT_TRUE(enabled);
  ASSERT_EQ(result, ui::mrOk) << Trace();

  // The states the fax call goes through, as the program shows them.
  std::set<TCallState> states;
  int callId = VOIP_INVALID_ID;
  const int phaseE = peer.Run(
      [&] {
        QCoreApplication::processEvents();
        if (TCall* call = AnyCall()) {
          states.insert(call->State);
          if (call->CallId != VOIP_INVALID_ID) {
            callId = call->CallId;
          }
        }
      },
      std::chrono::seconds(140));
  EXPECT_EQ(phaseE, T30_ERR_OK) << t30_completion_code_to_str(phaseE) << "\n" << Trace();
  EXPECT_NE(callId, VOIP_INVALID_ID) << "the program dialled once the image was loaded";
  EXPECT_TRUE(states.count(TCallState::Fax)) << Trace();
  // Every core event of the fax found its call (the image by its id, the call by its id).
  EXPECT_FALSE(Logged(QStringLiteral("No line found"))) << Trace();
  EXPECT_TRUE(Logged(QStringLiteral("sending fax ") + QString::fromStdString(source))) << Trace();

  // The program ends the call itself once the core says the fax went out.
  const QString sentText =
      form->Globals()->LanguageSystem()->GetText("call_info_fax_sent_successful");
  EXPECT_TRUE(e2e::RunEventsUntil(
      [&] {
        return !AnyCall() &&
               std::any_of(form->Lines()->Lines().begin(), form->Lines()->Lines().end(),
                           [&](const auto& line) { return line->StatusText == sentText; });
      },
      20000))
      << Trace();
  EXPECT_TRUE(Logged(QStringLiteral(": fax sent"))) << Trace();
  int status = -1;
  e2e::RunEventsUntil([&] { return (status = sipp.TryWait()) != -1; }, 20000);
  EXPECT_EQ(status, 0) << Trace();

  peer.Finish();
  const std::vector<faxpeer::Page> got = faxpeer::read_fax_tiff(dir + "/received.tif");
  ASSERT_EQ(got.size(), prepared.size());
  for (size_t p = 0; p < got.size(); ++p) {
    EXPECT_TRUE(got[p].octets == prepared[p].octets) << "page " << p;
  }
}

} // namespace
} // namespace vkx::app
