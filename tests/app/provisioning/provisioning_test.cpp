// Provisioning through the program's own start-up: provision.conf in the data folder, the
// configuration fetched from a local server (plain http, https with the test's own CA, https
// with a certificate nobody signed) started by the test on 127.0.0.1 in the test process's own
// network namespace, the login dialog, the balance request and the proxy from the environment.
#include "../../wrapper/common/private_network.h"
#include "account_system.h"
#include "app_globals.h"
#include "config_file.h"
#include "core_binding.h"
#include "forms/login_form.h"
#include "forms/main_window_view.h"
#include "http_client.h"
#include "log_service.h"
#include "main_form.h"
#include "nimbalo_initialization.h"
#include "provision.h"
#include "provision_server_fixture.h"
#include "proxy_settings.h"
#include "spine_test_support.h"
#include "ui/modal.h"

#include <QCryptographicHash>
#include <QDialog>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLineEdit>
#include <QMessageBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <gmock/gmock.h>

#include <cstring>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vkx::app {
namespace {

using test::Md5Hex;
using test::ReadAll;
using test::TServers;
using test::WriteAll;

// The whole test process gets its own network namespace with only loopback, before any thread
// starts; where that is not allowed the servers still listen on 127.0.0.1 only.
using vkxtest::EnterPrivateNetwork;
const bool gPrivateNetwork = EnterPrivateNetwork();

TServers* gServers = nullptr;

const QByteArray kLocalConfig = "<options><general><language>English</language></"
                                "general><accounts><account><tech>0</tech><name>local</name>"
                                "<username>bob</username><host>pbx.local</host></account>"
                                "</accounts></options>";
const QByteArray kProvisioned =
    "<options><accounts><account><tech>0</tech><name>provisioned</name>"
    "<username>alice</username><host>pbx.example</host></account></accounts>"
    "<general><record_calls>1</record_calls></general></options>";

class ProvisioningTest : public testing::Test {
protected:
  static void SetUpTestSuite() {
    test::UseCore(REAL_CORE_PATH);
    gServers = new TServers;
  }
  static void TearDownTestSuite() {
    delete gServers;
    gServers = nullptr;
    VoipLibrary::Instance().UnloadForTests();
  }
  void SetUp() override {
    ASSERT_FALSE(gServers->https.endsWith(":0")) << "the test server did not start";
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
      qunsetenv(name);
    }
    qputenv("SSL_CERT_FILE", gServers->Path("ca.pem").toLocal8Bit());
    log.SetEchoToStderr(false);
    log.SetMaxLevel(3);
    Startup().ExitReason.clear();
    gServers->Take("requests.log");
    gServers->Take("proxy.log");
    // Dialogs: the login dialog gets the next login, message boxes are recorded and confirmed.
    ui::SetFormModalRunner([this](QWidget& form) {
      auto* login = qobject_cast<TLoginF*>(&form);
      if (!login) {
        return int(ui::mrCancel);
      }
      ++logins;
      if (Logins.empty()) {
        return int(ui::mrCancel);
      }
      login->UserE->setText(Logins.front().first);
      login->PasswordE->setText(Logins.front().second);
      Logins.erase(Logins.begin());
      login->OkBClick();
      return int(ui::mrOk);
    });
    ui::SetModalRunner([this](QDialog& dialog) {
      if (auto* box = qobject_cast<QMessageBox*>(&dialog)) {
        boxes << box->windowTitle() + QStringLiteral(": ") + box->text();
      }
      return int(ui::mrOk);
    });
  }
  void TearDown() override {
    ui::SetModalRunner(nullptr);
    ui::SetFormModalRunner(nullptr);
    if (form) {
      form->FinalizeApplication();
      form.reset();
    }
    qunsetenv("SSL_CERT_FILE");
  }

  static QByteArray Expand(QByteArray text) {
    return text.replace("{http}", gServers->http.toUtf8())
        .replace("{https}", gServers->https.toUtf8())
        .replace("{badhttps}", gServers->badhttps.toUtf8());
  }
  static void Routes(const QByteArray& json) { WriteAll(gServers->Path("routes.json"), json); }
  static QByteArray ProvisionConf(const QByteArray& urls, const QByteArray& options) {
    QByteArray list;
    for (const QByteArray& url : urls.split(' ')) {
      list += "<base_url>" + Expand(url) + "</base_url>";
    }
    return "<provision><base_urls>" + list + "</base_urls><options>" + options +
           "</options></provision>";
  }
  // Starts the program on the local configuration and `provision`; true when start-up passed.
  bool Start(const QByteArray& provision, const QByteArray& local = kLocalConfig) {
    WriteAll(dir.filePath("Mervak.conf"), local);
    WriteAll(dir.filePath("provision.conf"), provision);
    form = std::make_unique<TNimbaloMainF>();
    form->InstallCoreHandlers = nullptr;
    const bool started = form->InitApplication(&log, {QStringLiteral("CONFIG_PATH=") + dir.path()});
    // After start-up, whose log window took the lines until now.
    log.SetLogForm([this](const QString& line) { logged << line; });
    return started;
  }
  QStringList AccountNames() const {
    QStringList names;
    for (const auto& account : form->Globals()->AccountSystem()->Accounts()) {
      names << account->Name;
    }
    return names;
  }
  QStringList Paths(const std::vector<QJsonObject>& requests) const {
    QStringList paths;
    for (const QJsonObject& r : requests) {
      paths << r["scheme"].toString() + QLatin1Char(' ') + r["path"].toString();
    }
    return paths;
  }

  QTemporaryDir dir;
  TLogSystem log;
  QStringList logged, boxes;
  std::vector<std::pair<QString, QString>> Logins;
  int logins = 0;
  std::unique_ptr<TNimbaloMainF> form;
};

const QByteArray kUrlAuth = "<use_authentication>1</use_authentication>"
                            "<authentication_type>url</authentication_type>"
                            "<user_input_authentication>0</user_input_authentication>"
                            "<user>alice smith</user><password>s3cret pass</password>"
                            "<significant_sections>accounts</significant_sections>";
const QByteArray kBasicAuth = "<use_authentication>1</use_authentication>"
                              "<authentication_type>basic</authentication_type>"
                              "<user_input_authentication>0</user_input_authentication>"
                              "<user>alice</user><password>s3cret</password>"
                              "<significant_sections>accounts</significant_sections>";

struct TDownloadCase {
  const char* name;
  QByteArray urls;    // base URLs, blank separated
  QByteArray options; // the options of provision.conf
  QByteArray routes;  // the server's answers
  bool started;       // start-up passes (the configuration was provisioned)
  QString error;      // part of the start-up's error text
  QStringList asked;  // what the server saw: "listener path"
  QByteArray from;    // the base URL that answered (on success)
};

QByteArray OkRoute(const char* path) {
  const QString digest = Md5Hex("s3cret pass");
  return QStringLiteral("\"%1\": {\"query_user\": \"alice smith\", \"query_password\": \"%2\", "
                        "\"body\": \"%3\"}")
      .arg(QLatin1String(path), digest, QString::fromUtf8(kProvisioned).replace('"', "\\\""))
      .toUtf8();
}

TEST_F(ProvisioningTest, ConfigurationDownloadAtStart) {
  const TDownloadCase cases[] = {
      {"url method over https",
       "{https}/a/",
       kUrlAuth,
       "{" + OkRoute("/a/configuration") + "}",
       true,
       "",
       {"https /a/configuration"},
       "{https}/a/"},
      {"the MD5 digest may go over http",
       "{http}/a/",
       kUrlAuth,
       "{" + OkRoute("/a/configuration") + "}",
       true,
       "",
       {"http /a/configuration"},
       "{http}/a/"},
      {"basic over https",
       "{https}/b/",
       kBasicAuth,
       "{\"/b/configuration\": {\"basic\": \"alice:s3cret\", \"body\": \"" +
           QByteArray(kProvisioned).replace('"', "\\\"") + "\"}}",
       true,
       "",
       {"https /b/configuration"},
       "{https}/b/"},
      {"basic over http is never sent",
       "{http}/b/",
       kBasicAuth,
       "{\"/b/configuration\": {\"basic\": \"alice:s3cret\", \"body\": \"<options/>\"}}",
       false,
       "not sent in the clear",
       {},
       ""},
      {"wrong password",
       "{https}/a/",
       QByteArray(kUrlAuth).replace("s3cret pass", "guess"),
       "{" + OkRoute("/a/configuration") + "}",
       false,
       "Wrong username and/or password.",
       {"https /a/configuration"},
       ""},
      {"server error",
       "{https}/e/",
       kUrlAuth,
       "{\"/e/configuration\": {\"status\": 500}}",
       false,
       "Provisioning failed (server response code: 500) - Internal Server Error.",
       {"https /e/configuration"},
       ""},
      {"a failing server is followed by the next",
       "{https}/e/ {https}/a/",
       kUrlAuth,
       "{\"/e/configuration\": {\"status\": 500}, " + OkRoute("/a/configuration") + "}",
       true,
       "",
       {"https /e/configuration", "https /a/configuration"},
       "{https}/a/"},
      {"an error answer ends the attempt",
       "{https}/x/ {https}/a/",
       kUrlAuth,
       "{\"/x/configuration\": {\"body\": \"<error>Account locked</error>\"}, " +
           OkRoute("/a/configuration") + "}",
       false,
       "Account locked",
       {"https /x/configuration"},
       ""},
      {"a document that is not a configuration",
       "{https}/w/",
       kUrlAuth,
       "{\"/w/configuration\": {\"body\": \"<html><accounts/></html>\"}}",
       false,
       "root element \"html\"",
       {"https /w/configuration"},
       ""},
      {"a document that does not parse",
       "{https}/w/",
       kUrlAuth,
       "{\"/w/configuration\": {\"body\": \"<options><accounts>\"}}",
       false,
       "Failed to parse provisioning XML.",
       {"https /w/configuration"},
       ""},
      {"redirect from https to http",
       "{https}/r/",
       kUrlAuth,
       "{\"/r/configuration\": {\"status\": 302, \"location\": \"{http}/a/configuration\"}, " +
           OkRoute("/a/configuration") + "}",
       false,
       "refused",
       {"https /r/configuration"},
       ""},
      {"redirect from https to https",
       "{https}/r/",
       kUrlAuth,
       "{\"/r/configuration\": {\"status\": 302, \"location\": "
       "\"{https}/a/configuration?user=alice%20smith&password=" +
           Md5Hex("s3cret pass").toUtf8() + "\"}, " + OkRoute("/a/configuration") + "}",
       true,
       "",
       {"https /r/configuration", "https /a/configuration"},
       "{https}/r/"},
      {"certificate of an unknown CA",
       "{badhttps}/a/",
       kUrlAuth,
       "{" + OkRoute("/a/configuration") + "}",
       false,
       "certificate",
       {},
       ""},
  };
  for (const TDownloadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Routes(c.routes);
    const bool started = Start(ProvisionConf(c.urls, c.options));
    EXPECT_EQ(started, c.started) << Startup().ExitReason.toStdString();
    const std::vector<QJsonObject> requests = gServers->Take("requests.log");
    EXPECT_EQ(Paths(requests), c.asked);
    for (const QJsonObject& r : requests) {
      EXPECT_EQ(r["user_agent"].toString(), QStringLiteral("Mervak for Windows 2.39"));
    }
    if (c.started) {
      EXPECT_TRUE(form->Options()->Provisioned);
      EXPECT_EQ(form->Options()->ProvisionedUrl, QString::fromUtf8(Expand(c.from)));
      // Only the sections provision.conf names are taken: the accounts, not the recording.
      EXPECT_EQ(AccountNames(), QStringList{"provisioned"});
      EXPECT_FALSE(form->Globals()->RecordCalls);
    } else {
      EXPECT_THAT(Startup().ExitReason.toStdString(), testing::HasSubstr(c.error.toStdString()));
      EXPECT_FALSE(form->Options()->Provisioned);
      // Nothing of the local configuration was replaced.
      EXPECT_EQ(AccountNames(), QStringList{"local"});
      // The password never shows in an error text.
      EXPECT_THAT(Startup().ExitReason.toStdString(), testing::Not(testing::HasSubstr("s3cret")));
      EXPECT_THAT(Startup().ExitReason.toStdString(),
                  testing::Not(testing::HasSubstr(Md5Hex("s3cret pass").toStdString())));
    }
    form->FinalizeApplication();
    form.reset();
    Startup().ExitReason.clear();
  }
}

TEST_F(ProvisioningTest, CredentialsQueryFollowsAnExistingQuery) {
  // A base URL that is a script with a query takes the credentials as further parameters.
  Routes("{\"/prov.php\": {\"query_user\": \"alice smith\", \"query_password\": \"" +
         Md5Hex("s3cret pass").toUtf8() + "\", \"body\": \"" +
         QByteArray(kProvisioned).replace('"', "\\\"") + "\"}}");
  ASSERT_TRUE(Start(ProvisionConf("{https}/prov.php?tenant=7&amp;get=", kUrlAuth)))
      << Startup().ExitReason.toStdString();
  const std::vector<QJsonObject> requests = gServers->Take("requests.log");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["query"].toString(),
            "tenant=7&get=configuration&user=alice%20smith&password=" + Md5Hex("s3cret pass"));
}

TEST_F(ProvisioningTest, LoginDialogIsAskedAgainAfterAWrongPassword) {
  Routes("{" + OkRoute("/a/configuration") + "}");
  Logins = {{"alice smith", "wrong"}, {"  alice smith ", " s3cret pass "}};
  ASSERT_TRUE(Start(
      ProvisionConf("{https}/a/", QByteArray(kUrlAuth).replace("<user_input_authentication>0",
                                                               "<user_input_authentication>1"))))
      << Startup().ExitReason.toStdString();
  EXPECT_EQ(logins, 2);
  EXPECT_EQ(boxes, QStringList{"Error: Wrong username and/or password."});
  EXPECT_EQ(AccountNames(), QStringList{"provisioned"});
  EXPECT_EQ(gServers->Take("requests.log").size(), 2u);
}

TEST_F(ProvisioningTest, CancellingTheLoginEndsTheStartQuietly) {
  Routes("{" + OkRoute("/a/configuration") + "}");
  EXPECT_FALSE(Start(
      ProvisionConf("{https}/a/", QByteArray(kUrlAuth).replace("<user_input_authentication>0",
                                                               "<user_input_authentication>1"))));
  EXPECT_EQ(logins, 1);
  EXPECT_TRUE(Startup().ExitReason.isEmpty());
  EXPECT_TRUE(gServers->Take("requests.log").empty());
}

// During the start-up the tray icon brings up the login dialog that runs, not the main window.
TEST_F(ProvisioningTest, ATrayClickDuringTheLoginBringsUpTheLoginNotTheWindow) {
  Routes("{" + OkRoute("/a/configuration") + "}");
  bool loginShown = false, windowShown = true, trayThere = false;
  ui::SetFormModalRunner([&](QWidget& w) {
    auto* login = qobject_cast<TLoginF*>(&w);
    if (login && form->View()) {
      EXPECT_FALSE(login->isVisible()) << "the runner shows nothing by itself";
      // The icon is there before the main window is, while the login waits.
      trayThere = form->View()->Tray != nullptr;
      form->View()->TrayIconClick();
      loginShown = login->isVisible();
      windowShown = form->isVisible();
      login->hide();
    }
    return int(ui::mrCancel);
  });
  EXPECT_FALSE(Start(
      ProvisionConf("{https}/a/", QByteArray(kUrlAuth).replace("<user_input_authentication>0",
                                                               "<user_input_authentication>1"))));
  EXPECT_TRUE(trayThere);
  EXPECT_TRUE(loginShown);
  EXPECT_FALSE(windowShown);
}

TEST_F(ProvisioningTest, RememberedLoginIsUsedWithoutTheDialog) {
  Routes("{" + OkRoute("/a/configuration") + "}");
  const QByteArray local =
      QByteArray(kLocalConfig)
          .replace("</options>",
                   "<provision><remember_username_password>1</remember_username_password>"
                   "<login_automatically>1</login_automatically><username>alice smith</username>"
                   "<password>s3cret pass</password></provision></options>");
  ASSERT_TRUE(Start(
      ProvisionConf("{https}/a/", QByteArray(kUrlAuth).replace("<user_input_authentication>0",
                                                               "<user_input_authentication>1")),
      local))
      << Startup().ExitReason.toStdString();
  EXPECT_EQ(logins, 0);
  EXPECT_EQ(AccountNames(), QStringList{"provisioned"});
}

TEST_F(ProvisioningTest, BalanceIsShownOnlyAfterProvisioning) {
  const QString balance = QStringLiteral("残高: 12.50 EUR");
  Routes("{" + OkRoute("/a/configuration") + ", " +
         OkRoute("/a/balance")
             .replace(QString::fromUtf8(kProvisioned).replace('"', "\\\"").toUtf8(),
                      balance.toUtf8()) +
         ", \"/e/configuration\": {\"status\": 500}, " + OkRoute("/e2/configuration") +
         ", \"/e2/balance\": {\"status\": 503}}");
  // Not provisioned: the command asks nobody.
  ASSERT_TRUE(Start("<nothing/>"));
  form->RequestBalance();
  EXPECT_TRUE(gServers->Take("requests.log").empty());
  EXPECT_TRUE(boxes.isEmpty());
  form->FinalizeApplication();
  form.reset();

  ASSERT_TRUE(Start(ProvisionConf("{https}/a/", kUrlAuth)));
  form->RequestBalance();
  EXPECT_EQ(boxes, QStringList{"Balance: " + balance});
  EXPECT_EQ(form->Options()->Provision().Balance, balance);
  EXPECT_EQ(Paths(gServers->Take("requests.log")),
            (QStringList{"https /a/configuration", "https /a/balance"}));
  form->FinalizeApplication();
  form.reset();

  // A failed request is only logged, with the server's answer.
  boxes.clear();
  logged.clear();
  ASSERT_TRUE(Start(ProvisionConf("{https}/e2/", kUrlAuth)));
  form->RequestBalance();
  EXPECT_TRUE(boxes.isEmpty());
  EXPECT_TRUE(
      logged.join('\n').contains("Obtaining balance failed with error : (503) Service Unavailable"))
      << logged.join('\n').toStdString();
}

TEST_F(ProvisioningTest, RequestsGoThroughTheProxyOfTheEnvironment) {
  struct TCase {
    const char* name;
    const char* variable;
    QByteArray url;
    QString seen; // what the proxy relayed
  };
  const TCase cases[] = {
      {"https through CONNECT", "https_proxy", "{https}/a/", "CONNECT " + gServers->https.mid(8)},
      {"http as an absolute URI", "http_proxy", "{http}/a/",
       "GET " + gServers->http + "/a/configuration"},
      {"all_proxy serves both", "all_proxy", "{https}/a/", "CONNECT " + gServers->https.mid(8)},
  };
  Routes("{" + OkRoute("/a/configuration") + "}");
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    qputenv(c.variable, ("http://proxyuser:proxy%20pw@" + gServers->proxyUrl).toUtf8());
    ASSERT_TRUE(Start(ProvisionConf(c.url, kUrlAuth))) << Startup().ExitReason.toStdString();
    qunsetenv(c.variable);
    const std::vector<QJsonObject> relayed = gServers->Take("proxy.log");
    ASSERT_EQ(relayed.size(), 1u);
    const QString line = relayed[0]["method"].toString() + ' ' + relayed[0]["target"].toString();
    EXPECT_TRUE(line.startsWith(c.seen)) << line.toStdString();
    EXPECT_EQ(relayed[0]["proxy_authorization"].toString(),
              "Basic " + QString::fromLatin1(QByteArray("proxyuser:proxy pw").toBase64()));
    EXPECT_EQ(gServers->Take("requests.log").size(), 1u);
    form->FinalizeApplication();
    form.reset();
  }
  // Hosts in no_proxy are asked directly.
  qputenv("https_proxy", ("http://" + gServers->proxyUrl).toUtf8());
  qputenv("no_proxy", "localhost,127.0.0.1");
  ASSERT_TRUE(Start(ProvisionConf("{https}/a/", kUrlAuth)));
  EXPECT_TRUE(gServers->Take("proxy.log").empty());
  EXPECT_EQ(gServers->Take("requests.log").size(), 1u);
}

TEST(ProxySettingsTest, EnvironmentGivesEachSchemeItsProxy) {
  struct TCase {
    const char* name;
    std::vector<std::pair<const char*, const char*>> environment;
    QString http, https, socks; // "scheme host port user"
  };
  const TCase cases[] = {
      {"none", {}, "", "", ""},
      {"per scheme",
       {{"http_proxy", "http://web.proxy:3128"}, {"https_proxy", "secure.proxy:8443"}},
       "http web.proxy 3128 ",
       "http secure.proxy 8443 ",
       ""},
      {"one proxy for both",
       {{"all_proxy", "http://u:p@one.proxy:8080/"}},
       "http one.proxy 8080 u",
       "http one.proxy 8080 u",
       ""},
      {"socks",
       {{"ALL_PROXY", "socks5://s.proxy"}},
       "socks5 s.proxy 1080 ",
       "socks5 s.proxy 1080 ",
       "socks5 s.proxy 1080 "},
      {"upper-case HTTP_PROXY is not trusted", {{"HTTP_PROXY", "http://evil:1"}}, "", "", ""},
      {"unusable text", {{"https_proxy", "://"}}, "", "", ""},
  };
  auto show = [](const TProxyEndpoint& e) {
    return e.Host.isEmpty()
               ? QString()
               : QStringLiteral("%1 %2 %3 %4").arg(e.Scheme, e.Host).arg(e.Port).arg(e.User);
  };
  const char* all[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                       "all_proxy",  "ALL_PROXY",  "ftp_proxy",   "FTP_PROXY"};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* name : all) {
      qunsetenv(name);
    }
    for (const auto& [name, value] : c.environment) {
      qputenv(name, value);
    }
    const TIEProxySettings settings;
    EXPECT_EQ(show(settings.Http), c.http);
    EXPECT_EQ(show(settings.Https), c.https);
    EXPECT_EQ(show(settings.Socks), c.socks);
    EXPECT_EQ(settings.Enabled, !c.http.isEmpty() || !c.https.isEmpty());
  }
  for (const char* name : all) {
    qunsetenv(name);
  }
}

class ProvisionFileTest : public testing::Test {
protected:
  static void SetUpTestSuite() { test::UseCore(REAL_CORE_PATH); }
  static void TearDownTestSuite() { VoipLibrary::Instance().UnloadForTests(); }
  QByteArray Scramble(const QByteArray& password, const QByteArray& key) {
    std::vector<char> out(static_cast<std::size_t>((password.size() + 16) * 2 + 1), 0);
    EXPECT_EQ(Voip().EncryptToBase64(password.constData(), out.data(),
                                     static_cast<int>(password.size()), key.constData(), 2,
                                     static_cast<int>(out.size())),
              VOIP_OK);
    return QByteArray(out.data());
  }
  bool Load(const QByteArray& text, TProvision* into = nullptr) {
    const QString path = dir.filePath("provision.conf");
    WriteAll(path, text);
    return (into ? *into : provision).LoadFromFile(path);
  }
  QTemporaryDir dir;
  TLogSystem log;
  TGlobalPhoneVariables globals{&log};
  TProvision provision{globals};
};

TEST_F(ProvisionFileTest, FileTable) {
  struct TCase {
    const char* name;
    QByteArray text;
    bool complete;
    int authentication;
    std::uint16_t sections;
    std::uint8_t operations;
  };
  const QByteArray urls = "<base_urls><base_url>https://p/</base_url><x/></base_urls>";
  const TCase cases[] = {
      {"complete",
       "<p>" + urls +
           "<options><authentication_type>basic</authentication_type>"
           "<significant_sections> accounts , codecs,bogus,General</significant_"
           "sections></options><addressbook><use_addressbook>1</use_addressbook>"
           "<restrictions>add, delete ,drop</restrictions></addressbook></p>",
       true, 1, (1u << csAccounts) | (1u << csCodecs), 0b101},
      {"capital Basic is the url method",
       "<p>" + urls +
           "<options><authentication_type>Basic</authentication_type>"
           "<significant_sections>fax</significant_sections></options></p>",
       true, 0, 1u << csFax, 0},
      {"no significant_sections", "<p>" + urls + "<options/></p>", false, 0, 0, 0},
      {"no base URL", "<p><base_urls/><options><significant_sections/></options></p>", false, 0, 0,
       0},
      {"no options", "<p>" + urls + "</p>", false, 0, 0, 0},
      {"not XML", "<p>" + urls, false, 0, 0, 0},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TProvision fresh(globals);
    EXPECT_EQ(Load(c.text, &fresh), c.complete);
    if (c.complete) {
      EXPECT_EQ(fresh.BaseUrls, std::vector<QByteArray>{"https://p/"});
      EXPECT_EQ(fresh.AuthenticationType, c.authentication);
      EXPECT_EQ(fresh.SignificantSections, c.sections);
      EXPECT_EQ(fresh.AddressbookOperations, c.operations);
    }
  }
  EXPECT_FALSE(provision.LoadFromFile(dir.filePath("missing.conf")));
}

TEST_F(ProvisionFileTest, PasswordIsReadWithTheKeySettingAndTheBuiltInKey) {
  const QByteArray userKey = "0123456789abcdef0123456789ABCDEF";
  globals.PasswordKey = userKey;
  const auto file = [](const QByteArray& password) {
    return "<p><base_urls><base_url>https://p/</base_url></base_urls><options><password>" +
           password + "</password><significant_sections/></options></p>";
  };
  ASSERT_TRUE(Load(file(Scramble("under the user's key", userKey))));
  EXPECT_EQ(provision.Password, "under the user's key");
  ASSERT_TRUE(Load(file(Scramble("under the built-in key", kDefaultPasswordKey))));
  EXPECT_EQ(provision.Password, "under the built-in key");
  ASSERT_TRUE(Load(file("typed in plain")));
  EXPECT_EQ(provision.Password, "typed in plain");
}

TEST_F(ProvisionFileTest, RequestUrlCarriesTheDigestOrNothing) {
  provision.User = "al ice";
  provision.Password = "abc";
  // RFC 1321's test value for "abc".
  const QByteArray digest = "900150983CD24FB0D6963F7D28E17F72";
  struct TCase {
    const char* name;
    bool use;
    std::uint8_t type;
    QByteArray url, expected;
  };
  const TCase cases[] = {
      {"url method", true, TProvision::atUrl, "https://p/configuration",
       "https://p/configuration?user=al%20ice&password=" + digest},
      {"after a query", true, TProvision::atUrl, "https://p/x?a=1&b=configuration",
       "https://p/x?a=1&b=configuration&user=al%20ice&password=" + digest},
      {"basic", true, TProvision::atBasic, "https://p/configuration", "https://p/configuration"},
      {"no authentication", false, TProvision::atUrl, "https://p/c", "https://p/c"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    provision.UseAuthentication = c.use;
    provision.AuthenticationType = c.type;
    bool inClear = true;
    EXPECT_EQ(provision.BuildRequestUrl(c.url, &inClear), c.expected);
    EXPECT_FALSE(inClear);
  }
}

TEST_F(ProvisionFileTest, PasswordInTheClearOnlyOverHttps) {
  // Where the core cannot make the digest, the query carries the password itself: over https
  // only. Basic credentials likewise.
  const TIEProxySettings proxy;
  struct TCase {
    const char* name;
    std::uint8_t type;
    bool passwordInClear;
    QByteArray url;
    bool allowed;
  };
  const TCase cases[] = {
      {"digest over http", TProvision::atUrl, false, "http://p/c?user=a&password=D", true},
      {"password over http", TProvision::atUrl, true, "http://p/c?user=a&password=pw", false},
      {"password over https", TProvision::atUrl, true, "https://p/c?user=a&password=pw", true},
      {"basic over http", TProvision::atBasic, false, "http://p/c", false},
      {"basic over https", TProvision::atBasic, false, "HTTPS://p/c", true},
  };
  provision.Password = "pw";
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    provision.AuthenticationType = c.type;
    THttpClient client;
    QString error;
    EXPECT_EQ(provision.PrepareRequest(client, proxy, c.url, c.passwordInClear, error), c.allowed);
    EXPECT_EQ(error.isEmpty(), c.allowed);
    EXPECT_FALSE(error.contains(QLatin1String("pw"))) << error.toStdString();
  }
}

} // namespace
} // namespace vkx::app
