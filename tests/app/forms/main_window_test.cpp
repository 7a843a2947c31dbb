// The skinned main window against the recording stand-in core, in Japanese and in English: the
// built-in skin's layout (window, line buttons, call buttons, sliders), the compact view, the
// satellites (key pad, additional strip, log window, message box), the incoming-call prompt
// opened from the event loop after the core's event, and the close path without a tray.
// Screenshots are saved under the build folder and their paths printed.
#include "automation_objects.h"
#include "main_window_fixture.h"
#include "skin/skin_image_lists_mervak_form.h"

#include <QMenu>
#include <QTcpServer>
#include <QTcpSocket>

namespace vkx::app {
namespace {
using namespace main_window_testing;

TEST_P(MainWindowTest, FullViewFollowsTheBuiltInSkin) {
  // The splash picture covers the whole start-up: it is still up when the main window shows,
  // and goes once the window's first frame is painted.
  ASSERT_NE(form->SplashScreen(), nullptr);
  EXPECT_TRUE(splashUpWhenActivated);
  EXPECT_TRUE(RunUntil([&] { return !form->SplashScreen()->isVisible(); }, 5000));
  EXPECT_EQ(form->SplashScreen()->backingStore(), nullptr); // its pixels given back
  EXPECT_EQ(form->SplashScreen()->size(), skin::TSkinImageListsF()
                                              .StoredPictureTable()
                                              .Find(QStringLiteral("image_splash_screen"))
                                              ->size());
  EXPECT_TRUE(form->SkinImageLists()->SplashScreenI.isNull()) << "its picture given back";
  // Windows not shown yet hold no picture: the call information and the incoming-call prompt.
  EXPECT_TRUE(form->SkinImageLists()->CallInfoBackgroundI.isNull());
  EXPECT_TRUE(form->SkinImageLists()->ReactionFormBackgroundI.isNull());
  EXPECT_EQ(form->Globals()->EditionStyle, 2);
  EXPECT_EQ(form->ClientWidth(), 450);
  EXPECT_EQ(form->ClientHeight(), 150);
  const auto& lines = view->LineButtons();
  ASSERT_EQ(lines.size(), 3u);
  const int xs[] = {115, 150, 185};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(lines[i]->geometry(), QRect(xs[i], 10, 30, 23)) << i;
    EXPECT_EQ(lines[i]->Caption(), form->Lines()->Line(static_cast<int>(i))->Caption());
  }
  EXPECT_EQ(lines[0]->property("face").toString(), QStringLiteral("btn_middle_line_selected"));
  EXPECT_EQ(lines[1]->property("face").toString(), QStringLiteral("btn_middle_line_normal"));
  const std::pair<const char*, int> callButtons[] = {
      {"SkinDialB", 8},       {"SkinHangupB", 56}, {"SkinHoldB", 104},
      {"SkinTransferB", 152}, {"SkinDNDB", 200},   {"SkinVostrelReadyB", 378}};
  for (const auto& [name, x] : callButtons) {
    ASSERT_NE(view->Control(name), nullptr) << name;
    EXPECT_EQ(view->Control(name)->geometry(), QRect(x, 110, 48, 32)) << name;
  }
  EXPECT_EQ(view->Control("SkinInputVolumeTBPB")->geometry(), QRect(252, 10, 69, 21));
  EXPECT_EQ(view->Control("SkinOutputVolumeTBPB")->geometry(), QRect(350, 10, 69, 21));
  // Hints come from the language document; idle: dial enabled, hold disabled.
  EXPECT_EQ(view->Button("SkinDialB")->Hint(), Text("main_hint_dial_b"));
  EXPECT_TRUE(view->Button("SkinDialB")->Enabled());
  EXPECT_FALSE(view->Button("SkinHoldB")->Enabled());
  EXPECT_EQ(view->Button("SkinTransferB")->Hint(),
            Text("main_hint_forwarding_auto_answer_disabled"));

  const QImage shot = Shot(*form);
  ASSERT_EQ(shot.size(), QSize(450, 150));
  // The selected line shows another face than the idle ones; both idle lines look alike.
  const QPoint inside(8, 4);
  EXPECT_NE(shot.pixel(QPoint(115, 10) + inside), shot.pixel(QPoint(150, 10) + inside));
  EXPECT_EQ(shot.pixel(QPoint(150, 10) + inside), shot.pixel(QPoint(185, 10) + inside));
  // The dial button's face differs from the background beside the buttons.
  EXPECT_NE(shot.pixel(32, 126), shot.pixel(300, 126));
  Save(shot, Name("main_full"));
}

TEST_P(MainWindowTest, LogoTogglesTheCompactStrip) {
  QWidget* logo = view->Control("SkinLogoClickL");
  ASSERT_NE(logo, nullptr);
  QTest::mouseClick(logo, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_FALSE(view->FullView);
  EXPECT_EQ(form->ClientWidth(), 450);
  EXPECT_EQ(form->ClientHeight(), 37);
  for (const char* hidden : {"SkinCallerNumberL", "SkinShowQuickDialB", "SkinInputMuteB",
                             "SkinInputVolumeTBPB", "SkinOutputVolumeTBPB"}) {
    EXPECT_FALSE(view->Control(hidden)->isVisible()) << hidden;
  }
  EXPECT_EQ(view->Control("SkinRegistrationL")->geometry().topLeft(), QPoint(290, 10));
  EXPECT_EQ(view->Control("SkinShowDTMFB")->pos(), QPoint(430, 10));
  for (auto* line : view->LineButtons()) {
    EXPECT_EQ(line->y(), 100);
  }
  const QImage shot = Shot(*form);
  EXPECT_EQ(shot.size(), QSize(450, 37));
  Save(shot, Name("main_compact"));
  // The key pad button in the compact strip brings the full view back.
  view->ShowDTMFBClick();
  EXPECT_TRUE(view->FullView);
  EXPECT_EQ(form->ClientHeight(), 150);
  EXPECT_TRUE(view->Control("SkinInputVolumeTBPB")->isVisible());
  EXPECT_EQ(view->LineButtons()[0]->y(), 10);
}

TEST_P(MainWindowTest, KeyPadAndAdditionalStripHangUnderTheWindow) {
  QTest::mouseClick(view->Control("SkinShowDTMFB"), Qt::LeftButton, {}, QPoint(5, 5));
  ASSERT_TRUE(view->DTMFForm->isVisible());
  EXPECT_TRUE(view->DTMFShown);
  EXPECT_EQ(view->DTMFForm->pos(), QPoint(form->x(), form->y() + form->height()));
  const QImage pad = Shot(*view->DTMFForm);
  EXPECT_EQ(pad.width(), 450);
  Save(pad, Name("dtmf_panel"));
  ASSERT_NE(view->DTMFForm->ShowAdditionalB, nullptr);
  QTest::mouseClick(view->DTMFForm->ShowAdditionalB, Qt::LeftButton, {}, QPoint(5, 5));
  ASSERT_TRUE(view->AdditionalForm->isVisible());
  EXPECT_TRUE(view->AdditionalShown);
  EXPECT_EQ(view->AdditionalForm->ClientWidth(), 450);
  EXPECT_EQ(view->AdditionalForm->ClientHeight(), 52);
  // Six buttons side by side, the fax button among them, none over another or the hide button.
  QRegion taken(view->AdditionalForm->Button("SkinHideB")->geometry());
  for (const char* name : {"SkinAddressB", "SkinConferenceB", "SkinHistoryB", "SkinVoicemailB",
                           "SkinSendFaxB", "SkinOptionsB"}) {
    skin::TKvBitmapButton* button = view->AdditionalForm->Button(name);
    ASSERT_NE(button, nullptr) << name;
    EXPECT_EQ(button->size(), QSize(53, 28));
    EXPECT_FALSE(taken.intersects(button->geometry())) << name;
    EXPECT_TRUE(view->AdditionalForm->rect().contains(button->geometry())) << name;
    taken += button->geometry();
    EXPECT_FALSE(button->Hint().isEmpty()) << name;
  }
  Save(Shot(*view->AdditionalForm), Name("additional_strip"));
  // The strip's own hide button clears its shown flag; the pad's hide button hides both.
  QTest::mouseClick(view->AdditionalForm->Button("SkinHideB"), Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_FALSE(view->AdditionalForm->isVisible());
  EXPECT_FALSE(view->AdditionalShown);
  QTest::mouseClick(view->DTMFForm->HideB, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_FALSE(view->DTMFForm->isVisible());
  EXPECT_FALSE(view->DTMFShown);
}

// The key pad, the extra-button strip and the quick-dial window are made when first shown: at
// start they hold no control and no picture. What reached them before (a language chosen from
// the menu, missed calls and new messages, quick-dial entries and reasons, the main window's
// commands) shows once the user opens them with the main window's buttons.
TEST_P(MainWindowTest, SatellitesAreMadeWhenFirstShownWithWhatReachedThemBefore) {
  TDialogForm* const satellites[] = {view->DTMFForm.get(), view->AdditionalForm.get(),
                                     view->QuickDialForm.get()};
  for (TDialogForm* w : satellites) {
    EXPECT_FALSE(w->Built()) << w->objectName().toStdString();
    EXPECT_TRUE(w->findChildren<skin::TKvBitmapButton*>().isEmpty())
        << w->objectName().toStdString();
    // Nor their lists (the quick-dial window's list view with its header).
    EXPECT_TRUE(w->findChildren<QAbstractItemView*>().isEmpty()) << w->objectName().toStdString();
  }
  const skin::TSkinImageListsF& pictures = *form->SkinImageLists();
  EXPECT_TRUE(pictures.DTMFBackgroundI.isNull());
  EXPECT_TRUE(pictures.QuickDialBackgroundI.isNull());
  EXPECT_TRUE(pictures.AdditionalMainI.isNull());
  // Nor the strips of the key pad's keys and of the strip's buttons.
  EXPECT_EQ(pictures.DTMFIL.Count(), 0);
  EXPECT_EQ(pictures.Images53x28IL.Count(), 0);

  // The other language, chosen from the menu while none of them was made.
  const QString other =
      QString::fromUtf8(std::string(GetParam().tag) == "en" ? "日本語" : "English");
  QAction* choice = nullptr;
  for (QAction* item :
       view->TrayMenu->findChild<QMenu*>(QStringLiteral("LanguagesPMI"))->actions()) {
    if (item->text() == other) {
      choice = item;
    }
  }
  ASSERT_NE(choice, nullptr);
  choice->trigger();
  ASSERT_EQ(form->Globals()->LanguageSystem()->CurrentLanguage()->Caption(), other);
  TGlobalPhoneVariables& g = *form->Globals();
  g.Addresses().push_back(std::make_unique<TAddress>(1, QStringLiteral("Berg"), QString(),
                                                     QStringLiteral("301"), QString(), QString(),
                                                     QString(), true, QStringLiteral("office")));
  auto reason = std::make_unique<TReason>();
  reason->Name = QStringLiteral("Lunch");
  g.Reasons().Reasons().push_back(std::move(reason));
  view->FillAgentLists(nullptr);
  g.MissedCalls = 2;
  g.NewMessages = 1;
  view->DurationRefresh();
  for (TDialogForm* w : satellites) {
    EXPECT_FALSE(w->Built()) << w->objectName().toStdString();
    EXPECT_TRUE(w->findChildren<QAbstractItemView*>().isEmpty()) << w->objectName().toStdString();
  }
  // The line buttons' captions follow the language chosen.
  for (std::size_t i = 0; i < view->LineButtons().size(); ++i) {
    EXPECT_EQ(view->LineButtons()[i]->Caption(),
              Text("main_line_caption_b").replace(QStringLiteral("%1"), QString::number(i + 1)));
  }

  // The key pad, opened by the main window's button.
  QTest::mouseClick(view->Control("SkinShowDTMFB"), Qt::LeftButton, {}, QPoint(5, 5));
  TDTMFF& pad = *view->DTMFForm;
  ASSERT_TRUE(pad.isVisible());
  EXPECT_FALSE(pictures.DTMFBackgroundI.isNull());
  EXPECT_EQ(pictures.DTMFIL.Count(), 48);
  for (int key = 0; key < 16; ++key) {
    EXPECT_NE(pad.KeyButton(key), nullptr) << key;
  }
  ASSERT_NE(pad.HideB, nullptr);
  EXPECT_EQ(pad.HideB->Hint(), Text("mervak_colapse"));
  ASSERT_NE(pad.AddressbookLB, nullptr);
  ASSERT_EQ(pad.AddressbookLB->count(), 1);
  EXPECT_EQ(pad.AddressbookLB->item(0)->text(), QStringLiteral("Berg"));
  ASSERT_NE(pad.ReasonsLB, nullptr);
  ASSERT_EQ(pad.ReasonsLB->count(), 1);
  auto* emptyTitle = pad.ReasonsLB->viewport()->findChild<QLabel*>();
  ASSERT_NE(emptyTitle, nullptr);
  EXPECT_EQ(emptyTitle->text(), Text("reasons_caption"));
  // Its picture is the skin's: most of what shows of it is the key pad's background.
  const QImage padShot = Shot(pad);
  ASSERT_EQ(padShot.size(), pictures.DTMFBackgroundI.size());
  int shown = 0, same = 0;
  for (int y = 0; y < padShot.height(); ++y) {
    for (int x = 0; x < padShot.width(); ++x) {
      if (padShot.pixel(x, y) != 0) {
        ++shown;
        same += padShot.pixel(x, y) == pictures.DTMFBackgroundI.pixel(x, y);
      }
    }
  }
  EXPECT_GT(shown, padShot.width() * padShot.height() / 2);
  EXPECT_GT(same, shown / 4) << same << " of " << shown;
  EXPECT_FALSE(view->AdditionalForm->Built()) << "the strip waits for its own button";

  // The strip, opened by the pad's button.
  QTest::mouseClick(pad.ShowAdditionalB, Qt::LeftButton, {}, QPoint(5, 5));
  TAdditionalMainF& strip = *view->AdditionalForm;
  ASSERT_TRUE(strip.isVisible());
  skin::TKvBitmapButton* history = strip.Button("SkinHistoryB");
  ASSERT_NE(history, nullptr);
  EXPECT_EQ(history->Hint(), g.GetHistoryHint());
  EXPECT_TRUE(history->Hint().contains(QStringLiteral("2")));
  EXPECT_EQ(strip.Button("SkinOptionsB")->Hint(), Text("main_hint_options_b"));
  // The pointer on a strip button brings up its hint.
  EXPECT_EQ(strip.Button("SkinAddressB")->property("hint_name").toString(),
            QStringLiteral("addressbook button"));
  // The main window's commands reached its buttons.
  for (const char* name : {"SkinConferenceB", "SkinAddressB", "SkinSendFaxB", "SkinOptionsB",
                           "SkinHistoryB", "SkinVoicemailB"}) {
    ASSERT_NE(strip.Button(name), nullptr) << name;
    EXPECT_TRUE(static_cast<bool>(strip.Button(name)->OnClick)) << name;
  }
  // The history button blinks (the built-in skin has no blinking voice-mail face): its face
  // goes back to normal once the calls are seen.
  const QImage blinking = history->grab().toImage();
  view->UpdateHistoryButton(true);
  EXPECT_NE(history->grab().toImage(), blinking) << "the strip showed no missed calls";

  // The quick-dial window takes its picture, panel and list when it shows: the list holds the
  // entries it was given before, under its caption in the language chosen meanwhile, and sits in
  // the skin's panel.
  TQuickDialF& quick = *view->QuickDialForm;
  quick.show();
  EXPECT_TRUE(quick.Built());
  ASSERT_NE(quick.BackgroundBitmap(), nullptr);
  EXPECT_FALSE(pictures.QuickDialBackgroundI.isNull());
  ASSERT_NE(quick.QuickDialLV, nullptr);
  EXPECT_EQ(quick.QuickDialLV->headerItem()->text(0), Text("quick_dial_caption"));
  ASSERT_EQ(quick.QuickDialLV->topLevelItemCount(), 1);
  EXPECT_EQ(quick.QuickDialLV->topLevelItem(0)->text(0), QStringLiteral("Berg"));
  ASSERT_NE(quick.SkinQuickDialP, nullptr);
  EXPECT_EQ(quick.QuickDialLV->parentWidget(), quick.SkinQuickDialP);
  EXPECT_TRUE(quick.QuickDialLV->isVisible());
  // A double click on the entry dials it.
  g.LastDialedNumber.clear();
  QWidget* rows = quick.QuickDialLV->viewport();
  const QPoint berg =
      quick.QuickDialLV->visualItemRect(quick.QuickDialLV->topLevelItem(0)).center();
  QTest::mouseClick(rows, Qt::LeftButton, {}, berg);
  QTest::mouseDClick(rows, Qt::LeftButton, {}, berg);
  EXPECT_EQ(g.LastDialedNumber, QStringLiteral("301"));
  form->Lines()->Line(0)->Hangup();
  // The language routine still reaches the list once it is made.
  const QString first = QString::fromUtf8(GetParam().name);
  ASSERT_TRUE(form->Globals()->LanguageSystem()->SetLanguageByName(first));
  EXPECT_EQ(quick.QuickDialLV->headerItem()->text(0), Text("quick_dial_caption"));
  quick.hide();
}

TEST_P(MainWindowTest, LogWindowAndMessageBox) {
  Log(&log, QStringLiteral("Line 1 : %1").arg(Text("call_info_state_up")), 0);
  view->ShowLogPMIClick();
  ASSERT_TRUE(view->LogForm->isVisible());
  EXPECT_EQ(view->LogForm->Caption(), Text("log_caption"));
  EXPECT_TRUE(LogMemo()->toPlainText().contains(Text("call_info_state_up")));
  Save(Shot(*view->LogForm), Name("log_window"));

  QImage boxShot;
  QString caption;
  ui::SetFormModalRunner([&](QWidget& w) {
    auto& box = static_cast<TMessageBoxF&>(w);
    box.show();
    caption = box.Caption();
    boxShot = Shot(box);
    QTest::keyClick(&box, Qt::Key_Return);
    return box.ModalResult;
  });
  EXPECT_EQ(form->ShowMessageBox(Text("warning"), Text("error_msg_saving_config_file"), 1),
            ui::mrYes);
  EXPECT_EQ(caption, Text("warning"));
  ASSERT_FALSE(boxShot.isNull());
  EXPECT_EQ(boxShot.width(), 377);
  Save(boxShot, Name("message_box"));
}

// The core's incoming call opens the line's prompt from the event loop (never inside the
// handler); Escape only hides it and the call keeps ringing; a later state clears nothing.
TEST_P(MainWindowTest, IncomingCallOpensThePromptFromTheEventLoop) {
  TAccount* account = form->Globals()->AccountSystem()->Accounts().front().get();
  form->Handlers()->IncomingCall(true, account->UserId, 41, "Anna Novak", "204", "sip:204@pbx",
                                 "300", -1);
  EXPECT_EQ(view->Prompt(0), nullptr) << "opened inside the core's handler";
  ASSERT_TRUE(RunUntil([&] { return view->Prompt(0) && view->Prompt(0)->isVisible(); }, 2000));
  TIncomingCallReactionF& prompt = *view->Prompt(0);
  EXPECT_EQ(prompt.Caption(), Text("incoming_call_caption"));
  ASSERT_NE(prompt.CallerwoDNIDL, nullptr);
  EXPECT_TRUE(prompt.CallerwoDNIDL->text().contains(QStringLiteral("204")));
  EXPECT_EQ(prompt.CallerDNIDL->text(), QStringLiteral("DNID : 300"));
  EXPECT_EQ(view->LineButtons()[0]->property("face").toString(),
            QStringLiteral("btn_middle_line_selected"));
  EXPECT_EQ(view->Button("SkinDialB")->Hint(), Text("main_hint_accept_call_b"));
  const QImage shot = Shot(prompt);
  // The skin's background picture sizes the prompt.
  const QImage* background =
      form->SkinDataParser()->GetImage(QStringLiteral("image_reaction_form_background"));
  ASSERT_NE(background, nullptr);
  EXPECT_EQ(shot.size(), background->size());
  // The frameless prompt says what it asks above the caller, inside the window.
  ASSERT_NE(prompt.TitleL, nullptr);
  EXPECT_EQ(prompt.TitleL->text(), Text("incoming_call_caption"));
  EXPECT_TRUE(prompt.TitleL->isVisible());
  EXPECT_LT(prompt.TitleL->geometry().bottom(), prompt.CallerwoDNIDL->geometry().top());
  EXPECT_TRUE(prompt.rect().contains(prompt.TitleL->geometry()));
  Save(shot, Name("incoming_call_prompt"));
  // The call-information window sits centred on top of the main window (under it when the
  // screen has no room above) and shows the call.
  TNimbaloCallInfoF& info = *view->CallInfoForm;
  ASSERT_TRUE(info.isVisible());
  EXPECT_EQ(info.ShownLine(), 0);
  const QRect main = form->frameGeometry();
  const int above = main.top() - info.height();
  EXPECT_EQ(info.pos(),
            QPoint(main.left() + main.width() / 2 - info.width() / 2,
                   above >= form->screen()->availableGeometry().top() ? above : main.bottom() + 1));
  ASSERT_NE(info.Label("SkinStateL"), nullptr);
  QString state = Text("call_info_state");
  state.replace(QLatin1String("%1"), Text("call_info_state_ringing"));
  EXPECT_EQ(info.Label("SkinStateL")->text(), state);
  EXPECT_EQ(info.Label("SkinCallerDNIDL")->text(), QStringLiteral("DNID : 300"));
  const QImage infoShot = Shot(info);
  EXPECT_EQ(infoShot.width(), info.width());
  Save(infoShot, Name("call_information"));
  QTest::keyClick(&prompt, Qt::Key_Escape);
  EXPECT_FALSE(prompt.isVisible());
  EXPECT_EQ(prompt.LineNumber, 0);
  ASSERT_NE(form->Lines()->Line(0)->CurrentCall, nullptr);
  EXPECT_EQ(form->Lines()->Line(0)->CurrentCall->State, TCallState::Ringing);
}

// The sliders show the stored volumes without storing anything back; the user's change goes to
// the audio system; the meters follow the core's levels.
TEST_P(MainWindowTest, VolumeSlidersShowAndSetTheVolumes) {
  auto* output =
      dynamic_cast<skin::TKovalinTrackBarAndProgressBar*>(view->Control("SkinOutputVolumeTBPB"));
  auto* input =
      dynamic_cast<skin::TKovalinTrackBarAndProgressBar*>(view->Control("SkinInputVolumeTBPB"));
  ASSERT_NE(output, nullptr);
  ASSERT_NE(input, nullptr);
  TAudioSystem& audio = *form->Globals()->AudioSystem();
  struct Shown {
    double volume;
    int position;
  };
  // Halves round to even.
  for (const Shown& c : {Shown{0.25, 25}, Shown{0.125, 12}, Shown{0.135, 14}, Shown{1.0, 100}}) {
    audio.StoreOutputVolume(c.volume);
    audio.StoreInputVolume(c.volume);
    view->UpdateVolumeControls();
    EXPECT_EQ(output->TrackBarPosition(), c.position) << c.volume;
    EXPECT_EQ(input->TrackBarPosition(), c.position) << c.volume;
    EXPECT_DOUBLE_EQ(audio.OutputVolume(), c.volume) << "stored back";
  }
  // A click near the slider's left end moves it down one page and sets the volume from it.
  audio.StoreOutputVolume(0.5);
  view->UpdateVolumeControls();
  QTest::mouseClick(output, Qt::LeftButton, {}, QPoint(2, output->height() / 2));
  EXPECT_LT(output->TrackBarPosition(), 50);
  EXPECT_DOUBLE_EQ(audio.OutputVolume(), output->TrackBarPosition() / 100.0);
  form->Handlers()->OutputLevel.Position = 0;
  form->Handlers()->AudioLevels(-60, -10);
  EXPECT_EQ(output->ProgressBarPosition(), form->Handlers()->OutputLevel.Position);
}

// Device notices restart the detection timer: a burst leads to one audio device check after the
// last notice; during start-up no check runs.
TEST_P(MainWindowTest, DeviceNoticesLeadToOneAudioDeviceCheck) {
  if (std::string(GetParam().tag) != "en") {
    GTEST_SKIP() << "language-independent";
  }
  log.SetMaxLevel(3);
  const QString checked = QStringLiteral("No output device is selected");
  auto checks = [&] { return LogMemo()->toPlainText().count(checked); };
  ASSERT_EQ(checks(), 0);
  form->Starting = true;
  form->DeviceChanged(true, false, QStringLiteral("/sys/devices/usb/sound/card1"));
  EXPECT_TRUE(form->AudioDeviceDetectionT().Enabled());
  EXPECT_EQ(form->AudioDeviceDetectionT().Interval(), 2500);
  RunUntil([&] { return !form->AudioDeviceDetectionT().Enabled(); }, 5000);
  EXPECT_EQ(checks(), 0) << "checked during start-up";
  form->Starting = false;
  form->DeviceChanged(true, false, QStringLiteral("/sys/devices/usb/sound/card1"));
  RunUntil([] { return false; }, 300);
  form->DeviceChanged(false, true, QStringLiteral("/sys/devices/usb/sound/card1"));
  EXPECT_TRUE(LogMemo()->toPlainText().contains(
      QStringLiteral("Device change : DBT_DEVICEREMOVECOMPLETE")));
  ASSERT_TRUE(RunUntil([&] { return checks() > 0; }, 6000));
  RunUntil([] { return false; }, 1000);
  EXPECT_EQ(checks(), 1);
  EXPECT_FALSE(form->AudioDeviceDetectionT().Enabled());
}

// Without a tray nothing could bring a hidden window back: closing it ends the program.
TEST_P(MainWindowTest, CloseWithoutATrayEndsTheProgram) {
  ASSERT_FALSE(view->TrayShown()) << "the offscreen platform has no tray";
  form->close();
  EXPECT_TRUE(form->Terminating);
  EXPECT_TRUE(QFile::exists(dir.filePath("Mervak.conf")));
}

// The transfer button opens the transfer dialog for the selected line's call: the other talking
// lines and the address book are offered (the selected line never), and OK hands the call over
// to the chosen line (attended), entry or typed number (unattended, UTF-8); nothing chosen or
// typed transfers nothing, and Enter does nothing while OK is disabled.
TEST_P(MainWindowTest, TransferDialogHandsTheCallOver) {
  TGlobalPhoneVariables& g = *form->Globals();
  g.Addresses().push_back(std::make_unique<TAddress>(
      1, QStringLiteral("Berg"), QStringLiteral("Eva"), QStringLiteral("301"), QString(), QString(),
      QString(), false, QString()));
  TAccount* account = g.AccountSystem()->Accounts().front().get();
  form->Handlers()->IncomingCall(true, account->UserId, 41, "Anna Novak", "204", "sip:204@pbx", "",
                                 -1);
  TPhoneLines& lines = *form->Lines();
  ASSERT_NE(lines.Line(0)->CurrentCall, nullptr);
  lines.Line(0)->UpdateState(41, TCallState::Up);
  TCall* other = lines.Line(1)->CreateCall(42, true);
  other->CallerIdName = QStringLiteral("Petr");
  other->CallerIdNumber = QStringLiteral("205");
  lines.Line(1)->UpdateState(42, TCallState::Up);
  TCall* ringing = lines.Line(2)->CreateCall(43, true);
  lines.Line(2)->UpdateState(43, TCallState::Ringing);
  lines.SelectLine(lines.Line(0));
  ASSERT_EQ(lines.SelectedLine(), lines.Line(0));
  RunUntil([] { return false; }, 50);
  (void)ringing;

  QString lineItem = Text("attended_transfer_line");
  lineItem.replace(QLatin1String("%1"), QStringLiteral("2"))
      .replace(QLatin1String("%2"), QStringLiteral("Petr"));
  const QString entryItem = QStringLiteral("Berg Eva");
  struct Case {
    const char* what;
    QString choose;   // item text to choose (empty: none)
    QString type;     // text typed into the box instead
    int key;          // key that ends the dialog (0: the OK button)
    std::string core; // what the core is asked
    int result;
  };
  const Case cases[] = {
      {"talking line", lineItem, {}, 0, "CallAttendedTransfer 41 42\n", ui::mrOk},
      {"address entry", entryItem, {}, 0, "CallTransfer 41 301\n", ui::mrOk},
      {"typed number",
       {},
       QStringLiteral("Jiří 777"),
       Qt::Key_Return,
       "CallTransfer 41 Jiří 777\n",
       ui::mrOk},
      {"nothing, OK disabled", {}, {}, 0, "", ui::mrCancel},
      {"nothing, OK routine", {}, {}, -1, "", ui::mrOk},
      {"nothing, Enter", {}, {}, Qt::Key_Return, "", ui::mrCancel},
      {"typed, Escape", {}, QStringLiteral("600"), Qt::Key_Escape, "", ui::mrCancel},
  };
  for (const Case& c : cases) {
    QStringList offered;
    QString target;
    bool okEnabledAtStart = true;
    QImage shot;
    ui::SetFormModalRunner([&](QWidget& w) {
      auto& dialog = static_cast<TAttendedTransferF&>(w);
      dialog.show();
      target = dialog.CallerNameL->text();
      okEnabledAtStart = dialog.OkB->Enabled();
      for (int i = 0; i < dialog.AddressbookC->count(); ++i) {
        offered << dialog.AddressbookC->itemText(i);
      }
      if (!c.choose.isEmpty()) {
        dialog.AddressbookC->setCurrentIndex(dialog.AddressbookC->findText(c.choose));
      } else if (!c.type.isEmpty()) {
        dialog.AddressbookC->lineEdit()->insert(c.type); // as typed (keyClicks is ASCII only)
      }
      shot = Shot(dialog);
      if (c.key < 0) {
        dialog.OkBClick();
      } else if (c.key) {
        QTest::keyClick(&dialog, Qt::Key(c.key));
      } else {
        QTest::mouseClick(dialog.OkB, Qt::LeftButton, {}, QPoint(5, 5));
      }
      if (dialog.isVisible()) { // Enter refused: the user cancels
        QTest::mouseClick(dialog.CancelB, Qt::LeftButton, {}, QPoint(5, 5));
      }
      return dialog.ModalResult;
    });
    test::TakeFakeCalls();
    QTest::mouseClick(view->Control("SkinTransferB"), Qt::LeftButton, {}, QPoint(5, 5));
    ui::SetFormModalRunner(nullptr);
    ASSERT_NE(view->TransferForm, nullptr) << c.what;
    EXPECT_EQ(view->TransferForm->ModalResult, c.result) << c.what;
    EXPECT_EQ(test::TakeFakeCalls(), c.core) << c.what;
    EXPECT_FALSE(okEnabledAtStart) << c.what;
    EXPECT_EQ(offered, QStringList({entryItem, lineItem})) << c.what;
    QString expected = Text("attended_transfer_caller");
    expected.replace(QLatin1String("%1"), QStringLiteral("1"))
        .replace(QLatin1String("%2"), QStringLiteral("Anna Novak"))
        .replace(QLatin1String("%3"), QStringLiteral("204"));
    EXPECT_EQ(target, expected);
    if (std::string(c.what) == "typed number") {
      EXPECT_EQ(shot.size(), QSize(view->TransferForm->width(), view->TransferForm->height()));
      EXPECT_EQ(view->TransferForm->ClientWidth(), 521);
      EXPECT_EQ(view->TransferForm->ClientHeight(), 118);
      // The bottom panel's gradient differs from the body's.
      EXPECT_NE(shot.pixel(shot.width() - 5, shot.height() - 5), shot.pixel(shot.width() - 5, 30));
      Save(shot, Name("transfer_dialog"));
    }
  }
  EXPECT_EQ(view->TransferForm->Caption(), Text("attended_transfer_caption"));
  // A refused transfer is logged for the user.
  g.Addresses().front()->Phone = QStringLiteral("refuse");
  ui::SetFormModalRunner([&](QWidget& w) {
    auto& dialog = static_cast<TAttendedTransferF&>(w);
    dialog.AddressbookC->setCurrentIndex(dialog.AddressbookC->findText(entryItem));
    dialog.OkBClick();
    return dialog.ModalResult;
  });
  view->TransferBClick();
  ui::SetFormModalRunner(nullptr);
  EXPECT_TRUE(
      LogMemo()->toPlainText().contains(QStringLiteral("Unattended transfer call failed.")));
  // Without a call on the selected line the button does not open the dialog.
  lines.SelectLine(lines.Line(2));
  lines.Line(2)->DestroyCallById(43);
  lines.Line(2)->CurrentCall = nullptr;
  bool opened = false;
  ui::SetFormModalRunner([&](QWidget&) {
    opened = true;
    return int(ui::mrCancel);
  });
  view->TransferBClick();
  ui::SetFormModalRunner(nullptr);
  EXPECT_FALSE(opened);
}

// A peer's web address opens the open-URL dialog from the event loop; the whole address is
// shown (wrapped, not cut), a click opens it in the browser and ends the dialog with 1, Escape
// with 2. Addresses that are not http or https never reach the dialog nor the browser.
// The record routine starts and stops recording the selected line's call through the core, and
// a call the core cannot record stays unrecorded.
TEST_P(MainWindowTest, RecordToggleStartsAndStopsTheSelectedCallsRecording) {
  TGlobalPhoneVariables& g = *form->Globals();
  g.DataFolder = dir.path() + QStringLiteral("/work/");
  g.RecordPath = dir.path() + QStringLiteral("/recordings");
  TPhoneLines& lines = *form->Lines();
  lines.SelectLine(lines.Line(0));
  test::TakeFakeCalls();
  view->RecordToggleBClick(); // no call: nothing happens
  EXPECT_EQ(test::TakeFakeCalls(), "");

  struct Case {
    int callId;
    bool recordsAfterFirstClick;
    std::string firstClick; // what the core is asked
    std::string secondClick;
  };
  const Case cases[] = {
      {51, true, "CallOpenRecording 51 file\nCallStartRecording 51\n",
       "CallStopRecording 51\nCallCloseRecording 51\n"},
      // The core refuses: the call stays unrecorded and the next click tries again.
      {99, false, "CallOpenRecording 99 file\n", "CallOpenRecording 99 file\n"},
  };
  // The core's part only; a refusal is also logged.
  auto coreCalls = [] {
    std::string calls;
    std::istringstream all(test::TakeFakeCalls());
    for (std::string row; std::getline(all, row);) {
      if (row.rfind("Call", 0) == 0) {
        calls += row + "\n";
      }
    }
    return calls;
  };
  int lineIndex = 0;
  for (const Case& c : cases) {
    TPhoneLine& line = *lines.Line(lineIndex++);
    lines.SelectLine(&line);
    TCall* call = line.CreateCall(c.callId, false);
    line.UpdateState(c.callId, TCallState::Up);
    ASSERT_EQ(line.CurrentCall, call);
    test::TakeFakeCalls();
    view->RecordToggleBClick();
    EXPECT_EQ(call->Recording, c.recordsAfterFirstClick) << c.callId;
    EXPECT_EQ(coreCalls(), c.firstClick) << c.callId;
    view->RecordToggleBClick();
    EXPECT_FALSE(call->Recording) << c.callId;
    EXPECT_EQ(coreCalls(), c.secondClick) << c.callId;
  }
  // The stopped recording was moved under the recording folder.
  QStringList kept;
  for (QDirIterator it(dir.path() + QStringLiteral("/recordings"), {QStringLiteral("*.wav")},
                       QDir::Files, QDirIterator::Subdirectories);
       it.hasNext();) {
    kept << it.next();
  }
  EXPECT_EQ(kept.size(), 1) << kept.join(' ').toStdString();
}

TEST_P(MainWindowTest, PeerUrlIsOfferedWholeAndOpenedOnlyOnTheWeb) {
  TAccount* account = form->Globals()->AccountSystem()->Accounts().front().get();
  form->Handlers()->IncomingCall(true, account->UserId, 41, "Anna Novak", "204", "sip:204@pbx", "",
                                 -1);
  std::vector<QUrl> opened;
  view->Agent->OpenBrowser = [&](const QUrl& url) { opened.push_back(url); };
  const QString longUrl =
      QStringLiteral("https://crm.example.org/contacts/lookup?number=204&caller=Anna%20Novak"
                     "&session=0123456789abcdef0123456789abcdef0123456789abcdef&tab=history"
                     "&redirect=https%3A%2F%2Fcrm.example.org%2Fhome%2Fagents%2Fqueue"
                     "%3Fview%3Dall%26sort%3Dwaiting%26page%3D1");
  struct Case {
    const char* what;
    QString url;
    int key; // 0: click on the address
    bool shown;
    int result;
  };
  const Case cases[] = {
      {"click opens", longUrl, 0, true, ui::mrOk},
      {"escape", QStringLiteral("http://example.org/a"), Qt::Key_Escape, true, ui::mrCancel},
      {"local file", QStringLiteral("file:///etc/passwd"), 0, false, ui::mrNone},
      {"program", QStringLiteral("/usr/bin/xterm"), 0, false, ui::mrNone},
      {"script", QStringLiteral("javascript:alert(1)"), 0, false, ui::mrNone},
  };
  for (const Case& c : cases) {
    opened.clear();
    bool shown = false;
    int result = ui::mrNone;
    ui::SetFormModalRunner([&](QWidget& w) {
      auto& dialog = static_cast<TOpenURLF&>(w);
      dialog.show();
      shown = true;
      EXPECT_EQ(dialog.URLL->Text(), c.url) << c.what;
      // The whole address fits in the label.
      EXPECT_GE(dialog.URLL->height(), dialog.URLL->HeightFor(dialog.URLL->width())) << c.what;
      EXPECT_TRUE(dialog.URLL->geometry().bottom() < dialog.GroupBox1->height()) << c.what;
      if (c.url == longUrl) {
        EXPECT_GT(dialog.URLL->height(), 29) << "a long address wraps";
        const QImage shot = Shot(dialog);
        EXPECT_EQ(dialog.ClientWidth(), 594);
        EXPECT_EQ(shot.width(), dialog.width());
        Save(shot, Name("open_url_dialog"));
      }
      QTest::keyClick(&dialog, Qt::Key_Return); // Enter does nothing
      EXPECT_TRUE(dialog.isVisible()) << c.what;
      if (c.key) {
        QTest::keyClick(&dialog, Qt::Key(c.key));
      } else {
        QTest::mouseClick(dialog.URLL, Qt::LeftButton, {}, QPoint(3, 3));
      }
      result = dialog.ModalResult;
      return dialog.ModalResult;
    });
    const QByteArray url = c.url.toUtf8();
    form->Handlers()->RecvUrl(41, url.constData());
    EXPECT_FALSE(shown) << "opened inside the core's handler: " << c.what;
    RunUntil([&] { return shown; }, c.shown ? 2000 : 300);
    ui::SetFormModalRunner(nullptr);
    EXPECT_EQ(shown, c.shown) << c.what;
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(opened.size(), c.result == ui::mrOk ? 1u : 0u) << c.what;
    if (!opened.empty()) {
      EXPECT_EQ(opened.front(), QUrl(c.url)) << c.what;
    }
  }
  // The dialog itself refuses anything but a web address: the click leaves it open.
  ASSERT_NE(view->OpenUrlForm, nullptr);
  EXPECT_EQ(view->OpenUrlForm->Caption(), Text("open_url_caption"));
  opened.clear();
  ui::SetFormModalRunner([&](QWidget& w) {
    auto& dialog = static_cast<TOpenURLF&>(w);
    dialog.show();
    QTest::mouseClick(dialog.URLL, Qt::LeftButton, {}, QPoint(3, 3));
    EXPECT_TRUE(dialog.isVisible());
    QTest::mouseClick(dialog.CancelB, Qt::LeftButton, {}, QPoint(5, 5));
    return dialog.ModalResult;
  });
  EXPECT_EQ(view->OpenUrlForm->ShowUrl(QStringLiteral("smb://server/share")), ui::mrCancel);
  ui::SetFormModalRunner(nullptr);
  EXPECT_TRUE(opened.empty());
}

// A one-shot HTTP server on 127.0.0.1 that answers every request with `status` and keeps the
// requests it saw.
class OneShotHttp : public QObject {
public:
  explicit OneShotHttp(int status) : status_(status) {
    server_.listen(QHostAddress::LocalHost, 0);
    connect(&server_, &QTcpServer::newConnection, this, [this] {
      while (QTcpSocket* socket = server_.nextPendingConnection()) {
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] {
          buffer_ += socket->readAll();
          if (buffer_.contains("\r\n\r\n")) {
            Requests << QString::fromLatin1(buffer_);
            buffer_.clear();
            socket->write("HTTP/1.1 " + QByteArray::number(status_) +
                          " X\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
            socket->disconnectFromHost();
          }
        });
      }
    });
  }
  QString Url(const char* path) const {
    return QStringLiteral("http://127.0.0.1:%1%2").arg(server_.serverPort()).arg(path);
  }
  QStringList Requests;

private:
  QTcpServer server_;
  QByteArray buffer_;
  int status_;
};

// The agent console: the ready button and the reasons of the key pad open their address in the
// browser or fetch it once (a real HTTP peer on 127.0.0.1), only when it is http or https; a
// reason with its elapsed time becomes current, one without clears it; fetch failures are told.
TEST_P(MainWindowTest, AgentReadyAndReasonsOpenOrFetchTheirAddresses) {
  if (std::string(GetParam().tag) != "en") {
    GTEST_SKIP() << "language-independent";
  }
  TGlobalPhoneVariables& g = *form->Globals();
  OneShotHttp peer(200);
  std::vector<QUrl> opened;
  QStringList errors;
  view->Agent->OpenBrowser = [&](const QUrl& url) { opened.push_back(url); };
  view->Agent->ShowError = [&](const QString& message) { errors << message; };
  auto reason = [&](const char* name, QString url, bool browser, bool elapsed) {
    auto r = std::make_unique<TReason>();
    r->Name = QLatin1String(name);
    r->OpenUrl = std::move(url);
    r->OpenBrowser = browser;
    r->ShowElapsedTime = elapsed;
    g.Reasons().Reasons().push_back(std::move(r));
  };
  reason("Lunch", QStringLiteral("https://agents.example.org/lunch"), true, true);
  reason("Meeting", peer.Url("/reason?meeting"), false, true);
  reason("Local", QStringLiteral("file:///etc/passwd"), true, false);
  reason("Down", QStringLiteral("http://127.0.0.1:1/closed"), false, false);
  view->FillAgentLists(nullptr);
  view->ShowDTMFBClick();
  QListWidget* list = view->DTMFForm->ReasonsLB;
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count(), 4);
  EXPECT_EQ(list->item(1)->text(), QStringLiteral("Meeting"));
  auto doubleClick = [&](int row) {
    list->setCurrentRow(row);
    QListWidgetItem* item = list->item(row);
    emit list->itemDoubleClicked(item);
  };
  doubleClick(0);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], QUrl(QStringLiteral("https://agents.example.org/lunch")));
  EXPECT_EQ(g.Reasons().CurrentReason(), g.Reasons().Reasons()[0].get());
  EXPECT_EQ(view->Agent->PendingFetches(), 0) << "a browser reason fetched";
  doubleClick(1);
  EXPECT_EQ(opened.size(), 1u) << "a fetched reason opened the browser";
  EXPECT_EQ(g.Reasons().CurrentReason(), g.Reasons().Reasons()[1].get());
  ASSERT_TRUE(RunUntil([&] { return view->Agent->PendingFetches() == 0; }, 10000));
  ASSERT_EQ(peer.Requests.size(), 1);
  EXPECT_TRUE(peer.Requests[0].startsWith(QStringLiteral("GET /reason?meeting HTTP/1.1")));
  EXPECT_TRUE(peer.Requests[0].contains(QStringLiteral("User-Agent: Mervak for Windows 2.39")));
  EXPECT_TRUE(errors.isEmpty()) << errors.join(';').toStdString();
  doubleClick(2);
  EXPECT_EQ(opened.size(), 1u) << "a local file was opened";
  EXPECT_EQ(g.Reasons().CurrentReason(), nullptr) << "a reason without elapsed time stays current";
  doubleClick(3);
  ASSERT_TRUE(RunUntil([&] { return view->Agent->PendingFetches() == 0; }, 10000));
  EXPECT_EQ(errors.size(), 1);

  // The ready button: clears the reason, then opens or fetches the ready address.
  g.Reasons().SetCurrentReason(g.Reasons().Reasons()[0].get());
  g.ReadyUrl = peer.Url("/ready");
  g.ReadyUrlOpenBrowser = false;
  QTest::mouseClick(view->Control("SkinVostrelReadyB"), Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(g.Reasons().CurrentReason(), nullptr);
  ASSERT_TRUE(RunUntil([&] { return view->Agent->PendingFetches() == 0; }, 10000));
  ASSERT_EQ(peer.Requests.size(), 2);
  EXPECT_TRUE(peer.Requests[1].startsWith(QStringLiteral("GET /ready HTTP/1.1")));
  g.ReadyUrlOpenBrowser = true;
  g.ReadyUrl = QStringLiteral("ftp://example.org/ready");
  view->Agent->Ready(g);
  EXPECT_EQ(opened.size(), 1u) << "not a web address, not opened";
  g.ReadyUrl = QStringLiteral("https://agents.example.org/ready");
  view->Agent->Ready(g);
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1].path(), QStringLiteral("/ready"));
}

// The key pad's quick-dial list holds the entries marked for quick dial; a double click dials
// the entry with its account (none when it is gone). The agent's recent numbers are the nine
// newest of the history.
TEST_P(MainWindowTest, QuickDialListAndAgentHistory) {
  if (std::string(GetParam().tag) != "en") {
    GTEST_SKIP() << "language-independent";
  }
  TGlobalPhoneVariables& g = *form->Globals();
  auto add = [&](int id, const char* name, const char* phone, bool quick, const char* account) {
    g.Addresses().push_back(std::make_unique<TAddress>(id, QLatin1String(name), QString(),
                                                       QLatin1String(phone), QString(), QString(),
                                                       QString(), quick, QLatin1String(account)));
  };
  add(1, "Berg", "301", true, "office");
  add(2, "Cole", "302", false, "");
  add(3, "Dahl", "303", true, "gone");
  view->FillAgentLists(nullptr);
  // Filled while the key pad was not yet made: it shows them when it first opens.
  ASSERT_FALSE(view->DTMFForm->Built());
  QTest::mouseClick(view->Control("SkinShowDTMFB"), Qt::LeftButton, {}, QPoint(5, 5));
  ASSERT_TRUE(view->DTMFForm->isVisible());
  QListWidget* list = view->DTMFForm->AddressbookLB;
  ASSERT_NE(list, nullptr);
  ASSERT_EQ(list->count(), 2);
  EXPECT_EQ(list->item(0)->text(), QStringLiteral("Berg"));
  EXPECT_EQ(list->item(1)->text(), QStringLiteral("Dahl"));
  list->setCurrentRow(1);
  emit list->itemDoubleClicked(list->item(1));
  EXPECT_EQ(g.LastDialedNumber, QStringLiteral("303"));
  // With nothing selected nothing is dialled.
  g.LastDialedNumber.clear();
  list->setCurrentRow(-1);
  emit list->itemDoubleClicked(list->item(0));
  EXPECT_TRUE(g.LastDialedNumber.isEmpty());

  // The quick-dial window, shown: the same entries, sorted; a double click dials the selected
  // one.
  TQuickDialF& quick = *view->QuickDialForm;
  quick.show();
  ASSERT_NE(quick.QuickDialLV, nullptr);
  ASSERT_EQ(quick.QuickDialLV->topLevelItemCount(), 2);
  EXPECT_EQ(quick.QuickDialLV->topLevelItem(0)->text(0), QStringLiteral("Berg"));
  EXPECT_EQ(quick.QuickDialLV->headerItem()->text(0), Text("quick_dial_caption"));
  g.LastDialedNumber.clear();
  quick.QuickDialLV->clearSelection();
  quick.QuickDialLVDblClick();
  EXPECT_TRUE(g.LastDialedNumber.isEmpty()) << "dialled without a selection";
  form->Lines()->Line(0)->Hangup();
  quick.QuickDialLV->topLevelItem(0)->setSelected(true);
  quick.QuickDialLVDblClick();
  EXPECT_EQ(g.LastDialedNumber, QStringLiteral("301"));
  // Keys typed in the list are the main window's: a digit goes into the number.
  form->Lines()->Line(0)->Hangup();
  QLabel* number = view->Label("SkinExtensionDisplayL");
  ASSERT_NE(number, nullptr);
  number->clear();
  QTest::keyClick(quick.QuickDialLV, Qt::Key_7, {});
  EXPECT_EQ(number->text(), QStringLiteral("7"));
  // Attached it hangs beside the main window; detached it can be dragged; attached again it
  // comes back.
  view->PlaceSatellites();
  const QRect main = form->frameGeometry();
  EXPECT_EQ(quick.pos(), QPoint(main.left() + main.width(), main.top() + 15));
  EXPECT_EQ(quick.ClientWidth(), 140);
  EXPECT_EQ(quick.ClientHeight(), 189);
  const QImage shot = Shot(quick);
  EXPECT_EQ(shot.size(), QSize(140, 189));
  Save(shot, Name("quick_dial"));
  const QImage* background = quick.BackgroundBitmap();
  quick.AttachDetachBClick();
  EXPECT_FALSE(quick.Attached);
  EXPECT_TRUE(quick.FullWindowMoving());
  EXPECT_EQ(quick.BackgroundBitmap(), background) << "no alternate picture: the normal one";
  quick.move(5, 5);
  view->PlaceSatellites();
  EXPECT_EQ(quick.pos(), QPoint(5, 5));
  quick.AttachDetachBClick();
  EXPECT_FALSE(quick.FullWindowMoving());
  EXPECT_EQ(quick.pos(), QPoint(main.left() + main.width(), main.top() + 15));

  std::vector<THistoryEntry> history;
  for (int i = 0; i < 12; ++i) {
    THistoryEntry e;
    e.Number = QString::number(100 + i);
    history.push_back(e);
  }
  QListWidget recent;
  TAgentConsole::FillAgentHistory(&recent, history);
  ASSERT_EQ(recent.count(), 9);
  EXPECT_EQ(recent.item(0)->text(), QStringLiteral("111"));
  EXPECT_EQ(recent.item(8)->text(), QStringLiteral("103"));
  history.resize(2);
  TAgentConsole::FillAgentHistory(&recent, history);
  ASSERT_EQ(recent.count(), 2);
  EXPECT_EQ(recent.item(0)->text(), QStringLiteral("101"));
}

// The voice-mail button: no account with a voice mail does nothing, exactly one dials it at
// once (extension before message account), two or more ask with OK disabled until an item is
// clicked; a double click dials. Pressing it clears the new-message count.
TEST_P(MainWindowTest, VoicemailButtonDialsTheChosenAccountsVoicemail) {
  TGlobalPhoneVariables& g = *form->Globals();
  TAccountSystem& accounts = *g.AccountSystem();
  TAccount* office = accounts.Accounts().front().get();
  auto home = std::make_unique<TAccount>();
  home->Name = QStringLiteral("home");
  TAccount* second = accounts.AddAccount(std::move(home));
  int shown = 0;
  QStringList items;
  bool okAtStart = true;
  std::function<int(TChooseVoicemailF&)> answer;
  int notices = 0;
  ui::SetFormModalRunner([&](QWidget& w) {
    if (dynamic_cast<TMessageBoxF*>(&w)) {
      ++notices;
      return int(ui::mrOk);
    }
    auto& dialog = static_cast<TChooseVoicemailF&>(w);
    dialog.show();
    ++shown;
    okAtStart = dialog.OkB->Enabled();
    items.clear();
    for (int i = 0; i < dialog.AccountsLB->count(); ++i) {
      items << dialog.AccountsLB->item(i)->text();
    }
    return answer(dialog);
  });
  view->ShowDTMFBClick();
  view->ShowAdditionalMainBClick();
  QWidget* button = view->AdditionalForm->Button("SkinVoicemailB");
  ASSERT_NE(button, nullptr);
  auto press = [&] {
    g.LastDialedNumber.clear();
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(5, 5));
  };
  // None: nothing is dialled, and a notice says why.
  press();
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(notices, 1);
  EXPECT_TRUE(g.LastDialedNumber.isEmpty());
  // One, with both an extension and a message account: dialled at once with the extension.
  office->VoicemailCheckExtension = QStringLiteral("97");
  office->MessageAccount = QStringLiteral("sip:vm@pbx");
  g.NewMessages = 3;
  press();
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(g.LastDialedNumber, QStringLiteral("97"));
  EXPECT_EQ(g.NewMessages, 0);
  // Two: asked; OK waits for a click; a double click dials the message account.
  form->Lines()->Line(0)->Hangup();
  second->MessageAccount = QStringLiteral("555");
  answer = [&](TChooseVoicemailF& d) {
    QListWidgetItem* item =
        d.AccountsLB->findItems(QStringLiteral("home(555)"), Qt::MatchExactly)[0];
    const QRect at = d.AccountsLB->visualItemRect(item);
    QTest::mouseClick(d.AccountsLB->viewport(), Qt::LeftButton, {}, at.center());
    EXPECT_TRUE(d.OkB->Enabled());
    const QImage shot = Shot(d);
    EXPECT_EQ(d.ClientWidth(), 313);
    EXPECT_EQ(shot.width(), d.width());
    Save(shot, Name("voicemail_choice"));
    QTest::mouseDClick(d.AccountsLB->viewport(), Qt::LeftButton, {}, at.center());
    return d.ModalResult;
  };
  press();
  EXPECT_EQ(shown, 1);
  EXPECT_FALSE(okAtStart);
  EXPECT_EQ(items, QStringList({QStringLiteral("home(555)"), QStringLiteral("office(97)")}));
  EXPECT_EQ(g.LastDialedNumber, QStringLiteral("555"));
  // Cancel dials nothing.
  form->Lines()->Line(0)->Hangup();
  form->Lines()->Line(1)->Hangup();
  answer = [&](TChooseVoicemailF& d) {
    QTest::mouseClick(d.CancelB, Qt::LeftButton, {}, QPoint(5, 5));
    return d.ModalResult;
  };
  press();
  EXPECT_EQ(shown, 2);
  EXPECT_TRUE(g.LastDialedNumber.isEmpty());
  ui::SetFormModalRunner(nullptr);
  EXPECT_EQ(view->VoicemailForm->Caption(), Text("choose_voicemail_caption"));
}

// The main window's widgets that were painted while the counter was installed.
class PaintCounter : public QObject {
public:
  explicit PaintCounter(QWidget& window) : window_(window) { qApp->installEventFilter(this); }
  ~PaintCounter() override { qApp->removeEventFilter(this); }
  QList<const QWidget*> painted;
  bool Painted(const QWidget* w) const { return painted.contains(w); }
  std::string Names() const {
    QStringList names;
    for (const QWidget* w : painted) {
      names << QString::fromUtf8(w->metaObject()->className()) + QLatin1Char(' ') + w->objectName();
    }
    return names.join(QStringLiteral(", ")).toStdString();
  }

protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() == QEvent::Paint) {
      if (auto* w = qobject_cast<QWidget*>(watched);
          w && (w == &window_ || window_.isAncestorOf(w))) {
        painted << w;
      }
    }
    return false;
  }

private:
  QWidget& window_;
};

// Runs the pending updates, so that whatever a pass asked to be drawn is drawn.
void DrawPending() {
  for (int i = 0; i < 3; ++i) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
  }
}

// The refresh runs twice a second while the program sits idle: a pass in which nothing changed
// draws nothing (the blinking passes included), and what does change is drawn, alone.
TEST_P(MainWindowTest, AnIdleRefreshDrawsNothing) {
  if (std::string(GetParam().tag) != "en") {
    GTEST_SKIP() << "language-independent";
  }
  ASSERT_TRUE(RunUntil([&] { return form->isVisible(); }, 2000));
  TGlobalPhoneVariables& g = *form->Globals();
  TAccount* account = g.AccountSystem()->Accounts().front().get();
  g.AccountSystem()->SelectAccount(account);
  for (int pass = 0; pass < 2; ++pass) {
    view->DurationRefresh();
  }
  DrawPending();
  {
    // Nor does it read the clock: with no call up, no reason running and no date label in the
    // skin, no time is shown (reading the local time looks at the time zone again).
    int clockReads = 0;
    TCall::SetClockForTests([&] {
      ++clockReads;
      return QDateTime::currentDateTime();
    });
    PaintCounter counter(*form);
    for (int pass = 0; pass < 4; ++pass) {
      view->DurationRefresh();
      DrawPending();
    }
    TCall::SetClockForTests(nullptr);
    EXPECT_TRUE(counter.painted.isEmpty()) << counter.Names();
    EXPECT_EQ(clockReads, 0);
  }
  // The account registers: its label is drawn again, the line buttons are not.
  PaintCounter counter(*form);
  account->RegistrationState = rsRegistered;
  view->DurationRefresh();
  DrawPending();
  QLabel* registration = view->Label("SkinRegistrationL");
  ASSERT_NE(registration, nullptr);
  EXPECT_TRUE(counter.Painted(registration)) << counter.Names();
  for (const skin::TKvBitmapButton* button : view->LineButtons()) {
    EXPECT_FALSE(counter.Painted(button)) << counter.Names();
  }
  account->RegistrationState = rsNotRegistered;
}

// Missed calls make the history buttons blink: the blinking face shows at once, then the faces
// alternate once a second (every second pass of the refresh); pressing the button clears the
// counters, brings the normal faces back for good and shows the history window.
TEST_P(MainWindowTest, HistoryButtonBlinksUntilPressed) {
  if (std::string(GetParam().tag) != "en") {
    GTEST_SKIP() << "language-independent";
  }
  TGlobalPhoneVariables& g = *form->Globals();
  view->ShowDTMFBClick();
  view->ShowAdditionalMainBClick();
  skin::TKvBitmapButton* button = view->AdditionalForm->Button("SkinHistoryB");
  ASSERT_NE(button, nullptr);
  view->DurationRefresh();
  const QImage normal = button->grab().toImage();
  g.MissedCalls = 2;
  view->DurationRefresh();
  const QImage blinking = button->grab().toImage();
  ASSERT_NE(blinking, normal) << "no blinking face";
  EXPECT_TRUE(button->Hint().contains(QStringLiteral("2")));
  int changes = 0;
  QImage last = blinking;
  for (int pass = 0; pass < 8; ++pass) {
    view->DurationRefresh();
    const QImage now = button->grab().toImage();
    EXPECT_TRUE(now == normal || now == blinking) << pass;
    changes += now != last;
    last = now;
  }
  EXPECT_EQ(changes, 4) << "once a second over four seconds";
  QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(g.MissedCalls, 0);
  for (int pass = 0; pass < 4; ++pass) {
    view->DurationRefresh();
    EXPECT_EQ(button->grab().toImage(), normal) << pass;
  }
  EXPECT_EQ(button->Hint(), Text("main_hint_history_normal_b"));
  ASSERT_NE(form->HistoryForm(), nullptr);
  EXPECT_TRUE(form->HistoryForm()->isVisible());
}

// A held call on a line that is not selected blinks once a second (the built-in skin asks for
// it and has no hold face of its own: the talking face alternates with the idle one); the
// selected line's held call and an unselected talking call do not blink.
TEST_P(MainWindowTest, AHeldCallOnALineNotSelectedBlinks) {
  if (std::string(GetParam().tag) != "en") {
    GTEST_SKIP() << "language-independent";
  }
  TPhoneLines& lines = *form->Lines();
  ASSERT_TRUE(form->Globals()->LinesHoldBlink);
  TCall* held = lines.Line(1)->CreateCall(51, true);
  lines.Line(1)->UpdateState(51, TCallState::Up);
  held->RemoteHold = true;
  TCall* talking = lines.Line(2)->CreateCall(52, true);
  lines.Line(2)->UpdateState(52, TCallState::Up);
  (void)talking;
  ASSERT_EQ(lines.SelectedLine(), lines.Line(0));
  auto faces = [&](int line) {
    QStringList seen;
    for (int pass = 0; pass < 6; ++pass) {
      view->DurationRefresh();
      const QString face =
          view->LineButtons()[static_cast<std::size_t>(line)]->property("face").toString();
      if (!seen.contains(face)) {
        seen << face;
      }
    }
    seen.sort();
    return seen;
  };
  EXPECT_EQ(faces(1), (QStringList{"btn_middle_line_normal", "btn_middle_line_talking"}));
  EXPECT_EQ(faces(2), QStringList{"btn_middle_line_talking"});
  lines.SelectLine(lines.Line(1));
  EXPECT_EQ(faces(1), QStringList{"btn_middle_line_selected"});
}

// A DTMF key typed during a call flashes its key on the main window's key pad as well as on
// the key pad window. The built-in skin puts the key pad only in its own window: a second face
// of the same window, skinned with the built-in skin plus a main key pad, shows it.
TEST_P(MainWindowTest, AKeyTypedDuringACallFlashesTheMainKeyPad) {
  if (std::string(GetParam().tag) != "en") {
    GTEST_SKIP() << "language-independent";
  }
  QString text = form->SkinImageLists()->SkinText();
  const qsizetype main = text.indexOf(QStringLiteral("<main>"));
  ASSERT_GE(main, 0);
  const qsizetype at = text.indexOf(QStringLiteral("<controls>"), main);
  ASSERT_GT(at, main);
  QString keys;
  for (const char* name : {"SkinMainDTMF5B", "SkinMainDTMFStarB"}) {
    keys += QStringLiteral("<control type=\"button\"><name>%1</name><left>1</left><top>1</top>"
                           "<width>10</width><height>10</height></control>")
                .arg(QLatin1String(name));
  }
  text.insert(at + 10, keys);
  skin::TKvSkinDataParser parser(text, false, form->Globals()->ExeFolder,
                                 &form->SkinImageLists()->ImageListTable(),
                                 &form->SkinImageLists()->StoredPictureTable());
  TLanguageSystem& language = *form->Globals()->LanguageSystem();
  TAccountSystem& accounts = *form->Globals()->AccountSystem();
  const auto accountsChanged = accounts.OnChange;
  {
    TMainWindowView keypad(*form);
    keypad.ApplySkins(parser);
    skin::TKvBitmapButton* five = keypad.Button("SkinMainDTMF5B");
    skin::TKvBitmapButton* star = keypad.Button("SkinMainDTMFStarB");
    ASSERT_NE(five, nullptr);
    ASSERT_NE(star, nullptr);
    keypad.DTMFForm->Build();
    TPhoneLine& line = *form->Lines()->Line(0);
    line.CreateCall(61, true);
    line.UpdateState(61, TCallState::Up);
    auto type = [&keypad](Qt::Key key, const QString& typed) {
      QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, typed);
      keypad.KeyUp(&release);
    };
    ASSERT_FALSE(five->Pressed());
    type(Qt::Key_5, QStringLiteral("5"));
    EXPECT_TRUE(five->Pressed());
    EXPECT_FALSE(star->Pressed());
    EXPECT_TRUE(keypad.DTMFForm->KeyButton(5)->Pressed());
    EXPECT_TRUE(RunUntil([&] { return !five->Pressed(); }, 2000)) << "the flash ends";
    type(Qt::Key_Asterisk, QStringLiteral("*"));
    EXPECT_TRUE(star->Pressed());
    // Without a call the key is typed into the number, not flashed.
    line.UpdateState(61, TCallState::Down);
    line.DestroyCallById(61);
    RunUntil([&] { return !star->Pressed(); }, 2000);
    type(Qt::Key_5, QStringLiteral("5"));
    EXPECT_FALSE(five->Pressed());
    // The second face goes: its windows leave the language system first.
    language.UnregisterApplyLanguage(&keypad, &TMainWindowView::ApplyLanguage);
    language.UnregisterApplyLanguage(keypad.DTMFForm.get(), &TDTMFF::ApplyLanguage);
    language.UnregisterApplyLanguage(keypad.MessageBox.get(), &TMessageBoxF::ApplyLanguage);
    language.UnregisterApplyLanguage(keypad.LogForm.get(), &TLogF::ApplyLanguage);
    language.UnregisterApplyLanguage(keypad.AdditionalForm.get(), &TAdditionalMainF::ApplyLanguage);
    language.UnregisterApplyLanguage(keypad.QuickDialForm.get(), &TQuickDialF::ApplyLanguage);
  }
  // The window's own face takes the systems back.
  accounts.OnChange = accountsChanged;
  form->Globals()->CodecSystem()->SetSkinDataParser(form->SkinDataParser());
  form->Globals()->AudioSystem()->SetSkinDataParser(form->SkinDataParser());
}

// DND and forwarding put by an automation client show on their buttons: the DND button is
// pressed for real (a click afterwards switches DND off, and dials nothing without DND
// extensions), the forwarding button takes its pressed face and hint, and while the button
// serves a transfer it keeps doing so until the call ends.
TEST_P(MainWindowTest, DndAndForwardingPutByAutomationShowOnTheButtons) {
  if (std::string(GetParam().tag) != "en") {
    GTEST_SKIP() << "language-independent";
  }
  TGlobalPhoneVariables& g = *form->Globals();
  TAutomationObjects automation(*form);
  skin::TKvBitmapButton* dnd = view->Button("SkinDNDB");
  skin::TKvBitmapButton* forward = view->Button("SkinTransferB");
  ASSERT_NE(dnd, nullptr);
  ASSERT_NE(forward, nullptr);

  ASSERT_FALSE(automation.Set(TObjectKind::Api, 0, "DND", true).Failed());
  EXPECT_TRUE(g.DoNotDisturb);
  EXPECT_TRUE(dnd->Pressed());
  QTest::mouseClick(dnd, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_FALSE(g.DoNotDisturb);
  EXPECT_FALSE(dnd->Pressed());

  ASSERT_FALSE(automation.Call(TObjectKind::Api, 0, "EnableForwarding", {QStringLiteral("700"), 0})
                   .Failed());
  EXPECT_TRUE(g.CallForwarding);
  EXPECT_TRUE(forward->Pressed());
  EXPECT_EQ(forward->Hint(), Text("main_hint_forwarding_enabled"));
  ASSERT_FALSE(automation.Call(TObjectKind::Api, 0, "DisableForwarding", {}).Failed());
  EXPECT_FALSE(forward->Pressed());
  EXPECT_EQ(forward->Hint(), Text("main_hint_forwarding_auto_answer_disabled"));

  TPhoneLine& line = *form->Lines()->Line(0);
  line.CreateCall(71, true);
  line.UpdateState(71, TCallState::Up);
  ASSERT_EQ(forward->Hint(), Text("main_hint_transfer_b"));
  ASSERT_FALSE(automation.Call(TObjectKind::Api, 0, "EnableForwarding", {QStringLiteral("700"), 0})
                   .Failed());
  EXPECT_FALSE(forward->Pressed()) << "still the transfer button";
  EXPECT_EQ(forward->Hint(), Text("main_hint_transfer_b"));
  line.UpdateState(71, TCallState::Down);
  line.DestroyCallById(71);
  view->UpdateCallButtons();
  EXPECT_TRUE(forward->Pressed());
  EXPECT_EQ(forward->Hint(), Text("main_hint_forwarding_enabled"));
}

// Hints: nothing while they are off; on, the first request reads "hints.xml" from the data
// folder and shows the hint from the event loop (also when a core handler asks inside the
// poll); hints at 0/0 hang under the main window with its width, others sit at their place;
// paging wraps and keeps the window; the box switches hints off and on again; a missing file
// shows nothing and a broken one is reported with the hints read before the fault kept.
TEST_P(MainWindowTest, HintsFromTheDataFolder) {
  if (std::string(GetParam().tag) != "en") {
    GTEST_SKIP() << "language-independent";
  }
  TGlobalPhoneVariables& g = *form->Globals();
  ASSERT_FALSE(g.DataFolder.isEmpty());
  auto write = [&](const QByteArray& text) {
    QFile file(g.DataFolder + QStringLiteral("hints.xml"));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(text);
  };
  write("<hints><hint><name>dial button</name><text>Dial\nhere</text><xpos>0</xpos>"
        "<ypos>0</ypos></hint><x><name>incoming calls</name><text>Ringing</text>"
        "<xpos>40</xpos><ypos>20</ypos></x><hint><name>hold button</name><text>Hold</text>"
        "<xpos>zz</xpos></hint></hints>");
  g.ShowHints = false;
  view->ShowHint(QStringLiteral("dial button"));
  RunUntil([] { return false; }, 50);
  EXPECT_EQ(view->HintsForm, nullptr) << "made while hints are off";

  g.ShowHints = true;
  // The main window where the hints fit around it.
  const QRect screen = form->screen()->availableGeometry();
  form->move(screen.center() - form->rect().center());
  RunUntil([] { return false; }, 20);
  TAccount* account = g.AccountSystem()->Accounts().front().get();
  form->Handlers()->IncomingCall(true, account->UserId, 41, "Anna", "204", "sip:204@pbx", "", -1);
  EXPECT_EQ(view->HintsForm, nullptr) << "made inside the core's handler";
  ASSERT_TRUE(RunUntil([&] { return view->HintsForm && view->HintsForm->isVisible(); }, 2000));
  THintsF& hints = *view->HintsForm;
  EXPECT_EQ(hints.ShownHint(), QStringLiteral("incoming calls"));
  const QRect main = form->frameGeometry();
  EXPECT_EQ(hints.pos(),
            QPoint(main.left() + 40, main.top() + 20 - hints.frameGeometry().height()));
  EXPECT_TRUE(hints.CloseT().Enabled());
  EXPECT_EQ(hints.CloseT().Interval(), 10000);

  // The pointer reaching the dial button shows its hint under the main window.
  QEnterEvent enter(QPointF(2, 2), QPointF(2, 2), QPointF(2, 2));
  QCoreApplication::sendEvent(view->Control("SkinDialB"), &enter);
  ASSERT_TRUE(RunUntil([&] { return hints.ShownHint() == QStringLiteral("dial button"); }, 2000));
  EXPECT_EQ(hints.HintM->toPlainText(), QStringLiteral("Dial\nhere"));
  EXPECT_EQ(hints.pos(), QPoint(main.left(), main.top() + main.height()));
  EXPECT_EQ(hints.width(), main.width());
  const QImage shot = Shot(hints);
  EXPECT_EQ(shot.width(), main.width());
  Save(shot, Name("hints"));

  // Paging in file order, wrapping both ways; paging stops the auto-close.
  hints.NextBClick();
  EXPECT_EQ(hints.ShownHint(), QStringLiteral("incoming calls"));
  EXPECT_FALSE(hints.CloseT().Enabled());
  hints.NextBClick();
  EXPECT_EQ(hints.ShownHint(), QStringLiteral("hold button"));
  QTest::mouseClick(hints.NextB, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(hints.ShownHint(), QStringLiteral("dial button"));
  hints.PreviousBClick();
  EXPECT_EQ(hints.ShownHint(), QStringLiteral("hold button"));
  EXPECT_EQ(g.Hints().at(QStringLiteral("hold button"))->X, 0) << "a bad number reads 0";

  // Over a main window at the screen's top, a hint placed above it comes down onto the screen.
  form->move(screen.topLeft());
  RunUntil([] { return false; }, 20);
  hints.PreviousBClick();
  ASSERT_EQ(hints.ShownHint(), QStringLiteral("incoming calls"));
  EXPECT_TRUE(screen.contains(hints.frameGeometry()));
  EXPECT_EQ(hints.x(), form->frameGeometry().left() + 40);
  form->move(main.topLeft());
  RunUntil([] { return false; }, 20);
  hints.NextBClick();
  ASSERT_EQ(hints.ShownHint(), QStringLiteral("hold button"));

  // The label toggles the box: hints off, then on again within the run.
  QTest::mouseClick(hints.Label1, Qt::LeftButton, {}, QPoint(3, 3));
  EXPECT_FALSE(g.ShowHints);
  QTest::mouseClick(hints.Label1, Qt::LeftButton, {}, QPoint(3, 3));
  EXPECT_TRUE(g.ShowHints);
  view->ShowHint(QStringLiteral("no such hint"));
  RunUntil([] { return false; }, 50);
  EXPECT_EQ(hints.ShownHint(), QStringLiteral("hold button"));

  // A missing file: nothing shown. A broken one: reported, earlier hints kept.
  struct FileCase {
    const char* what;
    QByteArray text; // empty: no file
    bool reported;
    std::size_t kept;
  };
  const FileCase files[] = {
      {"missing", {}, false, 0},
      {"broken", "<hints><hint><name>dial button</name><text>x</text></hint><hint><name>", true, 1},
  };
  for (const FileCase& f : files) {
    view->HintsForm.reset();
    g.Hints().clear();
    QFile::remove(g.DataFolder + QStringLiteral("hints.xml"));
    if (!f.text.isEmpty()) {
      write(f.text);
    }
    QString reported;
    ui::SetFormModalRunner([&](QWidget& w) {
      auto& box = static_cast<TMessageBoxF&>(w);
      reported = box.MessageL->text();
      return int(ui::mrOk);
    });
    view->ShowHint(QStringLiteral("dial button"));
    RunUntil([&] { return view->HintsForm != nullptr; }, 2000);
    RunUntil([] { return false; }, 50);
    ui::SetFormModalRunner(nullptr);
    EXPECT_EQ(!reported.isEmpty(), f.reported) << f.what;
    if (f.reported) {
      EXPECT_TRUE(reported.startsWith(QStringLiteral("Error loading hints file. Error : ")))
          << reported.toStdString();
    }
    EXPECT_EQ(g.Hints().count(QStringLiteral("dial button")), f.kept) << f.what;
    ASSERT_NE(view->HintsForm, nullptr);
    EXPECT_EQ(view->HintsForm->isVisible(), f.kept > 0) << f.what;
  }
}

// The forwarding button on an idle line: off, it opens the forwarding dialog and switches the
// chosen feature on after OK (pressed, hint, configuration saved); Cancel changes nothing; on,
// it switches both features off without asking and saves that as well.
TEST_P(MainWindowTest, ForwardingButtonAsksThenSwitchesOnAndOff) {
  TGlobalPhoneVariables& g = *form->Globals();
  skin::TKvBitmapButton* button = view->Button("SkinTransferB");
  ASSERT_NE(button, nullptr);
  struct Case {
    const char* what;
    int mode;
    bool ok;
    bool forwarding, autoAnswer;
    const char* hint;
  };
  const Case cases[] = {
      {"cancel", 2, false, false, false, "main_hint_forwarding_auto_answer_disabled"},
      {"auto answer", 2, true, false, true, "main_hint_auto_answer_enabled"},
      {"switch off", -1, false, false, false, "main_hint_forwarding_auto_answer_disabled"},
      {"forwarding", 0, true, true, false, "main_hint_forwarding_enabled"},
  };
  for (const Case& c : cases) {
    bool asked = false;
    ui::SetFormModalRunner([&](QWidget& w) {
      auto& dialog = static_cast<TForwardingF&>(w);
      asked = true;
      dialog.SetMode(c.mode);
      dialog.AddressbookC->setEditText(QStringLiteral("700"));
      if (c.ok) {
        dialog.OkBClick();
      } else {
        QTest::keyClick(&dialog, Qt::Key_Escape);
      }
      return dialog.ModalResult;
    });
    QFile::remove(dir.filePath("Mervak.conf"));
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(5, 5));
    ui::SetFormModalRunner(nullptr);
    EXPECT_EQ(asked, c.mode >= 0) << c.what;
    EXPECT_EQ(g.CallForwarding, c.forwarding) << c.what;
    EXPECT_EQ(g.AutoAnswer, c.autoAnswer) << c.what;
    EXPECT_EQ(button->Pressed(), c.forwarding || c.autoAnswer) << c.what;
    EXPECT_EQ(button->Hint(), Text(c.hint)) << c.what;
    const bool switchedOff = c.mode < 0;
    EXPECT_EQ(QFile::exists(dir.filePath("Mervak.conf")), c.ok || switchedOff) << c.what;
  }
}

// The provider layout: two pictured lines whatever the line count; a click on the upper part
// selects; the state text follows the current call (held before conference); the duration runs
// while the call talks; the registration picture follows the default account; a call going
// down takes its number away. Pictures the skin lacks leave zero sizes (line label at -16).
TEST_P(MainWindowTest, ProviderLinesFollowCallsAndRegistration) {
  if (std::string(GetParam().tag) != "en") {
    GTEST_SKIP() << "language-independent";
  }
  TGlobalPhoneVariables& g = *form->Globals();
  g.EditionStyle = 3;
  form->ActivateGeneralOptions();
  ASSERT_EQ(form->Lines()->Lines().size(), 2u);
  ASSERT_EQ(view->ProviderLines().size(), 2u);
  EXPECT_TRUE(view->LineButtons().empty());
  TTelharbourPhoneLine& first = *view->ProviderLines()[0];
  TTelharbourPhoneLine& second = *view->ProviderLines()[1];
  EXPECT_EQ(first.LineLabel->text(), QStringLiteral("Line 1"));
  EXPECT_EQ(second.LineLabel->text(), QStringLiteral("Line 2"));
  EXPECT_EQ(first.LineLabel->y(), -16) << "the built-in skin has no provider pictures";
  EXPECT_EQ(second.TopImage->x(), 160);
  EXPECT_EQ(first.DurationLabel->text(), QStringLiteral("00:00:00"));
  EXPECT_EQ(first.RegistrationImage->toolTip(), QStringLiteral("Not registered"));
  QTest::mouseClick(second.BottomImage, Qt::LeftButton, {}, QPoint(0, 0));
  EXPECT_EQ(form->Lines()->SelectedLine(), form->Lines()->Line(0)) << "the lower part selected";
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(2, 2), QPointF(2, 2), Qt::LeftButton,
                      Qt::NoButton, Qt::NoModifier);
  QCoreApplication::sendEvent(second.LineLabel, &release);
  EXPECT_EQ(form->Lines()->SelectedLine(), form->Lines()->Line(1));

  // The registration picture follows the default account with the refresh.
  TAccount* account = g.AccountSystem()->Accounts().front().get();
  g.AccountSystem()->SelectAccount(account);
  account->RegistrationState = rsRegistered;
  view->DurationRefresh();
  EXPECT_EQ(first.RegistrationImage->toolTip(), QStringLiteral("Registered"));
  account->RegistrationState = rsNotRegistered;
  view->DurationRefresh();
  EXPECT_EQ(first.RegistrationImage->toolTip(), QStringLiteral("Not registered"));

  // The state text by the call; the duration runs from the answer.
  QDateTime clock = QDateTime::currentDateTime();
  TCall::SetClockForTests([&] { return clock; });
  form->Handlers()->IncomingCall(true, account->UserId, 41, "Anna", "204", "sip:204@pbx", "", -1);
  TPhoneLine& line = *form->Lines()->Line(0);
  ASSERT_NE(line.CurrentCall, nullptr);
  EXPECT_EQ(first.StateLabel->text(), QStringLiteral("Incoming call from"));
  EXPECT_EQ(first.NumberLabel->text(), QStringLiteral("204"));
  struct StateCase {
    TCallState state;
    bool held, remoteHeld;
    const char* text;
  };
  const StateCase states[] = {
      {TCallState::EarlyMedia, false, false, ""},
      {TCallState::Up, false, false, "Established call"},
      {TCallState::Up, false, true, "Call on hold"},
      {TCallState::Up, true, false, "Call on hold"},
  };
  for (const StateCase& c : states) {
    line.CurrentCall->OnHold = c.held;
    line.CurrentCall->RemoteHold = c.remoteHeld;
    line.UpdateState(41, c.state);
    view->UpdateLineButtons();
    EXPECT_EQ(first.StateLabel->text(), QLatin1String(c.text)) << int(c.state);
  }
  line.CurrentCall->OnHold = false;
  clock = clock.addSecs(75);
  view->DurationRefresh();
  EXPECT_EQ(first.DurationLabel->text(), QStringLiteral("00:01:15"));
  EXPECT_EQ(second.DurationLabel->text(), QStringLiteral("00:00:00"));
  form->Handlers()->CallEnded(41, 16, false);
  TCall::SetClockForTests(nullptr);
  EXPECT_TRUE(first.NumberLabel->text().isEmpty()) << "the ended call's number stayed";
  EXPECT_TRUE(first.StateLabel->text().isEmpty());
  view->DurationRefresh();
  EXPECT_EQ(first.DurationLabel->text(), QStringLiteral("00:00:00"));
}

// A provider line's pictures by name: selected and ringing faces, and the registration picture.
TEST_P(MainWindowTest, ProviderLinePicturesFollowSelectionRingingAndRegistration) {
  if (std::string(GetParam().tag) != "en") {
    GTEST_SKIP() << "language-independent";
  }
  // Stored pictures of the built-in skin stand in for the provider skin's.
  const std::array<QString, 6> names = {QStringLiteral("image_call_info_background"),
                                        QStringLiteral("image_dtmf_background"),
                                        QStringLiteral("image_quick_dial_background"),
                                        QStringLiteral("image_reaction_form_background"),
                                        QStringLiteral("image_additional_main_background"),
                                        QStringLiteral("image_small_main_background")};
  skin::TKvSkinDataParser& parser = *form->SkinDataParser();
  for (const QString& name : names) {
    ASSERT_NE(parser.GetImage(name), nullptr) << name.toStdString();
  }
  QWidget host;
  host.resize(800, 800);
  TTelharbourPhoneLine face(0, &host);
  face.SetLayout(parser, 0, 0, names);
  const QSize top = parser.GetImage(names[0])->size();
  EXPECT_EQ(face.TopImage->size(), top);
  EXPECT_EQ(face.BottomImage->pos(), QPoint(0, top.height()));
  EXPECT_EQ(face.LineLabel->geometry(), QRect(10, top.height() - 16, 40, 16));
  EXPECT_EQ(face.RegistrationImage->pos(), QPoint(142, top.height() / 2 - 3));
  EXPECT_EQ(face.RegistrationImage->size(), parser.GetImage(names[4])->size());
  face.UpdateRegistration(true);
  EXPECT_EQ(face.RegistrationImage->size(), parser.GetImage(names[5])->size());
  EXPECT_EQ(face.RegistrationImage->Image(), *parser.GetImage(names[5]));
  TPhoneLine& line = *form->Lines()->Line(1);
  line.Selected = true;
  face.UpdateButton(line);
  EXPECT_EQ(face.TopImage->Image(), *parser.GetImage(names[2]));
  EXPECT_EQ(face.BottomImage->Image(), *parser.GetImage(names[1]));
  TCall* call = line.CreateCall(77, true);
  call->State = TCallState::Ringing;
  line.Selected = false;
  face.UpdateButton(line);
  EXPECT_EQ(face.TopImage->Image(), *parser.GetImage(names[0]));
  EXPECT_EQ(face.BottomImage->Image(), *parser.GetImage(names[3]));
  line.DestroyCallById(77);
}

INSTANTIATE_TEST_SUITE_P(Languages, MainWindowTest,
                         testing::Values(Language{"日本語", "ja"}, Language{"English", "en"}),
                         [](const testing::TestParamInfo<Language>& info) {
                           return std::string(info.param.tag);
                         });

} // namespace
} // namespace vkx::app
