// The shared fixture of the line tests: globals with the English texts, three lines, the event
// handlers installed, one SIP account registered with the stand-in core, and the core's record
// of calls.
#pragma once

#include "account_system.h"
#include "app_globals.h"
#include "audio_system.h"
#include "core_binding.h"
#include "core_event_handlers.h"
#include "language_system.h"
#include "log_service.h"
#include "phone_lines.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <memory>
#include <string>

// Readable QString values in failure messages.
inline void PrintTo(const QString& text, std::ostream* os) {
  *os << '"' << text.toStdString() << '"';
}

namespace vkx::app::test {

// Looks the function up by name on each call, so it uses whichever library is loaded at that
// moment. SetUp calls it once and drops the result, which keeps the calls made by the startup
// registration out of a test's first reading.
inline std::string TakeCoreCalls() {
  using TakeFn = int (*)(char*, int);
  auto take = reinterpret_cast<TakeFn>(VoipLibrary::Instance().GetLibraryProc("FakeCoreTakeCalls"));
  std::string buffer(65536, '\0');
  take(buffer.data(), static_cast<int>(buffer.size()));
  // Going through c_str() cuts the text at the first zero byte: a record of 3 characters comes
  // back with length 3, not 65536.
  return buffer.c_str();
}

inline void SetFake(const char* name, int value) {
  using SetFn = void (*)(const char*, int);
  reinterpret_cast<SetFn>(VoipLibrary::Instance().GetLibraryProc("FakeCoreSet"))(name, value);
}

class LinesFixture : public testing::Test {
protected:
  void SetUp() override {
    // The library instance is shared by the whole process, so one left loaded by an earlier test
    // is dropped first.
    VoipLibrary::Instance().UnloadForTests();
    std::string error;
    ASSERT_TRUE(VoipLibrary::Instance().Load(FAKE_LINE_CORE_PATH, error)) << error;
    SetFake("reset", 0);
    log.SetEchoToStderr(false);
    log.SetMaxLevel(3);
    log.SetLogForm([this](const QString& line) { logged << line; });
    globals = std::make_unique<TGlobalPhoneVariables>(&log);
    ASSERT_TRUE(globals->LanguageSystem()->SetLanguageByName(QStringLiteral("English")));
    globals->DataFolder = data.path() + "/";
    globals->ExeFolder = data.path() + "/exe/";
    globals->WindowsUserName = QStringLiteral("jsmith");
    lines = std::make_unique<TPhoneLines>(*globals, 3);
    handlers = std::make_unique<TCoreEventHandlers>(*globals, *lines);
    handlers->Install(nullptr);
    // Deferred work is only queued here: nothing runs until a test calls the entries of `deferred`
    // itself, which lets it check the state before and after.
    handlers->Defer = [this](std::function<void()> work) { deferred.push_back(std::move(work)); };
    auto a = std::make_unique<TAccount>();
    a->Name = QStringLiteral("office");
    a->UserName = QStringLiteral("alice");
    a->Host = QStringLiteral("127.0.0.1");
    a->Context = QStringLiteral("127.0.0.1");
    a->UseStun = 0;
    account = globals->AccountSystem()->AddAccount(std::move(a));
    globals->AccountSystem()->RegisterOnStartup();
    TakeCoreCalls();
    logged.clear();
  }
  void TearDown() override {
    // Reverse order of creation: the handlers were built on the lines and globals, and the lines
    // on the globals. The library goes last, after the objects that use it.
    handlers.reset();
    lines.reset();
    globals.reset();
    VoipLibrary::Instance().UnloadForTests();
  }

  // Matches case-sensitively within single entries, so a text that spans two logged lines is not
  // found.
  bool LoggedContains(const QString& text) const {
    for (const QString& line : logged) {
      if (line.contains(text)) {
        return true;
      }
    }
    return false;
  }
  // An incoming call on the account, ringing on the first free line.
  TPhoneLine* Ring(int callId, const char* name = "Anna", const char* number = "201") {
    handlers->IncomingCall(true, account->UserId, callId, name, number, "sip:201@pbx", "300", -1);
    // Starts as null so the result is defined even if FindCall sets no line.
    TPhoneLine* line = nullptr;
    lines->FindCall(callId, &line);
    return line;
  }

  QTemporaryDir data;
  TLogSystem log;
  QStringList logged;
  std::unique_ptr<TGlobalPhoneVariables> globals;
  std::unique_ptr<TPhoneLines> lines;
  std::unique_ptr<TCoreEventHandlers> handlers;
  std::vector<std::function<void()>> deferred;
  // Owned by the account system in `globals`, so it is invalid once TearDown resets them.
  TAccount* account = nullptr;
};

} // namespace vkx::app::test
