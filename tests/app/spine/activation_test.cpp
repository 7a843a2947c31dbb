// Option activation against the recording stand-in core: which entries each option group
// calls with which values and in which order, the dial expression, the ring-tone file, the
// restrictions, and the import of an account file, which registers only after the user agrees.
#include "account_system.h"
#include "app_globals.h"
#include "audio_system.h"
#include "core_binding.h"
#include "forms/log_form.h"
#include "forms/main_window_view.h"
#include "language_system.h"
#include "log_service.h"
#include "main_form.h"
#include "spine_test_support.h"
#include "ui/modal.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStatusBar>
#include <QTemporaryDir>

namespace vkx::app {
namespace {

void WriteAll(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  // A failed ASSERT returns from this helper alone, and the calling test goes on. The file is
  // closed, and so flushed, when the QFile goes out of scope, which lets the program read it
  // straight after the call.
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

// A canonical WAV header with 100 samples of silence.
QByteArray Wav(std::uint32_t rate, std::uint16_t channels) {
  // The length 20 is given because the literal contains zero bytes, at which a plain C string
  // would end. The size after RIFF stays zero.
  QByteArray h("RIFF\0\0\0\0WAVEfmt \x10\0\0\0", 20);
  // WAV numbers are stored low byte first, so 16000 (0x3E80) becomes 80 3E. The 32-bit helper
  // below builds on this by sending its low half first.
  auto u16 = [&h](std::uint16_t v) { h.append(char(v & 0xff)).append(char(v >> 8)); };
  auto u32 = [&u16](std::uint32_t v) { u16(v & 0xffff), u16(v >> 16); };
  // The order is fixed by the format: sample format 1 (uncompressed), channels, rate, bytes per
  // second, bytes per frame, bits per sample. For 16000 Hz mono that gives 1, 1, 16000, 32000, 2,
  // 16.
  u16(1), u16(channels), u32(rate), u32(rate * 2 * channels), u16(2 * channels), u16(16);
  h.append("data", 4);
  // The size is in bytes: 200 bytes of 16-bit samples make 100 samples.
  u32(200);
  h.append(QByteArray(200, '\0'));
  return h;
}

// An account as it stands in the configuration, under an account element. The files for import use
// sip_account as their root instead. Its fields return in the record as "AddUser 0 alice pbx
// example.org".
const QByteArray kAccount = "<account><tech>0</tech><name>office</name><username>alice</username>"
                            "<host>pbx</host><use_outbound_proxy>1</use_outbound_proxy>"
                            "<context>example.org</context></account>";

class ActivationTest : public testing::Test {
protected:
  ActivationTest() {
    test::UseCore(FAKE_CORE_PATH);
    log.SetEchoToStderr(false);
  }
  // The order matters. The modal runner holds a pointer to this fixture, so it goes first. The
  // form is then finalised and destroyed while the core is still loaded, and the core is unloaded
  // last. The form is null when a test ended before creating one.
  ~ActivationTest() override {
    ui::SetModalRunner(nullptr);
    if (form) {
      form->FinalizeApplication();
      form.reset();
    }
    VoipLibrary::Instance().UnloadForTests();
  }

  // Starts the program with `sections` as its configuration; the calls made so far are taken.
  std::string Start(const QByteArray& sections, QStringList arguments = {}) {
    WriteAll(dir.filePath("Mervak.conf"), "<options>" + sections + "</options>");
    form = std::make_unique<TNimbaloMainF>();
    form->InstallCoreHandlers = nullptr;
    // The configuration folder goes in front of whatever arguments the test passes, so every start
    // reads the file just written and not the settings of the user running the tests.
    arguments.prepend(QStringLiteral("CONFIG_PATH=") + dir.path());
    EXPECT_TRUE(form->InitApplication(&log, arguments));
    log.SetMaxLevel(3);
    // Attached before ActivateApplication, so that what activation logs can be checked with
    // Logged.
    log.SetLogForm([this](const QString& line) { logged << line; });
    for (const char* name : {"SkinDialB", "SkinHoldB"}) {
      auto* button = new QPushButton(form->Client());
      button->setObjectName(QLatin1String(name));
    }
    EXPECT_TRUE(form->ActivateApplication());
    return test::TakeFakeCalls();
  }
  bool Logged(const QString& text) const {
    return std::any_of(logged.begin(), logged.end(),
                       [&text](const QString& line) { return line.contains(text); });
  }
  // Answers every dialog with the next answer (No when none is left) and keeps its text.
  void Answer(std::vector<int> answers) {
    // The runner owns its copy of the answers and uses it up across dialogs: after {mrYes, mrYes}
    // a third dialog gets mrNo. Calling Answer again replaces the runner and drops unused answers,
    // but does not clear asked, so a test that counts questions per step clears it itself.
    ui::SetModalRunner([this, answers](QDialog& dialog) mutable {
      // The cast is unchecked, so every dialog that reaches this runner must be a QMessageBox.
      asked << static_cast<QMessageBox&>(dialog).text();
      const int answer = answers.empty() ? ui::mrNo : answers.front();
      if (!answers.empty()) {
        answers.erase(answers.begin());
      }
      return answer;
    });
  }

  // Members are destroyed in reverse order. The form comes last here so that it goes before the
  // log it was given and before the folder with its files is removed.
  QTemporaryDir dir;
  TLogSystem log;
  QStringList logged, asked;
  std::unique_ptr<TNimbaloMainF> form;
};

// Positions of `calls` in `record`, each after the one before; npos when one is missing.
std::size_t InOrder(const std::string& record, std::initializer_list<const char*> calls) {
  std::size_t at = 0;
  for (const char* call : calls) {
    // The added newline ties an entry to the end of its line, so "SetAgc 0" does not match "SetAgc
    // 01". Other calls may stand between the listed ones.
    at = record.find(std::string(call) + "\n", at);
    if (at == std::string::npos) {
      // Not fatal: the test continues, and the whole record is printed to show what came instead.
      ADD_FAILURE() << "missing or out of order: " << call << "\n" << record;
      return at;
    }
  }
  return at;
}

TEST_F(ActivationTest, EveryGroupReachesItsEntriesInOrder) {
  const std::string calls =
      Start("<general_additional><dial_regex>^9(.*)$</dial_regex></general_additional>"
            "<network><signal_dscp>40</signal_dscp><media_dscp>10</media_dscp></network>"
            "<fax><fax_enabled>0</fax_enabled></fax>"
            "<stun_options><enable_stun>1</enable_stun><stun_host>stun.example.org</stun_host>"
            "<stun_port>3479</stun_port></stun_options>"
            "<audio><input_device>Mic E</input_device><output_device>Headset C</output_device>"
            "<ringing_device>Speaker B</ringing_device><mic_boost>1</mic_boost>"
            "<use_agc>0</use_agc></audio><accounts>" +
            kAccount + "</accounts>");
  // Values missing from the configuration above are the program's defaults: the ports 5060 and
  // 4569, the refresh period 30, echo cancellation and noise suppression. Device names arrive as
  // numbers in the core's list: "Mic E" is 5, "Headset C" 3, "Speaker B" 2. The STUN server is set
  // up before the account is added, because the account is then tied to it.
  InOrder(calls,
          {"Init 5060 4569", "RegexAdd ^9(.*)$ 1", "CreateStunServer", "SetDefaultStunServer 3",
           "SetStunServerHost 3 stun.example.org", "SetStunServerPort 3 3479",
           "SetStunRefreshPeriod 3 30", "StartStunServer 3", "AddUser 0 alice pbx example.org",
           "SetAudioOption 1", "SetInputDevice 5", "SetOutputDevice 3", "SetRingingDevice 2",
           "SetMicBoost 1", "SetEchoCancellation 1", "SetAgc 0", "SetNoiseSuppression 1",
           "ClearDefaultCodecs", "SetSipFaxEnabled 0"});
  // Each DSCP value goes to the entry of its own kind.
  InOrder(calls, {"SetSipFaxEnabled 0", "SetSignalingDscp 40", "SetMediaDscp 10"});
  EXPECT_EQ(form->DialRegexId, 7);
  // No volume is configured, so 0.75 can come from the core alone.
  EXPECT_DOUBLE_EQ(form->Globals()->AudioSystem()->InputVolume(), 0.75) << "read back";
  TAccountSystem& accounts = *form->Globals()->AccountSystem();
  ASSERT_TRUE(accounts.SelectedAccount());
  EXPECT_EQ(accounts.SelectedAccount()->Name, QStringLiteral("office"));
  // The account shares the default STUN server, which is on: it registers once that server has
  // looked at the network, not during activation.
  const std::string registered =
      "RegisterUser " + std::to_string(accounts.SelectedAccount()->UserId);
  // The newline keeps an id such as 1 from matching a call for user 10.
  EXPECT_EQ(calls.find(registered + "\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("SetUserStunServer 3 " + std::to_string(accounts.SelectedAccount()->UserId) +
                       "\n"),
            std::string::npos)
      << calls;
}

TEST_F(ActivationTest, DisabledStunIsSetUpButNotStarted) {
  const std::string calls = Start("<network><signal_dscp>26</signal_dscp></network>");
  // No host is configured, so the entry is called with an empty one and the line ends right after
  // the space.
  EXPECT_NE(calls.find("SetStunServerHost 3 \n"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("StartStunServer"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("RegexAdd"), std::string::npos) << "no expression, nothing added";
  // Only the signalling value is configured. The media value falls back to its default, 46.
  InOrder(calls, {"SetSignalingDscp 26", "SetMediaDscp 46"});
}

TEST_F(ActivationTest, AnInvalidDialExpressionIsLoggedAndLeavesNoId) {
  Start("<general_additional><dial_regex>^9[0-</dial_regex></general_additional>");
  EXPECT_EQ(form->DialRegexId, VOIP_INVALID_ID);
  // Changing the option and activating its group again is how a new expression takes effect
  // without a restart.
  form->Globals()->DialRegex = QStringLiteral("^0(.*)$");
  form->ActivateAdditionalGeneralOptions();
  EXPECT_EQ(form->DialRegexId, 7);
  form->Globals()->DialRegex = QStringLiteral("[");
  form->ActivateAdditionalGeneralOptions();
  EXPECT_EQ(form->DialRegexId, VOIP_INVALID_ID);
  EXPECT_TRUE(Logged(QStringLiteral("Invalid regular expression : [")));
  const std::string calls = test::TakeFakeCalls();
  // The old expression is removed before the new one is tried. A bad one therefore leaves none in
  // the core, and DialRegexId must go back to VOIP_INVALID_ID, since 7 no longer names anything.
  InOrder(calls, {"RegexAdd ^0(.*)$ 1", "RegexRemove 7", "RegexAdd [ 1"});
}

TEST_F(ActivationTest, ARefusedRingToneFileIsShownAndTheGeneratedToneRings) {
  WriteAll(dir.filePath("ring16k.wav"), Wav(16000, 1));
  // Installed before Start, because the refusal is shown during activation.
  Answer({ui::mrOk});
  Start("<audio><ring_tone_file>" + dir.filePath("ring16k.wav").toUtf8() +
        "</ring_tone_file></audio>");
  ASSERT_EQ(asked.size(), 1);
  EXPECT_EQ(asked.front(), QStringLiteral("The WAV file must be at 8KHz sample rate."));
  const TSound* ring = form->Globals()->AudioSystem()->RingSound();
  ASSERT_TRUE(ring);
  // 1.2 s at 8000 samples per second is 9600 samples.
  EXPECT_EQ(ring->Samples().size(), 9600u) << "1.2 s of the generated tone";

  WriteAll(dir.filePath("ring8k.wav"), Wav(8000, 1));
  form->Globals()->AudioSystem()->RingToneFile = dir.filePath("ring8k.wav");
  form->ActivateAudioGeneralOptions();
  // 100 is the length of the file's data, so the file has replaced the generated 9600 samples.
  EXPECT_EQ(form->Globals()->AudioSystem()->RingSound()->Samples().size(), 100u);
  // Still the one dialog from the first file: the accepted one raised none.
  EXPECT_EQ(asked.size(), 1);
}

TEST_F(ActivationTest, RestrictionsDisableTheirControls) {
  Start("<restrictions>dial</restrictions>");
  EXPECT_FALSE(form->findChild<QWidget*>(QStringLiteral("SkinDialB"))->isEnabled());
  // The hold button is the control case: a restriction on dialling must leave it alone.
  EXPECT_TRUE(form->findChild<QWidget*>(QStringLiteral("SkinHoldB"))->isEnabled());
}

class AccountImportTest : public ActivationTest {
protected:
  // Writes an account file and returns its path. The name serves both as the file name and as the
  // account's name, by which the tests look it up afterwards.
  QString AccountFile(const char* name, const char* host) {
    const QString path = dir.filePath(QStringLiteral("%1.account").arg(QLatin1String(name)));
    WriteAll(path, QByteArray("<sip_account><tech>0</tech><name>") + name +
                       "</name><username>bob</username><host>" + host +
                       "</host><use_outbound_proxy>1</use_outbound_proxy>"
                       "<context>example.net</context></sip_account>");
    return path;
  }
  TAccountSystem& Accounts() { return *form->Globals()->AccountSystem(); }
};

TEST_F(AccountImportTest, ANewAccountIsRegisteredOnlyWhenTheUserAgrees) {
  Start("<accounts>" + kAccount + "</accounts>");
  const QString file = AccountFile("imported", "pbx2");

  Answer({ui::mrNo});
  form->ActivateAccountFile(file);
  ASSERT_EQ(asked.size(), 1);
  EXPECT_TRUE(asked.front().contains(QStringLiteral("'imported'")));
  EXPECT_TRUE(asked.front().contains(QStringLiteral("bob@example.net")))
      << asked.front().toStdString();
  EXPECT_FALSE(Accounts().FindByName(QStringLiteral("imported")));
  // Taking the record here also empties it, so the calls checked after the second import belong to
  // that import.
  EXPECT_EQ(test::TakeFakeCalls().find("AddUser"), std::string::npos);

  asked.clear();
  // The first Yes agrees to the import, the second to selecting the new account.
  Answer({ui::mrYes, ui::mrYes});
  form->ActivateAccountFile(file);
  ASSERT_EQ(asked.size(), 2) << "then: select it?";
  TAccount* imported = Accounts().FindByName(QStringLiteral("imported"));
  ASSERT_TRUE(imported);
  const std::string calls = test::TakeFakeCalls();
  // The user id exists once the import has added the account, so the expected line is built from
  // it. The temporary string lives until the end of this statement, long enough for InOrder to
  // read it.
  InOrder(calls, {"AddUser 0 bob pbx2 example.net",
                  ("RegisterUser " + std::to_string(imported->UserId)).c_str()});
  EXPECT_EQ(Accounts().SelectedAccount(), imported);
  EXPECT_EQ(imported->RegistrationState, rsRegistering);
}

TEST_F(AccountImportTest, AnAccountOfTheSameNameIsReplacedOnlyWhenTheUserAgrees) {
  Start("<accounts>" + kAccount + "</accounts>");
  // The pointer is kept across both imports. Reading the new host through it later requires that a
  // replacement updates the existing account object and does not delete it.
  TAccount* office = Accounts().FindByName(QStringLiteral("office"));
  ASSERT_TRUE(office);
  const int user = office->UserId;
  const QString file = AccountFile("office", "otherpbx");

  Answer({ui::mrNo});
  form->ActivateAccountFile(file);
  EXPECT_EQ(asked.size(), 1);
  EXPECT_EQ(office->Host, QStringLiteral("pbx"));
  EXPECT_EQ(office->UserId, user);
  EXPECT_EQ(test::TakeFakeCalls().find("AddUser"), std::string::npos);

  // One Yes is enough here, as any further question would get No.
  Answer({ui::mrYes});
  form->ActivateAccountFile(file);
  EXPECT_EQ(office->Host, QStringLiteral("otherpbx"));
  // The account was replaced, not added beside the old one.
  EXPECT_EQ(Accounts().Accounts().size(), 1u);
  EXPECT_NE(test::TakeFakeCalls().find("AddUser 0 bob otherpbx example.net"), std::string::npos);
}

TEST_F(AccountImportTest, FromTheCommandLineTheQuestionWaitsForTheEventLoop) {
  const QString file = AccountFile("cli", "pbx3");
  Answer({ui::mrYes});
  // The path is quoted inside the argument, so this also covers the removal of the quotes.
  Start({}, {QStringLiteral("ACCOUNT_FILE=\"") + file + QStringLiteral("\"")});
  EXPECT_TRUE(asked.isEmpty()) << "not asked during start-up";
  QElapsedTimer timer;
  timer.start();
  // Runs the event loop until the question has been asked, for at most 5 seconds. The handler that
  // asks also finishes the import before processEvents returns, so the account can be looked up
  // right after the loop.
  while (asked.isEmpty() && timer.elapsed() < 5000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  ASSERT_EQ(asked.size(), 1);
  EXPECT_TRUE(Accounts().FindByName(QStringLiteral("cli")));
}

TEST_F(AccountImportTest, NobodyToAskMeansNotImported) {
  Start({});
  // Answer is not called in this test, so no modal runner is installed and the question cannot be
  // put to anyone.
  form->ActivateAccountFile(AccountFile("unseen", "pbx4"));
  EXPECT_FALSE(Accounts().FindByName(QStringLiteral("unseen")));
  EXPECT_EQ(test::TakeFakeCalls().find("AddUser"), std::string::npos);
}

// A file that is no account file is not imported in silence: the user gets the file's name
// and the reason, and the log the same.
TEST_F(AccountImportTest, AFileThatCannotBeReadIsReportedWithItsReason) {
  Start({});
  const QString random = dir.filePath(QStringLiteral("random.Mervak"));
  // Starts like a PNG image. The length 18 is given because the data contains zero bytes.
  WriteAll(random, QByteArray("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\xff\xfe", 18));
  const QString noName = dir.filePath(QStringLiteral("noname.Mervak"));
  WriteAll(noName, "<sip_account><tech>0</tech><host>pbx</host></sip_account>");
  const QString otherKind = dir.filePath(QStringLiteral("kind.Mervak"));
  // The file is well formed and has a name, so the unknown tech value 7 is what gets it refused.
  WriteAll(otherKind, "<sip_account><tech>7</tech><name>x</name></sip_account>");
  const struct {
    QString file;
    const char* reason;
  } cases[] = {{random, ""},
               {noName, "has no name"},
               {otherKind, "no account of a known kind"},
               {dir.filePath(QStringLiteral("missing.Mervak")), "no such file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.toStdString());
    asked.clear();
    logged.clear();
    Answer({});
    form->ActivateAccountFile(c.file);
    ASSERT_EQ(asked.size(), 1);
    // The expected text is built from the program's own language entry with the file name put in
    // as parameter 1, so a change of wording does not break the test. The reason follows this text
    // in the dialog.
    QString told = form->Globals()->LanguageSystem()->GetText("error_account_open_file");
    ReplaceTextParam(1, c.file, told);
    EXPECT_TRUE(asked.front().startsWith(told)) << asked.front().toStdString();
    EXPECT_TRUE(asked.front().contains(QLatin1String(c.reason))) << asked.front().toStdString();
    EXPECT_TRUE(Logged(QStringLiteral("Account file ") + c.file + QStringLiteral(" not imported")));
    EXPECT_EQ(Accounts().Accounts().size(), 0u);
  }
}

// Account files of hostile size: one with a name of 10 MB is refused unread, with its reason;
// one whose name and server run to 200,000 characters each (within the file's bound) is asked
// about with their beginnings only. Every question stays short (a dialog of millions of
// characters took seconds and hundreds of megabytes to lay out).
TEST_F(AccountImportTest, AHugeNameIsRefusedOrShownCutInTheQuestion) {
  Start({});
  const QByteArray huge(10 * 1024 * 1024, 'N');
  const QByteArray longer(200000, 'L');
  const QString hugeFile = dir.filePath(QStringLiteral("huge.Mervak"));
  WriteAll(hugeFile,
           "<sip_account><tech>0</tech><name>" + huge + "</name><host>pbx</host></sip_account>");
  const QString longFile = dir.filePath(QStringLiteral("long.Mervak"));
  // The long value is used three times, about 600,000 characters in all, which is still within the
  // size accepted for reading.
  WriteAll(longFile, "<sip_account><tech>0</tech><name>" + longer +
                         "</name><username>bob</username><host>" + longer + "</host><context>" +
                         longer + "</context></sip_account>");
  const struct {
    QString file;
    QString shown; // in the question
  } cases[] = {{hugeFile, QStringLiteral("larger than an account file can be")},
               {longFile, QString(100, QLatin1Char('L')) + QChar(0x2026)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.toStdString());
    asked.clear();
    // A single answer serves both cases: the first file raises a notice, the second the import
    // question, and No keeps the account list empty.
    Answer({ui::mrNo});
    form->ActivateAccountFile(c.file);
    ASSERT_EQ(asked.size(), 1);
    EXPECT_LT(asked.front().size(), 2000);
    EXPECT_TRUE(asked.front().contains(c.shown)) << asked.front().left(300).toStdString();
    EXPECT_EQ(Accounts().Accounts().size(), 0u);
  }
}

// A file handed over while a dialog is open (here the options) waits until it has closed: the
// import asks its questions and changes the accounts only then.
TEST_F(AccountImportTest, AFileHandedOverWhileADialogIsOpenWaitsForItToClose) {
  Start({});
  const QString file = AccountFile("later", "pbx5");
  Answer({ui::mrYes});
  // Starts as true so that the check below fails if the runner is never called.
  bool askedInside = true;
  // Plays the part of the open options window: for as long as this function runs, the form treats
  // the dialog as open.
  ui::SetFormModalRunner([&](QWidget&) {
    form->HandOverArgument(QStringLiteral("ACCOUNT_FILE=") + file);
    QElapsedTimer timer;
    timer.start();
    // Runs the full 1.5 seconds on purpose. An import that did not wait would show itself in this
    // time, whereas stopping early could miss it.
    while (timer.elapsed() < 1500) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    askedInside = !asked.isEmpty() || Accounts().FindByName(QStringLiteral("later"));
    return int(ui::mrCancel);
  });
  EXPECT_TRUE(form->ShowOptionsDialog());
  // The runner refers to local variables of this test, and the fixture's destructor resets the
  // other runner, not this one, so it has to be removed here.
  ui::SetFormModalRunner(nullptr);
  EXPECT_FALSE(askedInside) << "imported inside the dialog";
  QElapsedTimer timer;
  timer.start();
  while (asked.isEmpty() && timer.elapsed() < 5000) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
  }
  ASSERT_EQ(asked.size(), 1) << "asked once the dialog closed";
  EXPECT_TRUE(Accounts().FindByName(QStringLiteral("later")));
}

// The notice that the password key file is not used is found before the log window exists;
// it reaches the log window (and a skin's status bar) once they do, once.
TEST_F(ActivationTest, APasswordKeyNoticeReachesTheLogWindowAndTheStatusBar) {
  // Start is not used, since the environment must change just before InitApplication and be
  // restored just after. A null result means the variable was unset, which differs from empty, and
  // it is then unset again below.
  const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
  const QString config = dir.filePath(QStringLiteral("xdg"));
  ASSERT_TRUE(QDir().mkpath(config + QStringLiteral("/Mervak")));
  WriteAll(config + QStringLiteral("/Mervak/password.key"), "short");
  qputenv("XDG_CONFIG_HOME", config.toLocal8Bit());
  WriteAll(dir.filePath("Mervak.conf"), "<options></options>");
  form = std::make_unique<TNimbaloMainF>();
  form->InstallCoreHandlers = nullptr;
  // The result is kept and asserted after the environment is restored. A failing ASSERT returns at
  // once and would leave later tests with this temporary folder as their configuration home.
  const bool started = form->InitApplication(&log, {QStringLiteral("CONFIG_PATH=") + dir.path()});
  if (saved.isNull()) {
    qunsetenv("XDG_CONFIG_HOME");
  } else {
    qputenv("XDG_CONFIG_HOME", saved);
  }
  ASSERT_TRUE(started);
  const QString notice = form->Globals()->PasswordKeyProblem;
  ASSERT_TRUE(notice.contains(QStringLiteral("shorter than 32 characters")));
  form->View()->LogForm->Build(); // the memo is made when the window first shows
  const QString window = form->View()->LogForm->LogM->toPlainText();
  EXPECT_EQ(window.count(notice), 1) << window.toStdString();
  // The built-in skin has no status bar; a skin with one shows the notice there too.
  if (auto* bar = dynamic_cast<QStatusBar*>(form->View()->Control("SkinMainSB"))) {
    EXPECT_EQ(bar->toolTip(), notice);
  }
}

TEST_F(ActivationTest, AddressBookIsLoadedFromTheDataFolder) {
  // Written before Start, into the folder that CONFIG_PATH names, because the book is loaded
  // during start-up.
  WriteAll(dir.filePath("addressbook.conf"),
           "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<address_book><address><name>Smith</name>"
           "<first_name>Anna</first_name><phone>201</phone><quick_dial>1</quick_dial>"
           "<account>office</account></address></address_book>\n");
  Start("");
  auto& list = form->Globals()->Addresses();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]->Name, QStringLiteral("Smith"));
  EXPECT_TRUE(list[0]->QuickDial);
  EXPECT_TRUE(Logged(QStringLiteral("Address book : loading")));
}

TEST_F(ActivationTest, BrokenAddressBookIsKeptAsideAndTheUserTold) {
  // The first address is complete and the file breaks off inside the second. The list must still
  // end up empty: a damaged book is not loaded in part.
  const QByteArray broken = "<address_book><address><name>Smith</name></address><address><na";
  WriteAll(dir.filePath("addressbook.conf"), broken);
  Answer({});
  Start("");
  EXPECT_TRUE(form->Globals()->Addresses().empty());
  // The end of the copy's name is left open by the wildcard, and the checks below use the name
  // actually found.
  const QStringList kept =
      QDir(dir.path()).entryList({QStringLiteral("addressbook.conf.broken-*")}, QDir::Files);
  ASSERT_EQ(kept.size(), 1);
  QFile copy(dir.filePath(kept[0]));
  ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
  EXPECT_EQ(copy.readAll(), broken);
  QFile original(dir.filePath("addressbook.conf"));
  ASSERT_TRUE(original.open(QIODevice::ReadOnly));
  // The damaged file is copied, not moved, so the original must still be there byte for byte.
  EXPECT_EQ(original.readAll(), broken);
  // Told in the language of the program, with the copy's name.
  EXPECT_TRUE(Logged(form->Globals()->LanguageSystem()->GetText("error_loading_addressbook")));
  EXPECT_TRUE(Logged(kept[0]));
}

} // namespace
} // namespace vkx::app
