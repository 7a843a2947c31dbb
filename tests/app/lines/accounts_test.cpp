// Account events: registration results and retries, DND synchronisation, voice mail counts and
// registering again after a network change.
#include "account_section.h"
#include "config_file.h"
#include "lines_fixture.h"

#include <QFile>
#include <pugixml.hpp>

namespace vkx::app::test {
namespace {

using AccountsTest = LinesFixture;

TEST_F(AccountsTest, RegistersAtStartWithTheAccountSettings) {
  TAccountSystem accounts(&log);
  auto a = std::make_unique<TAccount>();
  a->Name = QStringLiteral("home");
  a->UserName = QStringLiteral("bob");
  a->Password = QStringLiteral("pw");
  a->Host = QStringLiteral("pbx");
  a->Context = QStringLiteral("example.org");
  a->CallerId = QStringLiteral("Bob");
  TAccount* home = accounts.AddAccount(std::move(a));
  accounts.RegisterOnStartup();
  const std::string calls = TakeCoreCalls();
  EXPECT_NE(calls.find("AddUser 0 bob pw pbx example.org Bob\n"), std::string::npos) << calls;
  EXPECT_NE(calls.find("RegisterUser " + std::to_string(home->UserId)), std::string::npos);
  EXPECT_EQ(home->RegistrationState, rsRegistering);
}

TEST_F(AccountsTest, RegistrationResults) {
  struct Case {
    bool Registering;
    int Cause;
    int State;
    bool Retry;
  };
  const Case cases[] = {
      {true, 102, rsRegistering, false},
      {true, 57, rsNotRegistered, false},
      {true, 3, rsRegistering, true},
      {false, 102, rsNotRegistered, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Cause);
    TAccountSystem& accounts = *globals->AccountSystem();
    accounts.RegisterRetries();
    account->RegistrationState = rsRegistering;
    handlers->RegistrationFailure(account->UserId, c.Registering, c.Cause);
    EXPECT_EQ(account->RegistrationState, c.State);
    EXPECT_EQ(accounts.Retries().size(), c.Retry ? 1u : 0u);
  }
  handlers->RegistrationSuccess(account->UserId, "alice@127.0.0.1", 0, 0);
  EXPECT_EQ(account->RegistrationState, rsRegistered);
  EXPECT_TRUE(LoggedContains(QStringLiteral("alice@127.0.0.1")));
}

TEST_F(AccountsTest, FirstRegistrationDialsTheDndExtensionOnce) {
  globals->DoNotDisturb = true;
  account->DndStyle = 1;
  account->DndEnableExtension = QStringLiteral("*78");
  handlers->RegistrationSuccess(account->UserId, "alice@127.0.0.1", 0, 0);
  handlers->UnregistrationSuccess(account->UserId);
  handlers->RegistrationSuccess(account->UserId, "alice@127.0.0.1", 0, 0);
  EXPECT_EQ(TakeCoreCalls(), "CallCreate 10 *78\nUserSubscribeMwi 10 3600\n"
                             "UserSubscribeMwi 10 3600\n");
}

TEST_F(AccountsTest, MessageWaitingCounts) {
  handlers->MessagesWaiting(account->UserId, 1, 3, 5, "sip:vm@pbx");
  EXPECT_EQ(globals->NewMessages, 3);
  ASSERT_EQ(lines->History().size(), 1u);
  EXPECT_EQ(lines->History()[0].Line, -3);
  EXPECT_EQ(lines->History()[0].Number, QStringLiteral("sip:vm@pbx"));
  handlers->MessagesWaiting(account->UserId, 1, 3, 5, "sip:vm@pbx");
  EXPECT_EQ(lines->History().size(), 1u);
  // Both counts must be above 0; otherwise the counts are missing.
  handlers->MessagesWaiting(account->UserId, 1, 2, 0, "sip:vm@pbx");
  EXPECT_EQ(globals->NewMessages, 4);
  EXPECT_EQ(lines->History().back().Line, -1);
  EXPECT_TRUE(LoggedContains(QStringLiteral("Voice mail: - new, - old messages")));
  handlers->MessagesWaiting(account->UserId, 0, 0, 0, "");
  EXPECT_EQ(globals->NewMessages, 0);
}

TEST_F(AccountsTest, NetworkChangeRegistersTheAccountsAgain) {
  handlers->RegistrationSuccess(account->UserId, "alice@127.0.0.1", 0, 0);
  TakeCoreCalls();
  globals->AccountSystem()->NetworkChanged();
  // The STUN servers look at the network again (the account gets its server again), then the
  // account registers again.
  EXPECT_EQ(TakeCoreCalls(), "SetUserStunServer -1 10\nRegisterUser 10\n");
}

TEST_F(AccountsTest, AudioLevelsClampAndVolumes) {
  handlers->AudioLevels(-30, -40);
  handlers->AudioLevels(-120, -10);
  EXPECT_DOUBLE_EQ(handlers->InputLevel.Min, -60);
  EXPECT_DOUBLE_EQ(handlers->OutputLevel.Max, -10);
  handlers->VolumeChanged(false, 1.7);
  EXPECT_DOUBLE_EQ(globals->AudioSystem()->OutputVolume(), 1.0);
}

} // namespace
} // namespace vkx::app::test

namespace vkx::app::test {
namespace {

TEST_F(AccountsTest, AccountElementsReadWithTheirRules) {
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string("<accounts>"
                              "<account><name>no tech</name></account>"
                              "<account><tech>2</tech><name>skipped</name></account>"
                              "<account><tech>0</tech><name>sip</name><use_stun>5</use_stun>"
                              "<mwi_subscribe_usage>9</mwi_subscribe_usage>"
                              "<transport_type>7</transport_type>"
                              "<reregistration_time>120</reregistration_time>"
                              "<password>plain</password></account>"
                              "</accounts>"));
  TNimbaloOptions options(*globals);
  std::vector<std::unique_ptr<TAccount>> read;
  for (pugi::xml_node child : doc.child("accounts").children()) {
    if (auto a = ReadAccountElement(child, options)) {
      read.push_back(std::move(a));
    }
  }
  ASSERT_EQ(read.size(), 2u);
  EXPECT_EQ(read[0]->Tech, kTechIax2);
  EXPECT_EQ(read[0]->Expiry, 3600);
  const TAccount& sip = *read[1];
  EXPECT_EQ(sip.UseStun, 1);
  EXPECT_EQ(sip.MwiSubscribeUsage, 3);
  EXPECT_EQ(sip.Transport, 0);
  EXPECT_EQ(sip.SubscribeTime, 120);
  EXPECT_TRUE(sip.UseRport);
  EXPECT_TRUE(sip.UseRportMedia);
  EXPECT_EQ(sip.Password, QStringLiteral("plain"));
}

TEST_F(AccountsTest, AnAccountFileIsNotAddedOrRegisteredByReading) {
  const QString path = data.path() + "/import.account";
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.write("<anything><tech>0</tech><name>imported</name><host>pbx</host></anything>");
  file.close();
  TNimbaloOptions options(*globals);
  const std::size_t before = globals->AccountSystem()->Accounts().size();
  std::unique_ptr<TAccount> imported = ReadAccountFile(path, options, nullptr);
  ASSERT_NE(imported, nullptr);
  EXPECT_EQ(imported->Name, QStringLiteral("imported"));
  EXPECT_EQ(imported->UserId, VOIP_INVALID_ID);
  EXPECT_EQ(globals->AccountSystem()->Accounts().size(), before);
  EXPECT_EQ(TakeCoreCalls(), "");
}

} // namespace
} // namespace vkx::app::test
