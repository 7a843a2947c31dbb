// The pages inside the options dialog (without a main window), against the recording stand-in
// core: what OK hands on after saving them.
#include "../forms/options/options_test_support.h"

#include "audio_system.h"
#include "forms/options/audio_devices_options_frame.h"
#include "forms/options/vostrel_options_frame.h"
#include "spine_test_support.h"

#include <QApplication>
#include <QTest>

namespace vkx::app::test {
namespace {

TEST(OptionPagesInTheDialog, OkHandsTheMicrophoneSelectionToTheCoreAndRefillsTheAgentLists) {
  UseCore(FAKE_CORE_PATH);
  OptionsWorld w;
  int refills = 0;
  w.globals->OnAgentListsChanged = [&] { ++refills; };
  w.Open(true);
  auto* devices = static_cast<TAudioDevicesOptionsFr*>(w.dialog->Page(page_id::kAudioDevices));
  ASSERT_NE(devices, nullptr);
  w.dialog->SelectPage(devices);
  QApplication::setActiveWindow(w.dialog.get());
  const bool before = w.globals->AudioSystem()->AutoMicSelection;
  QTest::mouseClick(devices->AutoMicSelectionCB, Qt::LeftButton, {}, QPoint(7, 8));
  ASSERT_TRUE(devices->CriticalModified);
  TakeFakeCalls();
  refills = 0;
  w.dialog->OkBClick();
  EXPECT_EQ(w.globals->AudioSystem()->AutoMicSelection, !before);
  EXPECT_NE(TakeFakeCalls().find("SetAudioOption " + std::to_string(before ? 0 : 1)),
            std::string::npos);
  // The agent-console page is saved at every OK: the lists showing reasons are filled anew.
  EXPECT_GE(refills, 1);
  EXPECT_TRUE(w.ConfigText().contains("<auto_mic_selection>"));
}

} // namespace
} // namespace vkx::app::test
