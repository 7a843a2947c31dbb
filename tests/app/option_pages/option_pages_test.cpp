// Every page: each control changed through its widget, then saved; the configuration file
// changes in that control's line only, and a save without changes gives the same bytes.
#include "option_pages_fixture.h"

#include "audio_system.h"
#include "codec_system.h"
#include "forms/options/audio_devices_options_frame.h"
#include "forms/options/audio_general_options_frame.h"
#include "forms/options/codec_options_frame.h"
#include "forms/options/diagnostics_options_frame.h"
#include "forms/options/fax_options_frame.h"
#include "forms/options/general_call_events_options_frame.h"
#include "forms/options/general_integration_options_frame.h"
#include "forms/options/general_options_frame.h"
#include "forms/options/options_password_protection_options_frame.h"
#include "forms/options/provision_options_frame.h"
#include "skin/al_combo_box.h"
#include "skin/kv_bitmap_button.h"
#include "skin/kv_check_box.h"

#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>
#include <QTest>
#include <algorithm>
#include <functional>

namespace vkx::app::test {
namespace {

enum class Act { Toggle, Type, Down, Up };

struct ControlCase {
  const char* control;
  Act act;
  const char* text;    // typed (replacing the field) for Act::Type
  QStringList changed; // the changed lines of the file; "<name>*" matches any value
};

struct PageCase {
  const char* name;
  std::function<std::unique_ptr<TOptionsBaseFrame>(OptionPagesFixture&)> make;
  std::vector<ControlCase> controls;
};

class OptionPagesTest : public OptionPagesFixture {
protected:
  template <typename TPage> static std::unique_ptr<TOptionsBaseFrame> Make(OptionPagesFixture& f) {
    return static_cast<OptionPagesTest&>(f).MakePage<TPage>();
  }

  void Act(TOptionsBaseFrame& page, const ControlCase& c) {
    QWidget* w = page.findChild<QWidget*>(QLatin1String(c.control));
    ASSERT_NE(w, nullptr) << c.control;
    ASSERT_TRUE(w->isEnabled()) << c.control;
    switch (c.act) {
    case Act::Toggle:
      QTest::mouseClick(w, Qt::LeftButton, {}, QPoint(7, 8));
      break;
    case Act::Type:
      w->setFocus();
      static_cast<QLineEdit*>(w)->selectAll();
      QTest::keyClicks(w, QString::fromUtf8(c.text));
      break;
    case Act::Down:
      QTest::keyClick(w, Qt::Key_Down);
      break;
    case Act::Up:
      QTest::keyClick(w, Qt::Key_Up);
      break;
    }
  }

  static bool Matches(const QStringList& changed, const QStringList& expected) {
    if (changed.size() != expected.size()) {
      return false;
    }
    for (int i = 0; i < changed.size(); ++i) {
      const QString& e = expected[i];
      if (e.endsWith(QLatin1Char('*')) ? !changed[i].startsWith(e.chopped(1)) : changed[i] != e) {
        return false;
      }
    }
    return true;
  }

  void RunPage(const PageCase& p) {
    SCOPED_TRACE(p.name);
    ASSERT_NO_FATAL_FAILURE(Reload());
    {
      // Loaded and saved untouched: the same bytes.
      auto page = p.make(*this);
      EXPECT_FALSE(page->Modified) << "loading fires change events, the flags end clear";
      page->SaveOptions();
      ASSERT_TRUE(options->SaveToFile(path));
      EXPECT_EQ(ReadFile(), baseline);
    }
    for (const ControlCase& c : p.controls) {
      SCOPED_TRACE(c.control);
      ASSERT_NO_FATAL_FAILURE(Reload());
      auto page = p.make(*this);
      ASSERT_NO_FATAL_FAILURE(Act(*page, c));
      EXPECT_TRUE(page->Modified);
      page->SaveOptions();
      EXPECT_FALSE(page->Modified);
      ASSERT_TRUE(options->SaveToFile(path));
      const QStringList changed = ChangedLines();
      EXPECT_TRUE(Matches(changed, c.changed))
          << "changed: " << changed.join(QStringLiteral(" | ")).toStdString()
          << "\nexpected: " << c.changed.join(QStringLiteral(" | ")).toStdString();
      // The file as saved reads back as the page showed it: a second save changes nothing.
      const QByteArray saved = ReadFile();
      ASSERT_NO_FATAL_FAILURE(Reload());
      ASSERT_TRUE(options->SaveToFile(path));
      EXPECT_EQ(ReadFile(), saved);
      // Put the reference back for the next control.
      QFile f(path);
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(baseline);
    }
  }
};

TEST_F(OptionPagesTest, EachControlWritesOnlyItsOwnLine) {
  const std::vector<PageCase> pages = {
      {"audio general",
       Make<TAudioGeneralOptionsFr>,
       {{"RingtonePathE",
         Act::Type,
         "/tmp/bell tone.wav",
         {"<ring_tone_file>/tmp/bell tone.wav</ring_tone_file>"}},
        {"MuteOnRingingCB", Act::Toggle, nullptr, {"<mute_on_early_media>1</mute_on_early_media>"}},
        {"RingWhenTalkingCB", Act::Toggle, nullptr, {"<ring_when_talking>0</ring_when_talking>"}},
        {"PCSpeakerCB", Act::Toggle, nullptr, {"<pc_speaker_ring>1</pc_speaker_ring>"}},
        {"DisableDTMFSoundsCB",
         Act::Toggle,
         nullptr,
         {"<disable_dtmf_sounds>1</disable_dtmf_sounds>"}}}},
      {"audio devices",
       Make<TAudioDevicesOptionsFr>,
       {{"EchoCancellationCB",
         Act::Toggle,
         nullptr,
         {"<use_echo_cancellation>0</use_echo_cancellation>"}},
        {"MicBoostCB", Act::Toggle, nullptr, {"<mic_boost>1</mic_boost>"}},
        {"AGCCB", Act::Toggle, nullptr, {"<use_agc>0</use_agc>"}},
        {"NoiseSuppressionCB",
         Act::Toggle,
         nullptr,
         {"<use_noise_suppression>0</use_noise_suppression>"}},
        {"UseExternalDevicesCB",
         Act::Toggle,
         nullptr,
         {"<use_external_devices>1</use_external_devices>"}},
        {"UseAlternateTimingCB",
         Act::Toggle,
         nullptr,
         {"<use_alternate_timing>1</use_alternate_timing>"}},
        {"AutoMicSelectionCB",
         Act::Toggle,
         nullptr,
         {"<auto_mic_selection>0</auto_mic_selection>"}}}},
      {"general",
       Make<TGeneralOptionsFr>,
       {{"StartMinimizedCB", Act::Toggle, nullptr, {"<start_minimized>1</start_minimized>"}},
        {"StartWithWindowsCB",
         Act::Toggle,
         nullptr,
         {"<start_with_windows>1</start_with_windows>"}},
        {"AutomaticURLOpenCB",
         Act::Toggle,
         nullptr,
         {"<automatic_url_open>1</automatic_url_open>"}},
        {"AlwaysOnTopCB", Act::Toggle, nullptr, {"<always_on_top>1</always_on_top>"}},
        {"NumberOfLinesC", Act::Down, nullptr, {"<number_of_lines>3</number_of_lines>"}}}},
      {"call events",
       Make<TGeneralCallEventsOptionsFr>,
       {{"RecordCallsCB", Act::Toggle, nullptr, {"<record_calls>1</record_calls>"}},
        {"RecordPathE", Act::Type, "/srv/calls", {"<record_path>/srv/calls</record_path>"}},
        {"RecordMethodC", Act::Down, nullptr, {"<record_method>2</record_method>"}},
        {"AutomaticPopupOnIncomingCallCB",
         Act::Toggle,
         nullptr,
         {"<automatic_popup_on_incoming_call>0</automatic_popup_on_incoming_call>"}},
        {"PopupMenuOnIncomingCallCB",
         Act::Toggle,
         nullptr,
         {"<popup_menu_on_incoming_call>1</popup_menu_on_incoming_call>"}},
        {"OpenURLOnC", Act::Up, nullptr, {"<open_url_on_style>1</open_url_on_style>"}},
        {"OpenURLE",
         Act::Type,
         "https://crm.example.org/x?n=1",
         {"<open_url>https://crm.example.org/x?n=1</open_url>"}},
        {"StripDialCharsE", Act::Type, "  -./  ", {"<strip_dial_chars>-./</strip_dial_chars>"}},
        {"OnTransferRequestC",
         Act::Down,
         nullptr,
         {"<on_transfer_request_style>2</on_transfer_request_style>"}},
        {"AcceptAutoAnswerCB",
         Act::Toggle,
         nullptr,
         {"<accept_server_auto_answer>1</accept_server_auto_answer>"}}}},
      {"integration",
       Make<TGeneralIntegrationOptionsFr>,
       {{"CatchProtocolRequestsCB",
         Act::Toggle,
         nullptr,
         {"<catch_protocol_requests>0</catch_protocol_requests>",
          "<integrate_into_outlook>0</integrate_into_outlook>"}}}},
      {"provisioning",
       Make<TProvisionOptionsFr>,
       {{"UserE", Act::Type, "agent8", {"<username>agent8</username>"}},
        {"PasswordE", Act::Type, "s3cret pw", {"<password>SECRET</password>"}},
        {"LoginAutomaticallyCB",
         Act::Toggle,
         nullptr,
         {"<login_automatically>1</login_automatically>"}},
        {"RememberPassCB",
         Act::Toggle,
         nullptr,
         // The login goes with the remembering (the unchanged line between is part of the run).
         {"<remember_username_password>0</remember_username_password>",
          "<login_automatically>0</login_automatically>", "<username />", "<password />"}}}},
      {"diagnostics",
       Make<TDiagnosticsOptionsFr>,
       {{"EnableDebugLogCB", Act::Toggle, nullptr, {"<enable_debug_log>1</enable_debug_log>"}},
        {"EnableAudioDebugCB",
         Act::Toggle,
         nullptr,
         {"<enable_debug_audio>1</enable_debug_audio>"}}}},
      {"fax",
       Make<TFaxOptionsFr>,
       {{"EnableFaxCB", Act::Toggle, nullptr, {"<fax_enabled>0</fax_enabled>"}},
        {"DestinationFolderE",
         Act::Type,
         "/srv/fax in",
         {"<destination_folder>/srv/fax in</destination_folder>"}},
        {"CustomCommandE",
         Act::Type,
         "store \"$(FAX_FILENAME)\"",
         {"<custom_command>store \"$(FAX_FILENAME)\"</custom_command>"}},
        {"AutomaticallyDisplayCB",
         Act::Toggle,
         nullptr,
         {"<automatic_display>0</automatic_display>"}}}},
      {"options access",
       Make<TOptionsPasswordProtectionOptionsFr>,
       {{"PasswordE", Act::Type, "guard", {"<options_password>SECRET</options_password>"}}}},
  };
  for (const PageCase& p : pages) {
    RunPage(p);
  }
}

// The device lists come from the core; a list the user did not touch keeps its configured
// name even where the core uses another device, and a touched one stores the chosen name.
TEST_F(OptionPagesTest, AudioDevicesStoreOnlyTheListsTheUserChanged) {
  UseCore(FAKE_CORE_PATH);
  auto page = MakePage<TAudioDevicesOptionsFr>();
  // The stand-in core: default and Duplex D both ways, Mic A and Mic E capture, Speaker B and
  // Headset C playback.
  QStringList inputs, outputs, rings;
  for (int i = 0; i < page->InputDevC->count(); ++i) {
    inputs << page->InputDevC->itemText(i);
  }
  for (int i = 0; i < page->OutputDevC->count(); ++i) {
    outputs << page->OutputDevC->itemText(i);
    rings << page->RingDevC->itemText(i);
  }
  EXPECT_EQ(inputs, (QStringList{"default", "Mic A", "Duplex D", "Mic E"}));
  EXPECT_EQ(outputs, (QStringList{"default", "Speaker B", "Headset C", "Duplex D"}));
  EXPECT_EQ(rings, outputs);
  EXPECT_EQ(page->RingDevC->currentText(), QStringLiteral("Headset C"));
  EXPECT_FALSE(page->Modified);

  page->SaveOptions();
  ASSERT_TRUE(options->SaveToFile(path));
  EXPECT_EQ(ReadFile(), baseline) << "untouched lists keep their names";

  page->OutputDevC->setFocus();
  QTest::keyClick(page->OutputDevC, Qt::Key_End);
  EXPECT_TRUE(page->Modified);
  EXPECT_TRUE(page->OutputChanged);
  EXPECT_FALSE(page->InputChanged);
  page->SaveOptions();
  ASSERT_TRUE(options->SaveToFile(path));
  EXPECT_EQ(ChangedLines(), QStringList{"<output_device>Duplex D</output_device>"});
  UseCore(REAL_CORE_PATH);
}

// A language change refills the keyed combo boxes; the choices the user made stay and are
// what a later save stores.
TEST_F(OptionPagesTest, LanguageChangeKeepsComboChoices) {
  auto events = MakePage<TGeneralCallEventsOptionsFr>();
  events->OnTransferRequestC->setFocus();
  QTest::keyClick(events->OnTransferRequestC, Qt::Key_Home);
  QTest::keyClick(events->OpenURLOnC, Qt::Key_End);
  TLanguageSystem& language = *globals->LanguageSystem();
  const QString acceptEnglish = events->OnTransferRequestC->currentText();
  ASSERT_TRUE(language.SetLanguageByName(QString::fromUtf8("日本語")));
  events->ApplyLanguage(language);
  EXPECT_EQ(events->OnTransferRequestC->currentIndex(), 0);
  EXPECT_EQ(events->OpenURLOnC->currentIndex(), 6);
  EXPECT_EQ(events->RecordMethodC->currentIndex(), 1);
  EXPECT_NE(events->OnTransferRequestC->currentText(), acceptEnglish);
  EXPECT_EQ(events->OnTransferRequestC->currentText(),
            language.GetText("general_options_on_transfer_request_accept"));
  events->SaveOptions();
  EXPECT_EQ(globals->OnTransferRequestStyle, 0);
  EXPECT_EQ(globals->OpenUrlOnStyle, 6);
  EXPECT_EQ(globals->RecordMethod, 1);
}

// Stored values outside the item lists show the stated fallback items.
TEST_F(OptionPagesTest, OutOfRangeValuesShowTheirFallbacks) {
  globals->NumberOfLines = 7;
  globals->OnTransferRequestStyle = 5;
  globals->OpenUrlOnStyle = 9;
  auto general = MakePage<TGeneralOptionsFr>();
  EXPECT_EQ(general->NumberOfLinesC->currentText(), QStringLiteral("3"));
  general->SaveOptions();
  EXPECT_EQ(globals->NumberOfLines, 3);
  auto events = MakePage<TGeneralCallEventsOptionsFr>();
  EXPECT_EQ(events->OnTransferRequestC->currentIndex(), 0);
  EXPECT_EQ(events->OpenURLOnC->currentIndex(), 0);
}

TEST_F(OptionPagesTest, FaxControlsFollowTheEnableBoxAndPrintNeverShows) {
  auto page = MakePage<TFaxOptionsFr>();
  EXPECT_FALSE(page->AutomaticallyPrintCB->isVisible());
  EXPECT_TRUE(page->DestinationFolderE->isEnabled());
  QTest::mouseClick(page->EnableFaxCB, Qt::LeftButton, {}, QPoint(7, 8));
  for (QWidget* w : std::initializer_list<QWidget*>{page->DestinationFolderE, page->CustomCommandE,
                                                    page->AutomaticallyDisplayCB, page->BrowseB}) {
    EXPECT_FALSE(w->isEnabled()) << w->objectName().toStdString();
  }
  page->Relayout();
  EXPECT_FALSE(page->AutomaticallyPrintCB->isVisible());
  // The folder button goes through the folder dialog (replaced here).
  QTest::mouseClick(page->EnableFaxCB, Qt::LeftButton, {}, QPoint(7, 8));
  QString asked;
  page->ChooseFolder = [&](const QString& start) {
    asked = start;
    return QStringLiteral("/srv/chosen");
  };
  QTest::mouseClick(page->BrowseB, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(asked, QStringLiteral("/home/agent/fax"));
  EXPECT_EQ(page->DestinationFolderE->text(), QStringLiteral("/srv/chosen"));
}

// The number of lines is locked while a call is up; the other general options are not.
// Linux has no Outlook add-in: whatever the file holds (on by default, or off), that box shows
// unticked, cannot be ticked, says why, and its stored value stays as it was. Turning call links
// off still turns the Outlook integration off. The dialling-rules flag decides how "+" numbers
// are dialled, so its box shows the stored value and a click changes what is saved.
TEST_F(OptionPagesTest, IntegrationShowsNoTickedBoxThatLinuxCannotServe) {
  struct Case {
    bool stored;
    bool catchOff;
    bool outlookAfter;
  };
  for (const Case c :
       {Case{true, false, true}, Case{false, false, false}, Case{true, true, false}}) {
    SCOPED_TRACE(testing::Message() << "stored " << c.stored << ", links off " << c.catchOff);
    ASSERT_NO_FATAL_FAILURE(Reload());
    globals->IntegrateIntoOutlook = c.stored;
    globals->UseWindowsDialingRules = c.stored;
    auto page = MakePage<TGeneralIntegrationOptionsFr>();
    const QString why = globals->LanguageSystem()->GetText("general_options_not_on_linux");
    ASSERT_FALSE(why.isEmpty());
    skin::TKovalinCheckBox* outlook = page->IntegrateIntoOutlookCB;
    EXPECT_FALSE(outlook->GetChecked());
    EXPECT_FALSE(outlook->isEnabled());
    EXPECT_EQ(outlook->toolTip(), why);
    QTest::mouseClick(outlook, Qt::LeftButton, {}, QPoint(7, 8));
    EXPECT_FALSE(outlook->GetChecked());
    EXPECT_FALSE(page->Modified);

    skin::TKovalinCheckBox* rules = page->UseWindowsDialingRulesCB;
    EXPECT_EQ(rules->GetChecked(), c.stored) << "the box shows the flag in effect";
    EXPECT_TRUE(rules->isEnabled());
    EXPECT_TRUE(rules->toolTip().isEmpty());
    QTest::mouseClick(rules, Qt::LeftButton, {}, QPoint(7, 8));
    EXPECT_EQ(rules->GetChecked(), !c.stored);
    EXPECT_TRUE(page->Modified);
    // Call links off and on again leave the Outlook box as it was: unticked and disabled.
    QTest::mouseClick(page->CatchProtocolRequestsCB, Qt::LeftButton, {}, QPoint(7, 8));
    if (!c.catchOff) {
      QTest::mouseClick(page->CatchProtocolRequestsCB, Qt::LeftButton, {}, QPoint(7, 8));
    }
    EXPECT_FALSE(page->IntegrateIntoOutlookCB->isEnabled());
    EXPECT_FALSE(page->IntegrateIntoOutlookCB->GetChecked());
    page->SaveOptions();
    EXPECT_EQ(globals->IntegrateIntoOutlook, c.outlookAfter);
    EXPECT_EQ(globals->UseWindowsDialingRules, !c.stored);
  }
}

TEST_F(OptionPagesTest, NumberOfLinesIsLockedDuringACall) {
  auto page = MakePage<TGeneralOptionsFr>();
  page->SetCallState(kCallActiveFlag);
  EXPECT_FALSE(page->NumberOfLinesC->isEnabled());
  EXPECT_FALSE(page->Label1->isEnabled());
  EXPECT_FALSE(page->NumberOfLinesC->toolTip().isEmpty());
  EXPECT_TRUE(page->AlwaysOnTopCB->isEnabled());
  page->SetCallState(0);
  EXPECT_TRUE(page->NumberOfLinesC->isEnabled());
  EXPECT_TRUE(page->NumberOfLinesC->toolTip().isEmpty());
  EXPECT_FALSE(page->CheckForUpdatesCB->isEnabled());
  EXPECT_FALSE(page->ShowHintsCB->isVisible());
}

// Both passwords the pages store are scrambled with the password key setting: the file never
// holds them in clear, a reader with the same key gets them back, one with the built-in key
// does not.
TEST_F(OptionPagesTest, StoredPasswordsUseThePasswordKeySetting) {
  const QByteArray key = "0123456789abcdef0123456789abcdef";
  for (const bool builtIn : {true, false}) {
    SCOPED_TRACE(builtIn ? "built-in key" : "own key");
    ASSERT_NO_FATAL_FAILURE(Reload());
    if (!builtIn) {
      globals->PasswordKey = key;
    }
    auto access = MakePage<TOptionsPasswordProtectionOptionsFr>();
    auto provision = MakePage<TProvisionOptionsFr>();
    access->PasswordE->setText(QStringLiteral("guard-77"));
    provision->PasswordE->setText(QStringLiteral("prov-88"));
    access->SaveOptions();
    provision->SaveOptions();
    ASSERT_TRUE(options->SaveToFile(path));
    const QByteArray text = ReadFile();
    EXPECT_FALSE(text.contains("guard-77"));
    EXPECT_FALSE(text.contains("prov-88"));

    for (const bool sameKey : {true, false}) {
      TGlobalPhoneVariables reader(&log);
      reader.PasswordKey = sameKey && !builtIn ? key : QByteArray(kDefaultPasswordKey);
      TNimbaloOptions readerOptions(reader);
      readerOptions.SetDefaults();
      ASSERT_TRUE(readerOptions.LoadFromFile(path));
      const bool readable = sameKey || builtIn;
      EXPECT_EQ(reader.OptionsPassword == QStringLiteral("guard-77"), readable);
      EXPECT_EQ(reader.ProvisionPassword == QStringLiteral("prov-88"), readable);
    }
    // An emptied field removes the protection.
    access->PasswordE->clear();
    access->SaveOptions();
    EXPECT_TRUE(globals->OptionsPassword.isEmpty());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(baseline);
  }
}

// The codec page moves codecs between its grids through its buttons and a drag; the saved
// list has the grid's order as priorities and reads back the same way.
TEST_F(OptionPagesTest, CodecPageMovesAndOrdersCodecs) {
  TCodecSystem& codecs = *globals->CodecSystem();
  auto page = MakePage<TCodecOptionsFr>({nullptr, &codecs});
  const std::vector<int> selected = TCodecOptionsFr::GridCodecs(page->SelectedCodecsG);
  const std::vector<int> available = TCodecOptionsFr::GridCodecs(page->AvailableCodecsG);
  ASSERT_GE(selected.size(), 3u);
  ASSERT_EQ(page->AvailableCount(), static_cast<int>(available.size()));
  EXPECT_EQ(page->SelectedCodecsG->item(2, 0)->text(), QStringLiteral("3"));

  // Untouched: nothing to save (the dialog saves only modified pages), and the file as it
  // stands writes the same bytes.
  EXPECT_FALSE(page->Modified);
  ASSERT_TRUE(options->SaveToFile(path));
  EXPECT_EQ(ReadFile(), baseline);

  // Dragging the third selected codec to the top gives it priority 1.
  const QRect third = page->SelectedCodecsG->visualItemRect(page->SelectedCodecsG->item(2, 1));
  const QRect first = page->SelectedCodecsG->visualItemRect(page->SelectedCodecsG->item(0, 1));
  QTest::mousePress(page->SelectedCodecsG->viewport(), Qt::LeftButton, {}, third.center());
  QTest::mouseRelease(page->SelectedCodecsG->viewport(), Qt::LeftButton, {}, first.center());
  std::vector<int> expected = {selected[2], selected[0], selected[1]};
  expected.insert(expected.end(), selected.begin() + 3, selected.end());
  EXPECT_EQ(TCodecOptionsFr::GridCodecs(page->SelectedCodecsG), expected);
  EXPECT_EQ(page->SelectedCodecsG->item(0, 0)->text(), QStringLiteral("1"));
  EXPECT_TRUE(page->Modified);

  // Every available codec moved over: the button goes grey.
  while (page->AvailableCount() > 0) {
    ASSERT_TRUE(page->SelectCodecB->isEnabled());
    QTest::mouseClick(page->SelectCodecB, Qt::LeftButton, {}, QPoint(10, 10));
  }
  EXPECT_FALSE(page->SelectCodecB->isEnabled());
  EXPECT_EQ(page->AvailableCodecsG->rowCount(), 0);
  expected.insert(expected.end(), available.begin(), available.end());
  EXPECT_EQ(TCodecOptionsFr::GridCodecs(page->SelectedCodecsG), expected);
  // One moved back: the button is usable again.
  page->SelectedCodecsG->setCurrentCell(0, 1);
  QTest::mouseClick(page->DeselectCodecB, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_TRUE(page->SelectCodecB->isEnabled());
  EXPECT_EQ(TCodecOptionsFr::GridCodecs(page->AvailableCodecsG), std::vector<int>{selected[2]});
  expected.erase(expected.begin());

  page->SaveOptions();
  ASSERT_TRUE(options->SaveToFile(path));
  const QByteArray saved = ReadFile();
  ASSERT_NO_FATAL_FAILURE(Reload());
  std::vector<int> enabled;
  for (const auto& c : globals->CodecSystem()->Codecs()) {
    if (c->Enabled) {
      enabled.push_back(c->CodecId);
      EXPECT_EQ(c->Priority, static_cast<int>(enabled.size()));
    } else {
      EXPECT_EQ(c->CodecId, selected[2]);
      EXPECT_EQ(c->Priority, kUnusedPriority);
    }
  }
  EXPECT_EQ(enabled, expected);
  // The written list reads back and writes again byte for byte.
  ASSERT_TRUE(options->SaveToFile(path));
  EXPECT_EQ(ReadFile(), saved);
}

TEST_F(OptionPagesTest, TheOnlySelectedCodecCannotBeMovedBack) {
  TCodecSystem& codecs = *globals->CodecSystem();
  for (const auto& c : codecs.Codecs()) {
    c->Enabled = false;
  }
  codecs.Codecs().front()->Enabled = true;
  QStringList notices;
  globals->ShowMessage = [&](const QString& caption, const QString& text) {
    notices << caption + QStringLiteral(": ") + text;
  };
  auto page = MakePage<TCodecOptionsFr>({nullptr, &codecs});
  ASSERT_EQ(page->SelectedCodecsG->rowCount(), 1);
  QTest::mouseClick(page->DeselectCodecB, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(notices,
            QStringList{QStringLiteral("Notice: There should be at least one codec selected.")});
  EXPECT_EQ(page->SelectedCodecsG->rowCount(), 1);
  EXPECT_FALSE(page->Modified);
}

} // namespace
} // namespace vkx::app::test

namespace vkx::app::test {
namespace {
// A password field shows small dots, no taller than the font's small letters, in every language.
TEST_F(OptionPagesTest, PasswordDotsAreNoTallerThanSmallLetters) {
  for (const char* language : {"English", "日本語"}) {
    SCOPED_TRACE(language);
    TLanguageSystem& texts = *globals->LanguageSystem();
    if (texts.CurrentLanguage()->Caption() != QString::fromUtf8(language)) {
      ASSERT_TRUE(texts.SetLanguageByName(QString::fromUtf8(language)));
    }
    auto page = MakePage<TProvisionOptionsFr>();
    QLineEdit* edit = page->findChild<QLineEdit*>(QStringLiteral("PasswordE"));
    ASSERT_NE(edit, nullptr);
    ASSERT_EQ(edit->echoMode(), QLineEdit::Password);
    edit->setText(QStringLiteral("secret"));
    const QImage shot = edit->grab().toImage().convertToFormat(QImage::Format_RGB32);
    int top = shot.height(), bottom = -1, left = shot.width(), right = -1;
    for (int y = 2; y < shot.height() - 2; ++y) {
      for (int x = 2; x < shot.width() - 2; ++x) {
        if (qGray(shot.pixel(x, y)) < 128) {
          top = std::min(top, y);
          bottom = std::max(bottom, y);
          left = std::min(left, x);
          right = std::max(right, x);
        }
      }
    }
    ASSERT_GE(bottom, top) << "the dots are drawn";
    const int inkHeight = bottom - top + 1;
    EXPECT_LE(inkHeight, edit->fontMetrics().xHeight());
    EXPECT_GE(right - left + 1, 6 * 2) << "six dots";
  }
}

// The pages' small texts are smoothed: a row label shows shades between its ink and the page.
TEST_F(OptionPagesTest, SmallTextIsSmoothed) {
  auto page = MakePage<TProvisionOptionsFr>();
  QLabel* label = nullptr;
  for (QLabel* candidate : page->findChildren<QLabel*>()) {
    if (!candidate->text().isEmpty() && candidate->isVisible()) {
      label = candidate;
      break;
    }
  }
  ASSERT_NE(label, nullptr);
  ASSERT_LE(label->font().pixelSize(), 13) << "a small text";
  const QImage shot = label->grab().toImage().convertToFormat(QImage::Format_RGB32);
  int ink = 0, shades = 0;
  for (int y = 0; y < shot.height(); ++y) {
    for (int x = 0; x < shot.width(); ++x) {
      const int gray = qGray(shot.pixel(x, y));
      ink += gray < 80;
      shades += gray >= 80 && gray < 190;
    }
  }
  EXPECT_GT(ink, 10) << label->text().toStdString();
  EXPECT_GT(shades, ink / 4) << label->text().toStdString();
}
} // namespace
} // namespace vkx::app::test
