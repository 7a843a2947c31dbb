// The main window as a new user meets it, in Japanese and in English: the account drop-down
// fills as accounts are made, the display is cleared by a dial so Dial works again after a call,
// the display shows the call's party, state and duration and a readable hold time, a failed
// registration says why, buttons that cannot act say why, Options and Exit are reachable without
// a tray, the compact view gives the satellites back, the call-information window stays on the
// screen and follows the main window, and dialogs open over their owner.
#include "forms/attended_transfer_form.h"
#include "forms/options/treeview_options_form.h"
#include "main_window_fixture.h"
#include "protocol_option_sections.h"
#include "ui/modal_alert.h"

#include <QMenu>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTextBrowser>
#include <QTimer>
#include <QUrl>
#include <cstring>

namespace vkx::app {
namespace {
using namespace main_window_testing;

QString Param(QString text, const QString& p1) {
  return text.replace(QLatin1String("%1"), p1);
}

// Every display label's text fits inside it (nothing is cut).
void ExpectTextsFit(TMainWindowView& view, const char* when) {
  for (const char* name : {"SkinMainStateL", "SkinCallTimerL", "SkinCallerIDL", "SkinCallerNumberL",
                           "SkinHoldDurationL", "SkinRegistrationL"}) {
    QLabel* label = view.Label(name);
    ASSERT_NE(label, nullptr) << name;
    EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width())
        << name << " '" << label->text().toStdString() << "' " << when;
  }
}

void AcceptCalls(bool on) {
  test::FakeExport<void (*)(int)>("FakeCoreAcceptCalls")(on ? 1 : 0);
}

TEST_P(MainWindowTest, AccountDropDownShowsTheFirstAccountOnceItIsMade) {
  TAccountSystem& accounts = *form->Globals()->AccountSystem();
  auto* combo = dynamic_cast<QComboBox*>(view->Control("SkinAccountC"));
  ASSERT_NE(combo, nullptr);
  // A fresh home has no account; the first one is made in the options dialog, which tells the
  // account system it changed.
  accounts.ClearAccounts();
  accounts.Changed();
  EXPECT_EQ(combo->count(), 0);
  auto made = std::make_unique<TAccount>();
  made->Name = QStringLiteral("office");
  TAccount* office = accounts.AddAccount(std::move(made));
  accounts.Changed();
  ASSERT_EQ(combo->count(), 1);
  EXPECT_EQ(combo->currentText(), QStringLiteral("office (SIP)"));
  office->RegistrationState = rsRegistered;
  accounts.Changed();
  EXPECT_EQ(combo->currentText(),
            QStringLiteral("office") + Text("main_registered_account_state") + " (SIP)");
  auto iax = std::make_unique<TAccount>();
  iax->Name = QStringLiteral("pbx");
  iax->Tech = kTechIax2;
  accounts.AddAccount(std::move(iax));
  accounts.SelectAccount(accounts.FindByName(QStringLiteral("pbx")));
  EXPECT_EQ(combo->currentText(), QStringLiteral("pbx (IAX)"));
  EXPECT_EQ(combo->count(), 2);
  const QImage shot = Shot(*form);
  Save(shot, Name("main_account_made"));
  // The combo box shows its text: dark text pixels inside its face.
  const QRect face = combo->geometry().adjusted(3, 3, -20, -3);
  int dark = 0;
  for (int y = face.top(); y <= face.bottom(); ++y) {
    for (int x = face.left(); x <= face.right(); ++x) {
      dark += qGray(shot.pixel(x, y)) < 140;
    }
  }
  EXPECT_GT(dark, 10);
}

// A dial clears the number display (with the number to dial), so after the call Dial dials what
// is shown again instead of doing nothing while an old number stays.
TEST_P(MainWindowTest, DialWorksAgainAfterARingingCallIsHungUp) {
  AcceptCalls(true);
  test::TakeFakeCalls();
  QLabel* display = view->Label("SkinExtensionDisplayL");
  ASSERT_NE(display, nullptr);
  TPhoneLine& line = *form->Lines()->Line(0);
  QWidget* dial = view->Control("SkinDialB");
  QWidget* hangup = view->Control("SkinHangupB");
  for (const char* number : {"200", "201"}) {
    QTest::keyClicks(form.get(), QString::fromLatin1(number));
    EXPECT_EQ(display->text(), QString::fromLatin1(number));
    QTest::mouseClick(dial, Qt::LeftButton, {}, QPoint(10, 10));
    const std::string calls = test::TakeFakeCalls();
    EXPECT_NE(calls.find(std::string(" ") + number + " -> "), std::string::npos) << calls;
    EXPECT_TRUE(display->text().isEmpty()) << display->text().toStdString();
    ASSERT_NE(line.CurrentCall, nullptr);
    line.UpdateState(line.CurrentCall->CallId, TCallState::WaitForAnswer);
    view->DurationRefresh();
    EXPECT_EQ(view->Label("SkinCallerIDL")->text(),
              Param(Text("main_callee"), QString::fromLatin1(number)));
    EXPECT_EQ(view->Label("SkinMainStateL")->text(),
              Param(Text("call_info_state"), Text("call_info_state_waitforanswer")));
    QTest::mouseClick(hangup, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(line.CurrentCall, nullptr);
    EXPECT_NE(test::TakeFakeCalls().find("CallHangup"), std::string::npos);
    view->DurationRefresh();
    EXPECT_EQ(view->Label("SkinMainStateL")->text(),
              Param(Text("call_info_state"), Text("call_info_state_down")));
    EXPECT_TRUE(view->Label("SkinCallerIDL")->text().isEmpty());
  }
  AcceptCalls(false);
}

// The display shows the selected line's call: who, its state and its duration, every state's
// text inside its label; the hold time is drawn in the display's own colour (white on the pale
// display could not be read), red after a minute.
TEST_P(MainWindowTest, DisplayShowsTheCallStateDurationAndAReadableHoldTime) {
  TAccount* account = form->Globals()->AccountSystem()->Accounts().front().get();
  form->Handlers()->IncomingCall(true, account->UserId, 41, "Anna Novak", "204", "sip:204@pbx", "",
                                 -1);
  TPhoneLine& line = *form->Lines()->Line(0);
  ASSERT_NE(line.CurrentCall, nullptr);
  TCall& call = *line.CurrentCall;
  view->DurationRefresh();
  // A caller text too long for its place ends in an ellipsis and is whole in the hint.
  QLabel* who = view->Label("SkinCallerIDL");
  const QString caller = Param(Text("main_caller"), call.GetCallerIdText());
  EXPECT_EQ(who->text(), who->fontMetrics().elidedText(caller, Qt::ElideRight, who->width()));
  EXPECT_EQ(who->toolTip(), who->text() == caller ? QString() : caller);
  EXPECT_EQ(view->Label("SkinCallerNumberL")->text(), QStringLiteral("204"));
  const std::pair<TCallState, const char*> states[] = {
      {TCallState::Ringing, "call_info_state_ringing"},
      {TCallState::EarlyMedia, "call_info_state_active"},
      {TCallState::WaitForAnswer, "call_info_state_waitforanswer"},
      {TCallState::Dialing, "call_info_state_dialing"},
      {TCallState::Up, "call_info_state_up"}};
  for (const auto& [state, key] : states) {
    call.State = state;
    view->DurationRefresh();
    EXPECT_EQ(view->Label("SkinMainStateL")->text(), Param(Text("call_info_state"), Text(key)));
    ExpectTextsFit(*view, key);
  }
  for (const char* key : {"call_info_state_hold", "call_info_state_remote_hold",
                          "call_info_state_incoming_fax", "call_info_state_outgoing_fax",
                          "call_info_state_prpapre_image", "call_info_state_resolving_port"}) {
    QLabel* state = view->Label("SkinMainStateL");
    EXPECT_LE(state->fontMetrics().horizontalAdvance(Param(Text("call_info_state"), Text(key))),
              state->width())
        << key;
  }
  // Talking for 65 seconds after 5 seconds of ringing.
  call.State = TCallState::Up;
  call.StartTime = TCall::Now().addSecs(-70);
  call.SetupDurationMs = 5000;
  call.OnHold = true;
  call.HoldChangeTime = TCall::Now().addSecs(-5);
  view->DurationRefresh();
  EXPECT_EQ(view->Label("SkinCallTimerL")->text(),
            Param(Text("call_info_duration"), QStringLiteral("00:01:05")));
  EXPECT_EQ(view->Label("SkinMainStateL")->text(),
            Param(Text("call_info_state"), Text("call_info_state_hold")));
  QLabel* hold = view->Label("SkinHoldDurationL");
  EXPECT_EQ(hold->text(), QStringLiteral("00:00:05"));
  ExpectTextsFit(*view, "on hold");
  const QImage shot = Shot(*form);
  Save(shot, Name("main_on_hold"));
  // The hold time's strokes are dark on the pale display, and no pixel of it is white.
  const QRect digits = hold->geometry();
  int dark = 0, white = 0;
  for (int y = digits.top(); y <= digits.bottom(); ++y) {
    for (int x = digits.left(); x <= digits.right(); ++x) {
      const QRgb p = shot.pixel(x, y);
      dark += qGray(p) < 128;
      white += (p & 0xFFFFFF) == 0xFFFFFF;
    }
  }
  EXPECT_GT(dark, 20);
  EXPECT_EQ(white, 0);
  call.HoldChangeTime = TCall::Now().addSecs(-61);
  view->DurationRefresh();
  EXPECT_EQ(hold->palette().color(QPalette::WindowText), QColor(Qt::red));
  call.OnHold = false;
  view->DurationRefresh();
  EXPECT_EQ(view->Label("SkinMainStateL")->text(),
            Param(Text("call_info_state"), Text("call_info_state_up")));
  EXPECT_TRUE(hold->text().isEmpty());
  Save(Shot(*form), Name("main_talking"));
}

// A refused registration shows its reason in the main window, in red, with the whole notice as
// the label's hint; a later success brings the plain registered text back.
TEST_P(MainWindowTest, FailedRegistrationSaysWhy) {
  TAccount* account = form->Globals()->AccountSystem()->DefaultAccount();
  ASSERT_NE(account, nullptr);
  account->UserId = 7;
  form->Handlers()->RegistrationFailure(7, true, 21);
  view->DurationRefresh();
  QLabel* label = view->Label("SkinRegistrationL");
  const QString cause = Text("cause_code_21");
  ASSERT_FALSE(cause.isEmpty());
  const QString full = account->Name + " (" + cause + ")";
  EXPECT_EQ(label->text(), label->fontMetrics().elidedText(full, Qt::ElideRight, label->width()));
  EXPECT_TRUE(label->text().startsWith(account->Name));
  EXPECT_TRUE(label->toolTip().contains(account->DisplayAddress()));
  EXPECT_TRUE(label->toolTip().contains(cause));
  EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(Qt::red));
  ExpectTextsFit(*view, "registration failed");
  Save(Shot(*form), Name("main_registration_failed"));
  form->Handlers()->RegistrationSuccess(7, "alice@example.org", 0, 0);
  view->DurationRefresh();
  EXPECT_EQ(label->text(), account->Name + " " + Text("account_overview_registered"));
  EXPECT_TRUE(label->toolTip().isEmpty());
  EXPECT_NE(label->palette().color(QPalette::WindowText), QColor(Qt::red));
}

// After a change of language the account drop-down and the reason of a failed registration are
// told in the new language at once, not only after the account's next registration event.
TEST_P(MainWindowTest, AccountTextsFollowAChangeOfLanguage) {
  TAccountSystem& accounts = *form->Globals()->AccountSystem();
  TAccount* failed = accounts.DefaultAccount();
  ASSERT_NE(failed, nullptr);
  failed->UserId = 7;
  auto made = std::make_unique<TAccount>();
  made->Name = QStringLiteral("home");
  made->RegistrationState = rsRegistered;
  accounts.AddAccount(std::move(made));
  form->Handlers()->RegistrationFailure(7, true, 21);
  view->DurationRefresh();
  auto* combo = dynamic_cast<QComboBox*>(view->Control("SkinAccountC"));
  ASSERT_NE(combo, nullptr);
  QLabel* label = view->Label("SkinRegistrationL");
  const QString before = Text("cause_code_21");
  TLanguageSystem& language = *form->Globals()->LanguageSystem();
  const QString other =
      GetParam().tag == std::string("ja") ? QStringLiteral("English") : QStringLiteral("日本語");
  ASSERT_TRUE(language.SetLanguageByName(other));
  view->DurationRefresh();
  ASSERT_EQ(combo->count(), 2);
  EXPECT_EQ(combo->itemText(0), failed->Name + Text("main_registering_account_state") + " (SIP)");
  EXPECT_EQ(combo->itemText(1), "home" + Text("main_registered_account_state") + " (SIP)");
  const QString full = failed->Name + " (" + Text("cause_code_21") + ")";
  EXPECT_EQ(label->text(), label->fontMetrics().elidedText(full, Qt::ElideRight, label->width()));
  EXPECT_TRUE(label->toolTip().contains(Text("cause_code_21")));
  EXPECT_TRUE(label->toolTip().contains(failed->DisplayAddress()));
  EXPECT_FALSE(label->toolTip().contains(before)) << "the cause in the language before";
}

// The ready and voice-mail buttons say why they cannot act.
TEST_P(MainWindowTest, ReadyAndVoicemailButtonsSayWhyTheyCannotAct) {
  QStringList notices;
  ui::SetFormModalRunner([&](QWidget& w) {
    auto* box = dynamic_cast<TMessageBoxF*>(&w);
    EXPECT_NE(box, nullptr);
    if (!box) {
      return int(ui::mrCancel);
    }
    box->show();
    notices << box->MessageL->text();
    QTest::keyClick(box, Qt::Key_Return);
    return box->ModalResult;
  });
  form->Globals()->ReadyUrl.clear();
  QTest::mouseClick(view->Control("SkinVostrelReadyB"), Qt::LeftButton, {}, QPoint(10, 10));
  view->ShowDTMFBClick();
  view->ShowAdditionalMainBClick();
  QTest::mouseClick(view->AdditionalForm->Button("SkinVoicemailB"), Qt::LeftButton, {},
                    QPoint(10, 10));
  ui::SetFormModalRunner(nullptr);
  EXPECT_EQ(notices, QStringList({Text("main_ready_no_url"), Text("main_voicemail_no_number")}));
  for (const QString& notice : notices) {
    EXPECT_FALSE(notice.isEmpty());
  }
}

// Without a tray the right button on the window opens the program's menu, whose Options item
// works, and the menu's keys work on the window: Alt+O opens the options, Alt+X ends the program.
TEST_P(MainWindowTest, OptionsAndExitWithoutATray) {
  ASSERT_FALSE(view->TrayShown()) << "the offscreen platform has no tray";
  ASSERT_NE(view->TrayMenu, nullptr);
  QAction* options = view->TrayMenu->findChild<QAction*>(QStringLiteral("OptionsPMI"));
  ASSERT_NE(options, nullptr);
  EXPECT_TRUE(options->isEnabled());
  EXPECT_EQ(options->text(), Text("main_menu_options"));
  QWidget* display = view->Control("SkinExtensionDisplayL");
  QContextMenuEvent menu(QContextMenuEvent::Mouse, QPoint(5, 5),
                         display->mapToGlobal(QPoint(5, 5)));
  QCoreApplication::sendEvent(display, &menu);
  EXPECT_TRUE(view->TrayMenu->isVisible());
  view->TrayMenu->hide();
  int shown = 0;
  ui::SetFormModalRunner([&](QWidget& w) {
    shown += dynamic_cast<TTreeViewOptionsF*>(&w) != nullptr;
    return int(ui::mrCancel);
  });
  form->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(form.get()));
  QTest::keyClick(form.get(), Qt::Key_O, Qt::AltModifier);
  EXPECT_EQ(shown, 1);
  ui::SetFormModalRunner(nullptr);
  QTest::keyClick(form.get(), Qt::Key_X, Qt::AltModifier);
  EXPECT_TRUE(form->Terminating);
}

// The compact strip hides the key pad and the extra strip; the full view brings them back.
TEST_P(MainWindowTest, CompactViewGivesTheSatellitesBack) {
  view->ShowDTMFBClick();
  view->ShowAdditionalMainBClick();
  ASSERT_TRUE(view->DTMFForm->isVisible());
  ASSERT_TRUE(view->AdditionalForm->isVisible());
  view->ToggleView();
  EXPECT_FALSE(view->DTMFForm->isVisible());
  EXPECT_FALSE(view->AdditionalForm->isVisible());
  view->ToggleView();
  EXPECT_TRUE(view->DTMFForm->isVisible());
  EXPECT_TRUE(view->AdditionalForm->isVisible());
  EXPECT_EQ(view->DTMFForm->pos(), QPoint(form->x(), form->y() + form->height()));
  // From the compact strip the key pad button brings the full view and the pad back too.
  view->ToggleView();
  view->ShowDTMFBClick();
  EXPECT_TRUE(view->FullView);
  EXPECT_TRUE(view->DTMFForm->isVisible());
}

// The call-information window sits centred on top of the main window where there is room, under
// it (and under the key pad) where there is none, and follows the main window when it moves.
TEST_P(MainWindowTest, CallInformationStaysOnTheScreenAndFollowsTheMainWindow) {
  const QRect screen = form->screen()->availableGeometry();
  form->move(screen.topLeft());
  view->ShowDTMFBClick();
  TAccount* account = form->Globals()->AccountSystem()->Accounts().front().get();
  form->Handlers()->IncomingCall(true, account->UserId, 41, "Anna Novak", "204", "sip:204@pbx", "",
                                 -1);
  TNimbaloCallInfoF& info = *view->CallInfoForm;
  ASSERT_TRUE(RunUntil([&] { return info.isVisible(); }, 2000));
  EXPECT_TRUE(screen.contains(info.frameGeometry())) << info.x() << "," << info.y();
  EXPECT_EQ(info.y(), view->DTMFForm->frameGeometry().bottom() + 1);
  form->move(screen.left() + 40, screen.top() + 200);
  RunUntil([] { return false; }, 20);
  const QRect main = form->frameGeometry();
  EXPECT_EQ(info.pos(),
            QPoint(main.left() + main.width() / 2 - info.width() / 2, main.top() - info.height()));
}

// Escape closes the transfer dialog even while the recipient box has the keyboard.
TEST_P(MainWindowTest, TransferDialogClosesWithEscapeFromTheRecipientBox) {
  form->move(form->screen()->availableGeometry().center() - form->rect().center());
  TAccount* account = form->Globals()->AccountSystem()->Accounts().front().get();
  form->Handlers()->IncomingCall(true, account->UserId, 41, "Anna Novak", "204", "sip:204@pbx", "",
                                 -1);
  form->Lines()->Line(0)->UpdateState(41, TCallState::Up);
  view->UpdateCallButtons();
  test::TakeFakeCalls(); // what earlier tests in this process left
  int result = -1;
  QPoint centre, mainCentre;
  ui::SetFormModalRunner([&](QWidget& w) {
    auto& dialog = static_cast<TAttendedTransferF&>(w);
    dialog.show();
    centre = dialog.frameGeometry().center();
    mainCentre = form->frameGeometry().center();
    QTest::keyClicks(dialog.AddressbookC->lineEdit(), QStringLiteral("30"));
    QTest::keyClick(dialog.AddressbookC->lineEdit(), Qt::Key_Escape);
    result = dialog.ModalResult;
    EXPECT_FALSE(dialog.isVisible());
    return dialog.ModalResult;
  });
  view->TransferBClick();
  ui::SetFormModalRunner(nullptr);
  EXPECT_EQ(result, ui::mrCancel);
  EXPECT_EQ(test::TakeFakeCalls().find("CallTransfer"), std::string::npos);
  // It opened over the main window.
  EXPECT_LE((centre - mainCentre).manhattanLength(), 2);
}

// Windows the program opens without a place of their own open over the main window.
TEST_P(MainWindowTest, DialogsOpenOverTheMainWindow) {
  const QRect screen = form->screen()->availableGeometry();
  form->move(screen.center() - form->rect().center() + QPoint(20, 30));
  RunUntil([] { return false; }, 20);
  view->ShowLogPMIClick();
  ASSERT_TRUE(view->LogForm->isVisible());
  const QRect log = view->LogForm->frameGeometry();
  EXPECT_TRUE(screen.contains(log));
  EXPECT_LE((log.center() - form->frameGeometry().center()).manhattanLength(), 2);
  view->LogForm->hide();
  // Near the screen's corner it still opens whole on the screen.
  form->move(screen.topLeft());
  view->LogForm->setAttribute(Qt::WA_Moved, false);
  view->ShowLogPMIClick();
  EXPECT_TRUE(screen.contains(view->LogForm->frameGeometry()));
  view->LogForm->hide();
  // With the main window at the screen's top, the windows it centres on itself (the about box, a
  // notice, the incoming-call prompt) open whole on the screen, over the main window where they
  // can.
  for (const QPoint at : {screen.topLeft(), screen.topLeft() + QPoint(300, 0)}) {
    form->move(at);
    RunUntil([] { return false; }, 20);
    QStringList seen;
    ui::SetFormModalRunner([&](QWidget& w) {
      seen << w.objectName();
      const QRect place = w.frameGeometry();
      EXPECT_TRUE(screen.contains(place)) << w.objectName().toStdString();
      EXPECT_TRUE(place.intersects(form->frameGeometry())) << w.objectName().toStdString();
      return int(ui::mrCancel);
    });
    view->AboutPMIClick();
    form->Globals()->ReadyUrl.clear();
    QTest::mouseClick(view->Control("SkinVostrelReadyB"), Qt::LeftButton, {}, QPoint(10, 10));
    ui::SetFormModalRunner(nullptr);
    EXPECT_EQ(seen.size(), 2) << seen.join(QLatin1Char(' ')).toStdString();
    const int callId = 62 + at.x();
    TAccount* account = form->Globals()->AccountSystem()->Accounts().front().get();
    form->Handlers()->IncomingCall(true, account->UserId, callId, "Eva", "301", "sip:301@pbx",
                                   "300", -1);
    ASSERT_TRUE(RunUntil([&] { return view->Prompt(0) && view->Prompt(0)->isVisible(); }, 2000));
    const QRect prompt = view->Prompt(0)->frameGeometry();
    EXPECT_TRUE(screen.contains(prompt));
    EXPECT_TRUE(prompt.intersects(form->frameGeometry()));
    view->Prompt(0)->hide();
    form->Lines()->Line(0)->DestroyCallById(callId);
  }
}

// The key pad's two lists say what they hold while empty; a quick-dial entry shows in its list.
TEST_P(MainWindowTest, KeyPadNamesItsEmptyListsAndShowsQuickDialEntries) {
  view->ShowDTMFBClick();
  TDTMFF& pad = *view->DTMFForm;
  ASSERT_NE(pad.AddressbookLB, nullptr);
  ASSERT_NE(pad.ReasonsLB, nullptr);
  const std::pair<QListWidget*, const char*> lists[] = {{pad.AddressbookLB, "quick_dial_caption"},
                                                        {pad.ReasonsLB, "reasons_caption"}};
  for (const auto& [list, key] : lists) {
    auto* title = list->viewport()->findChild<QLabel*>();
    ASSERT_NE(title, nullptr) << key;
    EXPECT_EQ(title->text(), Text(key));
    EXPECT_TRUE(title->isVisible()) << key;
  }
  // The title is drawn: grey text pixels inside the quick-dial list's top.
  const QImage shot = Shot(pad);
  const QRect top(pad.AddressbookLB->mapTo(&pad, QPoint(0, 0)),
                  QSize(pad.AddressbookLB->width(), 24));
  int ink = 0;
  for (int y = top.top(); y <= top.bottom(); ++y) {
    for (int x = top.left(); x <= top.right(); ++x) {
      ink += qGray(shot.pixel(x, y)) < 170;
    }
  }
  EXPECT_GT(ink, 10);
  Save(shot, Name("dtmf_panel_empty"));
  form->Globals()->Addresses().push_back(std::make_unique<TAddress>(
      7, QStringLiteral("Berg"), QStringLiteral("Eva"), QStringLiteral("301"), QString(), QString(),
      QString(), true, QString()));
  view->FillAgentLists(nullptr);
  ASSERT_EQ(pad.AddressbookLB->count(), 1);
  EXPECT_EQ(pad.AddressbookLB->item(0)->text(), QStringLiteral("Berg"));
  EXPECT_FALSE(pad.AddressbookLB->viewport()->findChild<QLabel*>()->isVisible());
}

// The about box gives the same web and mail addresses as the RTP session's defaults.
TEST_P(MainWindowTest, AboutBoxNamesTheAddressesOfTheRtpDefaults) {
  QString text;
  ui::SetFormModalRunner([&](QWidget& w) {
    auto* about = dynamic_cast<TAboutF*>(&w);
    EXPECT_NE(about, nullptr);
    if (about) {
      text = about->AboutRE->toPlainText();
    }
    return int(ui::mrCancel);
  });
  view->AboutPMIClick();
  ui::SetFormModalRunner(nullptr);
  EXPECT_TRUE(text.contains(QUrl(QString::fromLatin1(kDefaultRtpUrl)).host()))
      << text.toStdString();
  EXPECT_TRUE(text.contains(QString::fromLatin1(kDefaultRtpEmail))) << text.toStdString();
}

// The about box at its design size: the two version lines on top, the brand's picture in the
// band between them and the credits (no empty stretch of plain background left), the credits
// and Close below; every text fits where it stands.
TEST_P(MainWindowTest, AboutBoxShowsTheBrandBetweenTheVersionsAndTheCredits) {
  bool shown = false;
  ui::SetFormModalRunner([&](QWidget& w) {
    auto& about = dynamic_cast<TAboutF&>(w);
    about.show();
    shown = true;
    EXPECT_EQ(about.ClientWidth(), 413);
    EXPECT_EQ(about.ClientHeight(), 352);
    EXPECT_EQ(about.VersionL->geometry(), QRect(12, 4, 385, 13));
    EXPECT_EQ(about.DLLVersionL->geometry(), QRect(12, 20, 385, 13));
    EXPECT_EQ(about.AboutRE->geometry(), QRect(8, 124, 397, 185));
    EXPECT_EQ(about.CloseB->geometry(), QRect(168, 320, 78, 25));
    for (QLabel* label : {about.VersionL, about.DLLVersionL}) {
      EXPECT_FALSE(label->text().isEmpty());
      EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width())
          << label->text().toStdString();
    }
    // The credits wrap inside their box and begin with the brand.
    EXPECT_LE(about.AboutRE->document()->idealWidth(), about.AboutRE->viewport()->width());
    EXPECT_TRUE(about.AboutRE->toPlainText().startsWith(QStringLiteral("Mervak")))
        << about.AboutRE->toPlainText().toStdString();
    EXPECT_LE(about.CloseB->fontMetrics().horizontalAdvance(about.CloseB->Caption()),
              about.CloseB->width() - 8);

    const QImage shot = Shot(about);
    Save(shot, Name("about_box"));
    const QPoint client = about.Client()->mapTo(&about, QPoint(0, 0));
    // Between the lower version line and the credits, no run of rows shows only the panel's
    // plain background across the box.
    int run = 0, longest = 0;
    for (int y = about.DLLVersionL->geometry().bottom() + 1; y < about.AboutRE->y(); ++y) {
      const QRgb first = shot.pixel(client.x() + 8, client.y() + y);
      bool plain = true;
      for (int x = 8; x < 405 && plain; ++x) {
        plain = shot.pixel(client.x() + x, client.y() + y) == first;
      }
      run = plain ? run + 1 : 0;
      longest = std::max(longest, run);
    }
    EXPECT_LE(longest, 12) << "rows of plain background between the versions and the credits";
    // The band shows the brand's picture: its blue ground and the white of its mark.
    int blue = 0, white = 0;
    for (int y = about.DLLVersionL->geometry().bottom() + 1; y < about.AboutRE->y(); ++y) {
      for (int x = 8; x < 405; ++x) {
        const QRgb p = shot.pixel(client.x() + x, client.y() + y);
        blue += qBlue(p) > qRed(p) + 40 && qBlue(p) > 110;
        white += qRed(p) > 240 && qGreen(p) > 240 && qBlue(p) > 240;
      }
    }
    EXPECT_GT(blue, 397 * 40) << "the picture's ground";
    EXPECT_GT(white, 400) << "the picture's mark and name";
    return int(ui::mrCancel);
  });
  view->AboutPMIClick();
  ui::SetFormModalRunner(nullptr);
  EXPECT_TRUE(shown);
}

// The tray icon's colour-keyed background is transparent, not magenta.
TEST_P(MainWindowTest, TrayIconHasNoMagenta) {
  ASSERT_NE(Tray(), nullptr);
  const QImage icon =
      view->Tray->icon().pixmap(QSize(16, 16)).toImage().convertToFormat(QImage::Format_ARGB32);
  ASSERT_FALSE(icon.isNull());
  int magenta = 0, transparent = 0;
  for (int y = 0; y < icon.height(); ++y) {
    for (int x = 0; x < icon.width(); ++x) {
      const QRgb p = icon.pixel(x, y);
      magenta += qAlpha(p) > 0 && qRed(p) > 200 && qGreen(p) < 60 && qBlue(p) > 200;
      transparent += qAlpha(p) == 0;
    }
  }
  EXPECT_EQ(magenta, 0);
  EXPECT_GT(transparent, 0);
}

} // namespace
} // namespace vkx::app

namespace vkx::app {
namespace {
using namespace main_window_testing;

// A key of the key pad clicked during a call stays pressed a moment, as a typed key does, so that
// even a quick click is seen; then it comes back up.
TEST_P(MainWindowTest, KeyPadKeysStayPressedAMomentWhenClicked) {
  view->ShowDTMFBClick();
  TPhoneLine& line = *form->Lines()->Line(0);
  line.CreateCall(61, true);
  line.UpdateState(61, TCallState::Up);
  for (const int key : {5, 10}) {
    SCOPED_TRACE(key);
    skin::TKvBitmapButton* button = view->DTMFForm->KeyButton(key);
    ASSERT_NE(button, nullptr);
    const QImage up = button->grab().toImage();
    QTest::mouseClick(button, Qt::LeftButton, {}, button->rect().center());
    EXPECT_TRUE(button->Pressed());
    EXPECT_NE(button->grab().toImage(), up) << "the pressed face shows";
    EXPECT_TRUE(RunUntil([&] { return !button->Pressed(); }, 3000));
  }
}

// While a modal dialog runs, a press on the main window brings that dialog to the front and
// flags it (the bell sounds); a press inside the dialog, or with no dialog open, does nothing.
TEST_P(MainWindowTest, APressOnTheMainWindowPointsAtTheOpenModalDialog) {
  EXPECT_FALSE(ui::TModalAlert::Alert(form.get())) << "no modal dialog";
  const int before = ui::TModalAlert::AlertCount();
  bool ran = false;
  QTimer::singleShot(0, [&] {
    auto* dialog = dynamic_cast<TDialogForm*>(QApplication::activeModalWidget());
    ASSERT_NE(dialog, nullptr);
    ran = true;
    EXPECT_FALSE(ui::TModalAlert::Alert(dialog));
    EXPECT_FALSE(ui::TModalAlert::Alert(dialog->Client()));
    form->activateWindow();
    QApplication::setActiveWindow(form.get());
    // The press as the X server reports it on the main window, seen by the filter.
    std::uint8_t press[32] = {4};
    const auto window = static_cast<std::uint32_t>(form->winId());
    std::memcpy(press + 12, &window, sizeof window);
    ui::TModalAlert filter;
    EXPECT_FALSE(filter.nativeEventFilter("xcb_generic_event_t", press, nullptr));
    EXPECT_TRUE(RunUntil([&] { return ui::TModalAlert::AlertCount() == before + 1; }, 2000));
    EXPECT_EQ(QApplication::activeWindow(), dialog);
    dialog->EndModal(ui::mrCancel);
  });
  view->AboutPMIClick();
  EXPECT_TRUE(ran);
  EXPECT_EQ(ui::TModalAlert::AlertCount(), before + 1);
}

} // namespace
} // namespace vkx::app

namespace vkx::app {
namespace {
using namespace main_window_testing;

// The incoming-call prompt reads as one: what it asks on top, the caller and the dialled number
// side by side in the caller box, the answers below; a caller too long for its label ends in "…"
// and shows whole as the label's hint.
TEST_P(MainWindowTest, IncomingCallPromptShowsTheCallerWholeOrElided) {
  const QString name = QStringLiteral("Annemarie Kowalczyk-Novak");
  const QString number = QStringLiteral("2045551234");
  TAccount* account = form->Globals()->AccountSystem()->Accounts().front().get();
  form->Handlers()->IncomingCall(true, account->UserId, 41, name.toUtf8().constData(),
                                 number.toUtf8().constData(), "sip:2045551234@pbx", "300", -1);
  ASSERT_TRUE(RunUntil([&] { return view->Prompt(0) && view->Prompt(0)->isVisible(); }, 2000));
  TIncomingCallReactionF& prompt = *view->Prompt(0);
  ASSERT_NE(prompt.CallerwoDNIDL, nullptr);
  ASSERT_NE(prompt.CallerDNIDL, nullptr);
  ASSERT_NE(prompt.TitleL, nullptr);
  const QString caller = form->Lines()->Line(0)->CurrentCall->GetCallerIdText();
  ASSERT_GT(prompt.CallerwoDNIDL->fontMetrics().horizontalAdvance(caller),
            prompt.CallerwoDNIDL->width())
      << "the case needs a caller longer than the label";
  EXPECT_TRUE(prompt.CallerwoDNIDL->text().endsWith(QChar(0x2026)));
  EXPECT_TRUE(prompt.CallerwoDNIDL->text().startsWith(QStringLiteral("Anne")));
  EXPECT_EQ(prompt.CallerwoDNIDL->toolTip(), caller);
  EXPECT_EQ(prompt.CallerDNIDL->text(), QStringLiteral("DNID : 300"));
  EXPECT_TRUE(prompt.CallerDNIDL->toolTip().isEmpty());
  for (QLabel* label : {prompt.TitleL, prompt.CallerwoDNIDL, prompt.CallerDNIDL}) {
    SCOPED_TRACE(label->objectName().toStdString());
    EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->width());
    EXPECT_TRUE(prompt.rect().contains(label->geometry()));
    for (skin::TKvBitmapButton* answer : {prompt.AcceptB, prompt.RejectB, prompt.IgnoreB}) {
      ASSERT_NE(answer, nullptr);
      EXPECT_LT(label->geometry().bottom(), answer->y()) << "the answers lie below";
    }
  }
  EXPECT_LT(prompt.TitleL->geometry().bottom(), prompt.CallerwoDNIDL->y());
  EXPECT_FALSE(prompt.CallerwoDNIDL->geometry().intersects(prompt.CallerDNIDL->geometry()));
  EXPECT_LT(prompt.CallerwoDNIDL->x(), prompt.CallerDNIDL->x()) << "caller first, then DNID";
  Save(Shot(prompt), Name("incoming_call_prompt_long"));
}

} // namespace
} // namespace vkx::app
