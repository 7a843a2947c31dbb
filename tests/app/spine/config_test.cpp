/*
 * Checks reading, writing and recovery of the XML configuration against real files in a temporary
 * folder. A test usually writes a file, loads it through TNimbaloOptions into the global
 * variables, changes some of them, saves, and examines the resulting bytes or loads them into a
 * second set of globals. SetDefaults has to run before a load, because elements that are missing
 * or invalid leave the defaults standing. Passwords pass through scrambling with the key held in
 * the globals, so the key in force at load and save decides what can be read. Messages for the
 * user are collected instead of shown.
 */
#include "account_section.h"
#include "account_system.h"
#include "app_globals.h"
#include "config_file.h"
#include "language_system.h"
#include "log_service.h"
#include "spine_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <linux/capability.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <csignal>

namespace vkx::app {
namespace {

// Gives empty bytes when the file cannot be opened, so a missing file and an empty one look the
// same to the caller.
QByteArray ReadAll(const QString& path) {
  QFile file(path);
  return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Opening for writing alone truncates, so this also replaces earlier content. A failed assertion
// returns from this helper only; the calling test goes on.
void WriteAll(const QString& path, const QByteArray& bytes) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write(bytes);
}

// Each test gets its own folder, globals and options. The options keep working on the globals they
// were built with, so the globals are declared first and destroyed later.
class ConfigTest : public testing::Test {
protected:
  static void SetUpTestSuite() { test::UseCore(REAL_CORE_PATH); }
  ConfigTest() {
    log.SetEchoToStderr(false);
    // Caption and text are joined with a bar, which is why a test looks for a message beginning
    // "Error|Error loading".
    globals.ShowMessage = [this](const QString& caption, const QString& text) {
      messages << caption + QStringLiteral("|") + text;
    };
    // Message texts are compared literally, so the language must not depend on the machine running
    // the test.
    globals.LanguageSystem()->SetLanguageByName(QStringLiteral("English"));
    options.SetDefaults();
  }
  QString Path(const char* name) const { return dir.filePath(QLatin1String(name)); }

  QTemporaryDir dir;
  TLogSystem log;
  TGlobalPhoneVariables globals{&log};
  TNimbaloOptions options{globals};
  QStringList messages;
};

// Loading and saving must preserve what the program does not know: the comment, the foreign
// elements at both levels and the restrictions. The second save must be byte-identical, or the
// file would change a little with each run.
TEST_F(ConfigTest, SavingTwiceGivesTheSameBytesAndKeepsUnknownElements) {
  const QString path = Path("Mervak.conf");
  WriteAll(path, "<?xml version=\"1.0\"?>\n<options>\n  <!-- hand edited -->\n"
                 "  <vendor_extension><x>1</x></vendor_extension>\n"
                 "  <general><record_calls>1</record_calls><my_own>keep "
                 "me</my_own><language>English</language>"
                 "<open_url> spaced </open_url></general>\n"
                 "  <restrictions>hold, dnd</restrictions>\n</options>\n");
  ASSERT_TRUE(options.LoadFromFile(path));
  EXPECT_TRUE(messages.isEmpty());
  EXPECT_TRUE(globals.RecordCalls);
  // Text settings keep their surrounding spaces, unlike the switches, which are trimmed before
  // they are compared.
  EXPECT_EQ(globals.OpenUrl, QStringLiteral(" spaced "));
  ASSERT_TRUE(options.SaveToFile(path));
  const QByteArray first = ReadAll(path);
  ASSERT_TRUE(options.SaveToFile(path));
  EXPECT_EQ(ReadAll(path), first);
  // The input declares no encoding, so finding UTF-8 here shows that the save completes the
  // declaration.
  for (const char* kept :
       {"<vendor_extension>", "<my_own>keep me</my_own>", "<restrictions>hold, dnd</restrictions>",
        "hand edited", "<open_url> spaced </open_url>", "encoding=\"UTF-8\""}) {
    EXPECT_TRUE(first.contains(kept)) << kept << "\n" << first.toStdString();
  }
  // A fresh program reading the file gets the same values back.
  TGlobalPhoneVariables other(&log);
  TNimbaloOptions reread(other);
  reread.SetDefaults();
  ASSERT_TRUE(reread.LoadFromFile(path));
  EXPECT_TRUE(other.RecordCalls);
  EXPECT_TRUE(other.Restrictions.test(25));
  EXPECT_EQ(other.LanguageSystem()->CurrentCaption(), QStringLiteral("English"));
}

// The configuration holds the account passwords: the user's alone, also where an older file
// was readable by others.
TEST_F(ConfigTest, TheFileIsPrivateAlsoWhenItReplacesAnOpenOne) {
  const QString path = Path("Mervak.conf");
  const QFile::Permissions privateMode = QFile::ReadOwner | QFile::WriteOwner;
  ASSERT_TRUE(options.SaveToFile(path));
  // Qt reports the current user's rights beside the owner's; masking them leaves the owner, group
  // and other bits that form the file mode.
  EXPECT_EQ(QFile::permissions(path) & ~(QFile::ReadUser | QFile::WriteUser), privateMode);
  // Widening the mode first proves that a save sets it afresh and does not copy it from the file
  // being replaced.
  ASSERT_TRUE(QFile::setPermissions(path, privateMode | QFile::ReadGroup | QFile::ReadOther));
  ASSERT_TRUE(options.SaveToFile(path));
  EXPECT_EQ(QFile::permissions(path) & ~(QFile::ReadUser | QFile::WriteUser), privateMode);
}

// Loading a missing file returns false and leaves the defaults, which the following save must
// write out in full. This pins the default values that a new user starts with.
TEST_F(ConfigTest, DefaultsOfANewFile) {
  const QString path = Path("new.conf");
  EXPECT_FALSE(options.LoadFromFile(path)) << "a missing file is not an error";
  ASSERT_TRUE(options.SaveToFile(path));
  const QByteArray text = ReadAll(path);
  for (const char* element :
       {"<number_of_lines>3</number_of_lines>", "<strip_dial_chars>-()[]{}</strip_dial_chars>",
        "<last_run_version>2.39</last_run_version>", "<check_for_updates>0</check_for_updates>",
        "<on_transfer_request_style>2</on_transfer_request_style>",
        "<forward_seconds>30</forward_seconds>", "<park_extension>700</park_extension>",
        "<voicemail_prefix>mail</voicemail_prefix>", "<signal_dscp>46</signal_dscp>",
        "<fax_enabled>1</fax_enabled>", "<remember_username_password>0",
        "<language>English</language>"}) {
    EXPECT_TRUE(text.contains(element)) << element;
  }
  // A restriction list is kept when a file already has one, but a save does not create it.
  EXPECT_FALSE(text.contains("<restrictions")) << "never written";
}

// Pairs the XML placed inside the general section with a check of the globals after loading it.
struct RuleCase {
  const char* general;
  std::function<void(const TGlobalPhoneVariables&)> check;
};

TEST_F(ConfigTest, ReadingRules) {
  // Numbers outside their range or not numeric fall back to the default: 8 lines become 3 and a
  // forward time of "soon" becomes 30. A switch is on only for "1" after trimming, so "yes" and
  // "true" read as off. Some switches depend on another: auto answer is dropped unless settings
  // are kept after a restart. For the strip characters a missing element keeps the default, while
  // an empty one clears it and a single space is a value.
  const std::vector<RuleCase> cases = {
      {"<record_method>5</record_method>", [](auto& g) { EXPECT_EQ(g.RecordMethod, 0); }},
      {"<record_method>2</record_method>", [](auto& g) { EXPECT_EQ(g.RecordMethod, 2); }},
      {"<on_transfer_request_style>9</on_transfer_request_style>",
       [](auto& g) { EXPECT_EQ(g.OnTransferRequestStyle, 2); }},
      {"<open_url_on_style>7</open_url_on_style>", [](auto& g) { EXPECT_EQ(g.OpenUrlOnStyle, 0); }},
      {"<login_account_style>2</login_account_style>",
       [](auto& g) { EXPECT_EQ(g.LoginAccountStyle, 0); }},
      {"<number_of_lines>8</number_of_lines>", [](auto& g) { EXPECT_EQ(g.NumberOfLines, 3); }},
      {"<number_of_lines>2</number_of_lines>", [](auto& g) { EXPECT_EQ(g.NumberOfLines, 2); }},
      {"<forward_seconds>soon</forward_seconds>", [](auto& g) { EXPECT_EQ(g.ForwardSeconds, 30); }},
      {"<record_calls> 1 </record_calls>", [](auto& g) { EXPECT_TRUE(g.RecordCalls); }},
      {"<record_calls>yes</record_calls>", [](auto& g) { EXPECT_FALSE(g.RecordCalls); }},
      {"<record_calls>true</record_calls>", [](auto& g) { EXPECT_FALSE(g.RecordCalls); }},
      {"<keep_settings_after_restart>0</keep_settings_after_restart><auto_answer>1</auto_answer>",
       [](auto& g) { EXPECT_FALSE(g.AutoAnswer); }},
      {"<keep_settings_after_restart>1</keep_settings_after_restart><auto_answer>1</auto_answer>",
       [](auto& g) { EXPECT_TRUE(g.AutoAnswer); }},
      {"<catch_protocol_requests>0</catch_protocol_requests>"
       "<integrate_into_outlook>1</integrate_into_outlook>",
       [](auto& g) { EXPECT_FALSE(g.IntegrateIntoOutlook); }},
      {"", [](auto& g) { EXPECT_EQ(g.StripDialChars, QStringLiteral("-()[]{}")); }},
      {"<strip_dial_chars></strip_dial_chars>",
       [](auto& g) { EXPECT_EQ(g.StripDialChars, QString()); }},
      {"<strip_dial_chars> </strip_dial_chars>",
       [](auto& g) { EXPECT_EQ(g.StripDialChars, QStringLiteral(" ")); }},
  };
  for (const RuleCase& rule : cases) {
    SCOPED_TRACE(rule.general);
    // Fresh globals for each case keep a value read earlier from passing for the result of this
    // one.
    TGlobalPhoneVariables g(&log);
    TNimbaloOptions o(g);
    o.SetDefaults();
    const QString path = Path("rules.conf");
    WriteAll(path, QByteArray("<options><general>") + rule.general +
                       "</general><restrictions> hold ,dnd, nothing</restrictions></options>");
    ASSERT_TRUE(o.LoadFromFile(path));
    rule.check(g);
    // The two known names set bits 25 and 42 despite the uneven spacing, and the unknown "nothing"
    // sets none, hence exactly two.
    EXPECT_EQ(g.Restrictions.count(), 2u);
    EXPECT_TRUE(g.Restrictions.test(25) && g.Restrictions.test(42));
  }
}

// A password stored as plain text is accepted on load and scrambled by the next save, so
// hand-written files keep working.
TEST_F(ConfigTest, PasswordsAreScrambledAndPlainTextStillLoads) {
  const QString path = Path("Mervak.conf");
  WriteAll(path, "<options><general_additional><options_password>plain secret</options_password>"
                 "</general_additional><provision><remember_username_password>1"
                 "</remember_username_password><username>me</username>"
                 "<password>pläin</password></provision></options>");
  ASSERT_TRUE(options.LoadFromFile(path));
  EXPECT_EQ(globals.OptionsPassword, QStringLiteral("plain secret"));
  EXPECT_EQ(globals.ProvisionPassword, QString::fromUtf8("pläin"));
  // Long enough for its stored form to span two base64 lines, and with umlauts, so both line
  // breaks and UTF-8 go through the round trip.
  globals.OptionsPassword =
      QString::fromUtf8("grüße, ein längeres Passwort mit mehr als 64 Zeichen!!");
  ASSERT_TRUE(options.SaveToFile(path));
  const QByteArray text = ReadAll(path);
  EXPECT_FALSE(text.contains("plain secret"));
  EXPECT_FALSE(text.contains("pläin"));
  EXPECT_FALSE(text.contains("Passwort"));

  TGlobalPhoneVariables other(&log);
  TNimbaloOptions reread(other);
  reread.SetDefaults();
  ASSERT_TRUE(reread.LoadFromFile(path));
  // The second program has the same default key, which is what lets it recover the text.
  EXPECT_EQ(other.OptionsPassword, globals.OptionsPassword);
  EXPECT_EQ(other.ProvisionPassword, QString::fromUtf8("pläin"));
  EXPECT_EQ(other.ProvisionUsername, QStringLiteral("me"));
  // Saving what was read gives the same stored texts, line feeds included.
  ASSERT_TRUE(reread.SaveToFile(path));
  EXPECT_EQ(ReadAll(path), text);
}

// Known answers of the shipped key (AES-256-CBC, zero IV, zero padding, 64-character base64 lines;
// made with the openssl command, not with our code): a changed key byte or cipher variant would
// leave every stored file unreadable. Each loads as its text and saves back to the same bytes.
TEST_F(ConfigTest, PasswordsOfTheShippedKeyHaveKnownStoredForms) {
  const QByteArray account = "sGsJV87gHv5QaZXM4LWRFg==\n";
  const QByteArray options1 = "pXyHZrUUiZwZvDafC/TQgY5W/pjlv6bzTVKP6ujLEaE=\n";
  // The text expected for this one takes 57 bytes in UTF-8. Zero padding makes it 64 bytes, base64
  // turns that into 88 characters, and these are split into lines of 64 and 24, each ending in a
  // line feed.
  const QByteArray provision = "DNiQA/F0qyv4T7zYJblImjp3UKT2HpcbfuA2pUR1doKT1W4T3H2DNxCl5rAaABph\n"
                               "i7C/W+r4rs9N67x/xLb0zA==\n";
  const QString path = Path("Mervak.conf");
  WriteAll(path, "<options><general_additional><options_password>" + options1 +
                     "</options_password></general_additional><provision>"
                     "<remember_username_password>1</remember_username_password>"
                     "<username>me</username><password>" +
                     provision +
                     "</password></provision><accounts><account><tech>0</tech><name>work</name>"
                     "<password>" +
                     account + "</password></account></accounts></options>");
  ASSERT_TRUE(options.LoadFromFile(path));
  const auto& accounts = globals.AccountSystem()->Accounts();
  // Must stop the test on failure, since the next line takes the first account.
  ASSERT_EQ(accounts.size(), 1u);
  EXPECT_EQ(accounts[0]->Password, QStringLiteral("Sommer2024!"));
  EXPECT_EQ(globals.OptionsPassword, QString::fromUtf8("Überall 7 Brücken & <Tore>"));
  EXPECT_EQ(globals.ProvisionPassword,
            QString::fromUtf8("grüße, ein längeres Passwort mit mehr als 64 Zeichen!!"));

  ASSERT_TRUE(options.SaveToFile(path));
  const QByteArray saved = ReadAll(path);
  // The compared elements include the line feed before the closing tag; a save that trimmed it
  // would no longer give the same bytes.
  for (const QByteArray& element : {"<password>" + account + "</password>",
                                    "<options_password>" + options1 + "</options_password>",
                                    "<password>" + provision + "</password>"}) {
    EXPECT_TRUE(saved.contains(element)) << element.toStdString() << "\n" << saved.toStdString();
  }
}

// An account file as a provider ships it, its password scrambled with the shipped key: it reads
// as these settings, and the account saved into the configuration keeps the same stored password.
TEST_F(ConfigTest, AnAccountFileOfTheShippedKeyReadsAsItsKnownAccount) {
  const QString path = Path("office.Mervak");
  WriteAll(path, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                 "<account>\n"
                 "  <tech>0</tech>\n"
                 "  <use_outbound_proxy>1</use_outbound_proxy>\n"
                 "  <name>B\xc3\xbcro</name>\n"
                 "  <host>proxy.example.net</host>\n"
                 "  <username>4711</username>\n"
                 "  <authentication_username>auth4711</authentication_username>\n"
                 "  <password>sGsJV87gHv5QaZXM4LWRFg==\n</password>\n"
                 "  <context>example.net</context>\n"
                 "  <callerid>Anna M\xc3\xbcller</callerid>\n"
                 "  <use_stun>2</use_stun>\n"
                 "  <stun_host>stun.example.net</stun_host>\n"
                 "  <stun_port>3479</stun_port>\n"
                 "  <transport_type>2</transport_type>\n"
                 "  <dtmf_style>1</dtmf_style>\n"
                 "  <reregistration_time>600</reregistration_time>\n"
                 "</account>\n");
  std::unique_ptr<TAccount> account = ReadAccountFile(path, options, nullptr);
  ASSERT_NE(account, nullptr);
  EXPECT_EQ(account->Tech, kTechSip);
  EXPECT_TRUE(account->UseOutboundProxy);
  EXPECT_EQ(account->Name, QString::fromUtf8("B\xc3\xbcro"));
  EXPECT_EQ(account->Host, QStringLiteral("proxy.example.net"));
  EXPECT_EQ(account->UserName, QStringLiteral("4711"));
  EXPECT_EQ(account->AuthUserName, QStringLiteral("auth4711"));
  EXPECT_EQ(account->Password, QStringLiteral("Sommer2024!"));
  // This field is filled only for a password that could not be decrypted, so empty confirms that
  // the key matched.
  EXPECT_TRUE(account->UnreadablePassword.isEmpty());
  EXPECT_EQ(account->Context, QStringLiteral("example.net"));
  EXPECT_EQ(account->CallerId, QString::fromUtf8("Anna M\xc3\xbcller"));
  EXPECT_EQ(account->UseStun, 2);
  EXPECT_EQ(account->StunHost, QStringLiteral("stun.example.net"));
  EXPECT_EQ(account->StunPort, 3479);
  EXPECT_EQ(account->Transport, 2);
  EXPECT_EQ(account->DtmfStyle, 1);
  EXPECT_EQ(account->Expiry, 600);
  // The file names only the registration time, and the subscription time is expected to follow it:
  // 600 for both.
  EXPECT_EQ(account->SubscribeTime, 600);
  // The file has no element for this one; it comes from the account's defaults.
  EXPECT_TRUE(account->RegisterOnStartup);

  // Ownership passes to the account system and leaves the local pointer null, so the checks on the
  // account have to come before this.
  globals.AccountSystem()->AddAccount(std::move(account));
  ASSERT_TRUE(options.SaveToFile(Path("Mervak.conf")));
  const QByteArray saved = ReadAll(Path("Mervak.conf"));
  for (const char* element :
       {"<password>sGsJV87gHv5QaZXM4LWRFg==\n</password>", "<username>4711</username>",
        "<name>B\xc3\xbcro</name>", "<transport_type>2</transport_type>"}) {
    EXPECT_TRUE(saved.contains(element)) << element << "\n" << saved.toStdString();
  }
}

// The remembered provisioning login (what the login dialog stores) is scrambled with the
// configured key, not the built-in one: only that key reads it back.
TEST_F(ConfigTest, RememberedLoginPasswordUsesTheConfiguredKey) {
  const QString path = Path("Mervak.conf");
  // The cipher needs 256 bits of key, which is 32 bytes.
  globals.PasswordKey = QByteArray(32, 'k');
  // Remembering is off by default, so the test turns it on before saving the login.
  globals.RememberUsernamePassword = true;
  globals.ProvisionUsername = QStringLiteral("anna");
  globals.ProvisionPassword = QStringLiteral("pw 1");
  ASSERT_TRUE(options.SaveToFile(path));
  EXPECT_FALSE(ReadAll(path).contains("pw 1"));
  struct Reader {
    QByteArray key;
    bool readsIt;
  };
  // One reader has the key used for saving and the other the built-in key; just the first may get
  // the password back.
  for (const Reader& r : {Reader{QByteArray(32, 'k'), true}, Reader{kDefaultPasswordKey, false}}) {
    TGlobalPhoneVariables other(&log);
    other.PasswordKey = r.key;
    TNimbaloOptions reread(other);
    reread.SetDefaults();
    ASSERT_TRUE(reread.LoadFromFile(path));
    EXPECT_EQ(other.ProvisionUsername, QStringLiteral("anna"));
    // Comparing with the expected outcome fails both when the right key cannot read the password
    // and when the wrong one can. The user name is stored unscrambled, so both readers get it.
    EXPECT_EQ(other.ProvisionPassword == QStringLiteral("pw 1"), r.readsIt) << r.key.constData();
  }
}

// The key is looked up when a password is scrambled or unscrambled, so changing it in the globals
// takes effect at once on the same options object.
TEST_F(ConfigTest, TheScramblingKeyIsASettingWithACompatibleDefault) {
  EXPECT_EQ(globals.PasswordKey, QByteArray(kDefaultPasswordKey));
  QString byDefault, byOther;
  ASSERT_TRUE(
      options.ScramblePassword("secret", TNimbaloOptions::PasswordKind::Account, byDefault));
  EXPECT_TRUE(byDefault.endsWith(QLatin1Char('\n')));
  globals.PasswordKey = QByteArray(32, 'k');
  ASSERT_TRUE(options.ScramblePassword("secret", TNimbaloOptions::PasswordKind::Account, byOther));
  // The same text under two keys must give two stored forms, otherwise the setting would have no
  // effect.
  EXPECT_NE(byDefault, byOther);
  EXPECT_EQ(options.UnscramblePassword(byOther, TNimbaloOptions::PasswordKind::Account, {}),
            QByteArray("secret"));
  globals.PasswordKey = kDefaultPasswordKey;
  EXPECT_EQ(options.UnscramblePassword(byDefault, TNimbaloOptions::PasswordKind::Account, {}),
            QByteArray("secret"));

  // The user's key file replaces the default.
  const QString folder = QString::fromLocal8Bit(qgetenv("XDG_CONFIG_HOME")) + "/Mervak";
  // The folder may not exist yet in the test's configuration home, and writing the key file would
  // then fail.
  QDir().mkpath(folder);
  // An editor usually ends a file with a line feed; the key read back must be the 32 characters
  // without it.
  WriteAll(folder + "/password.key", QByteArray(32, 'z') + "\n");
  EXPECT_EQ(LoadPasswordKey(kDefaultPasswordKey), QByteArray(32, 'z'));
  // Five characters are fewer than the required 32, so the default passed in is returned and the
  // reason is reported.
  WriteAll(folder + "/password.key", "short");
  QString problem;
  EXPECT_EQ(LoadPasswordKey(kDefaultPasswordKey, &problem), QByteArray(kDefaultPasswordKey));
  EXPECT_TRUE(problem.contains(QStringLiteral("shorter than 32 characters"))) << "the user is told";
  // A key file left behind would be picked up by later reads of the key in the same configuration
  // home.
  QFile::remove(folder + "/password.key");
}

// An account password written under another key does not decrypt to text with this one: it
// is kept exactly as stored (the right key can still recover it), the user is told to enter
// it again, and a password entered later replaces it.
TEST_F(ConfigTest, APasswordOfAnotherKeyIsKeptAndAskedAgain) {
  // The key is switched only while the foreign password is made; loading then happens under the
  // default key, which cannot read it.
  globals.PasswordKey = QByteArray(32, 'k');
  QString foreign;
  ASSERT_TRUE(options.ScramblePassword("secret", TNimbaloOptions::PasswordKind::Account, foreign));
  globals.PasswordKey = kDefaultPasswordKey;
  const QString path = Path("Mervak.conf");
  QByteArray file = "<options><accounts><account><name>work</name><password>";
  file += foreign.toLatin1();
  // The second account has a password that was never scrambled. It must load as it stands and not
  // be mistaken for one written under another key.
  file += "</password></account><account><name>plain</name><password>pl41n</password>"
          "</account></accounts></options>";
  WriteAll(path, file);
  ASSERT_TRUE(options.LoadFromFile(path));
  auto& accounts = globals.AccountSystem()->Accounts();
  ASSERT_EQ(accounts.size(), 2u);
  // The unreadable password is not offered as garbage: it stays empty, and the stored form goes
  // into its own field for the next save.
  EXPECT_TRUE(accounts[0]->Password.isEmpty());
  EXPECT_EQ(accounts[0]->UnreadablePassword, foreign);
  EXPECT_EQ(accounts[1]->Password, QStringLiteral("pl41n")) << "plain text still loads";
  ASSERT_TRUE(options.SaveToFile(path));
  EXPECT_TRUE(ReadAll(path).contains(foreign.toLatin1())) << "stored form untouched";
  // With the old key back, the password is there again.
  globals.PasswordKey = QByteArray(32, 'k');
  EXPECT_EQ(options.UnscramblePassword(foreign, TNimbaloOptions::PasswordKind::Account, {}),
            QByteArray("secret"));
  globals.PasswordKey = kDefaultPasswordKey;
  // A password entered again replaces it.
  accounts[0]->Password = QStringLiteral("new one");
  // A non-empty password takes precedence over the kept stored form, so the foreign text
  // disappears from the file.
  ASSERT_TRUE(options.SaveToFile(path));
  EXPECT_FALSE(ReadAll(path).contains(foreign.toLatin1()));
}

TEST_F(ConfigTest, ABrokenFileIsKeptAndTheUserIsTold) {
  const QString path = Path("Mervak.conf");
  // The last tag opens a second general element where the first should close, which makes the XML
  // malformed.
  const QByteArray broken = "<options><general><record_calls>1</record_calls><general>";
  WriteAll(path, broken);
  // The result is true here and false for a missing file, so the return value alone does not tell
  // whether the user's settings were read.
  ASSERT_TRUE(options.LoadFromFile(path)) << "a file that does not parse still loads";
  ASSERT_EQ(messages.size(), 1);
  EXPECT_TRUE(messages[0].startsWith(
      QStringLiteral("Error|Error loading config file. Loading defaults. Error : ")));
  const QString backup = options.BrokenFileBackup();
  ASSERT_FALSE(backup.isEmpty());
  // The message has to name the copy, or the user could not find the settings again.
  EXPECT_TRUE(messages[0].contains(backup));
  EXPECT_EQ(ReadAll(backup), broken);
  EXPECT_FALSE(globals.RecordCalls) << "defaults stay";

  ASSERT_TRUE(options.SaveToFile(path));
  EXPECT_TRUE(ReadAll(path).contains("<options>"));
  // The save replaces only the configuration; the copy is a separate file, and saving does not
  // make another.
  EXPECT_EQ(ReadAll(backup), broken) << "the user's broken file is still there";
  EXPECT_EQ(QDir(dir.path()).entryList({"Mervak.conf.broken-*"}).size(), 1);
}

// For its lifetime the calling thread reads and writes files as an ordinary user does: the
// capabilities that let root past file modes leave its effective set (a user without them loses
// nothing). The tests run as root in CI, where a mode 000 file is otherwise readable.
class FileModesApply {
public:
  // Uses the raw system calls. Version 3 splits the capability sets into two 32-bit words; both
  // capabilities cleared here have numbers below 32, so they lie in the first word.
  FileModesApply() {
    header_.version = _LINUX_CAPABILITY_VERSION_3;
    // Zero addresses the calling thread, and other threads keep their capabilities.
    header_.pid = 0;
    // If the present state cannot be read, active_ stays false and the destructor has nothing to
    // restore.
    if (syscall(SYS_capget, &header_, saved_) != 0) {
      return;
    }
    // Works on a copy, because the destructor needs the original. Only the effective set is
    // lowered; the permitted set stays, which is what allows raising it again.
    __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
    lowered[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    active_ = syscall(SYS_capset, &header_, lowered) == 0;
  }
  ~FileModesApply() {
    if (active_) {
      syscall(SYS_capset, &header_, saved_);
    }
  }
  // A copy would restore the capabilities a second time, possibly while another guard is still
  // meant to hold them down.
  FileModesApply(const FileModesApply&) = delete;
  FileModesApply& operator=(const FileModesApply&) = delete;

private:
  __user_cap_header_struct header_{};
  __user_cap_data_struct saved_[2]{};
  bool active_ = false;
};

// A file the program may not read is said to be unreadable, with the system's reason, and is
// moved aside whole (a copy cannot be read, and it would stand in the way of every save); the
// next save writes a new file in its place.
TEST_F(ConfigTest, AnUnreadableFileIsMovedAsideAndTheUserIsToldWhy) {
  const QString path = Path("Mervak.conf");
  const QByteArray mine = "<options><general><record_calls>1</record_calls></general></options>";
  WriteAll(path, mine);
  // An empty set of permissions is mode 000, which shuts out the owner as well.
  ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::Permissions()));
  {
    // Covers loading and saving alike, since root's capabilities would let both succeed whatever
    // the mode says.
    FileModesApply asAUser;
    // Checks the precondition: if the file could still be opened, the rest would test an ordinary
    // load.
    ASSERT_FALSE(QFile(path).open(QIODevice::ReadOnly)) << "mode 000 is readable here";
    ASSERT_TRUE(options.LoadFromFile(path));
    ASSERT_EQ(messages.size(), 1);
    EXPECT_TRUE(messages[0].contains(path + QStringLiteral(" cannot be read: Permission denied")))
        << messages[0].toStdString();
    // The file exists, so the reason given must not be the one for a missing file.
    EXPECT_FALSE(messages[0].contains(QStringLiteral("not found")));
    const QString aside = options.BrokenFileBackup();
    ASSERT_FALSE(aside.isEmpty());
    EXPECT_TRUE(QFileInfo(aside).fileName().startsWith(QStringLiteral("Mervak.conf.broken-")));
    EXPECT_TRUE(messages[0].contains(aside));
    EXPECT_FALSE(globals.RecordCalls) << "defaults stay";
    ASSERT_TRUE(options.SaveToFile(path)) << "later saves work";
    // The second save meets the file written by the first, which must be open to the user again.
    ASSERT_TRUE(options.SaveToFile(path));
    EXPECT_TRUE(ReadAll(path).contains("<options>"));
  }
  const QString aside = options.BrokenFileBackup();
  // Asking for the mode needs no right to read the file itself. The mask 07777 strips the file
  // type, leaving just the permission bits to compare with zero.
  struct stat st {};
  ASSERT_EQ(stat(QFile::encodeName(aside).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0u) << "kept as it was";
  // Rights are granted only after the mode was checked; without them an ordinary user could not
  // read the content below.
  ASSERT_TRUE(QFile::setPermissions(aside, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
  EXPECT_EQ(ReadAll(aside), mine) << "the user's settings are all there";
  EXPECT_EQ(QDir(dir.path()).entryList({"Mervak.conf.broken-*"}).size(), 1);
}

// Both sections are changed in memory, but the mask marks only the general one as provisioned. Its
// stored 0 therefore survives although the variable is now true, while the fax section is written
// with its new 0.
TEST_F(ConfigTest, ProvisionedSectionsAreNotWrittenLocally) {
  const QString path = Path("Mervak.conf");
  WriteAll(path, "<options><general><record_calls>0</record_calls></general>"
                 "<fax><fax_enabled>1</fax_enabled></fax></options>");
  ASSERT_TRUE(options.LoadFromFile(path));
  // The mask has one bit for each section, at the position of the section's number.
  options.ProvisionMask = 1u << csGeneral;
  options.Provisioned = true;
  globals.RecordCalls = true;
  globals.FaxEnabled = false;
  ASSERT_TRUE(options.SaveToFile(path));
  const QByteArray text = ReadAll(path);
  EXPECT_TRUE(text.contains("<record_calls>0</record_calls>"));
  EXPECT_TRUE(text.contains("<fax_enabled>0</fax_enabled>"));
}

// Builds an enabled account with just a name, for tests that care only about which accounts exist.
std::unique_ptr<TAccount> Account(const char* name) {
  auto account = std::make_unique<TAccount>();
  account->Name = QString::fromLatin1(name);
  account->Enabled = true;
  return account;
}

// With an empty account list the name in the file is left alone, even if it matches nothing. Once
// accounts exist, the chosen default is written in its place.
TEST_F(ConfigTest, TheDefaultAccountIsWrittenOnlyWhileOneExists) {
  const QString path = Path("Mervak.conf");
  WriteAll(path, "<options><general><default_account>gone</default_account></general></options>");
  ASSERT_TRUE(options.LoadFromFile(path));
  ASSERT_TRUE(options.SaveToFile(path));
  EXPECT_TRUE(ReadAll(path).contains("<default_account>gone</default_account>"))
      << "without accounts the file keeps its value";

  globals.AccountSystem()->AddAccount(Account("home"));
  globals.AccountSystem()->AddAccount(Account("work"));
  globals.DefaultAccountName = QStringLiteral("work");
  ASSERT_TRUE(options.SaveToFile(path));
  EXPECT_TRUE(ReadAll(path).contains("<default_account>work</default_account>"));
}

TEST_F(ConfigTest, TheClearAccountsFlagReplacesTheAccounts) {
  const QByteArray provisioned =
      "<options><accounts><account><name>provisioned</name></account></accounts></options>";
  // Each pass rebuilds the two local accounts, so the second does not inherit what the first one
  // loaded.
  for (const bool clear : {false, true}) {
    globals.AccountSystem()->ClearAccounts();
    globals.AccountSystem()->AddAccount(Account("local1"));
    globals.AccountSystem()->AddAccount(Account("local2"));
    ASSERT_TRUE(options.OpenDocument(provisioned));
    // The second argument decides whether the existing accounts go first. Without it the
    // provisioned account is appended as the third; with it that account is the only one left.
    options.LoadSections(true, clear, false);
    QStringList names;
    for (const auto& account : globals.AccountSystem()->Accounts()) {
      names << account->Name;
    }
    EXPECT_EQ(names,
              clear ? QStringList{"provisioned"} : QStringList({"local1", "local2", "provisioned"}))
        << "clear=" << clear;
  }
}

// The file is replaced in one step: a write that fails half-way (here: the file size limit, as
// a full disk would) leaves the old file whole, no temporary file behind, and the save says so.
TEST_F(ConfigTest, AFailedSaveLeavesTheOldFileWhole) {
  const QString path = Path("Mervak.conf");
  const QByteArray old = "<options><general><record_calls>1</record_calls></general></options>";
  WriteAll(path, old);
  // Differs from the 1 in the file, so a write that slipped through would show in the content.
  globals.RecordCalls = false;
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // Exceeding the file size limit raises this signal, which by default ends the process. Ignored,
  // it lets the write fail with an error that the save can report.
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit tight = saved;
  // Only the soft limit drops, to 64 bytes; the hard limit stays, so the old value can be set
  // again without privileges. The old file alone has 68 bytes.
  tight.rlim_cur = 64;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &tight), 0);
  // The result is kept and checked later: the limit holds for the whole process, and a failure
  // message written to a log file could hit it as well.
  const bool written = options.SaveToFile(path);
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(written);
  EXPECT_EQ(ReadAll(path), old);
  // Listing the whole folder shows that no temporary file from the failed attempt remains.
  EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"Mervak.conf"});
  // With room again the save goes through.
  EXPECT_TRUE(options.SaveToFile(path));
  EXPECT_TRUE(ReadAll(path).contains("<record_calls>0</record_calls>"));
}

// Section names are matched with their case, and 14 is the answer for a name outside the table.
// The word "provision" gets it as well, although the file has an element of that name.
TEST(ConfigNames, SectionAndProvisionTables) {
  EXPECT_EQ(SectionFromName(QStringLiteral("codecs")), csCodecs);
  EXPECT_EQ(SectionFromName(QStringLiteral("Codecs")), 14);
  EXPECT_EQ(SectionFromName(QStringLiteral("provision")), 14);
  EXPECT_EQ(AuthenticationTypeFromName(QStringLiteral("basic")), 1);
  EXPECT_EQ(AuthenticationTypeFromName(QStringLiteral("digest")), 2);
  EXPECT_EQ(AddressBookOperationFromName(QStringLiteral("delete")), 2);
  EXPECT_EQ(AddressBookOperationFromName(QStringLiteral("merge")), 3);
}

} // namespace
} // namespace vkx::app
