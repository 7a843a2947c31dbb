// Digest challenges to the requests of our own other than REGISTER (calls, subscriptions of
// the three packages, publications and messages) against SIPp inside this process's private
// network namespace. The peer challenges with 401 or 407, the test checks the answer's
// credentials (the header the challenge asks for, the challenge's realm and nonce, a digest
// that verifies with the account's password), the peer challenges the credentials again
// without stale=true, and nothing more may come: the request ends with its outcome.
#include "../common/call_event_record.h"
#include "../common/core_polling.h"
#include "core_entries.h"
#include "core_library.h"
#include "sip_account_entries.h"
#include "sip_call_entries.h"
#include "sip_call_manager.h"
#include "sip_peer_harness.h"
#include "sip_presence_entries.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/socket.h>

#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

using namespace sipharness;

namespace {

constexpr int kCorePort = 5060;
constexpr int kPeerPort = 5070;
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "s3cret-x";
constexpr const char* kRealm = "pbx.test"; // not the account's domain
// CredentialFault compares the answer's nonce with this and puts it into the expected digest, so
// the scenarios' first challenge has to carry exactly this value.
constexpr const char* kFirstNonce = "5f1c0a6b2e8d47a1b3c9d0e2f4a6b8c0";

// Returns a copy made under the lock, so the test can walk it while a callback records another
// event.
std::vector<calltest::CallEvent> Events() {
  std::lock_guard lock(calltest::gMutex);
  return calltest::gEvents;
}

// In this handler and the ones below, the number given to Record must be the slot that SetUp
// registers the handler under, since outcomes are matched by slot. The second argument is the user
// or contact the test later compares with its own id.
void OnMessagesWaiting(int user, int, int, int, int, int, const char*) {
  calltest::Record(5, user, 0);
}
void OnContactRetrying(int, int contact) {
  calltest::Record(54, contact, 0);
}
void OnPublicationFailed(int user) {
  calltest::Record(57, user, 0);
}
void OnMessageSent(int, int contact, int, int, const char*) {
  calltest::Record(59, contact, 0);
}
void OnMessageFailed(int, int contact, int, int, const char*, int error) {
  calltest::Record(60, contact, error);
}

// Gives lower-case hex, 32 characters for MD5's 16 bytes. The case matters because HA1 and HA2
// enter the final digest as text, not as bytes.
std::string Md5Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_md5(), nullptr);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    // Two digits are forced, so a byte of 10 gives "0a" and not "a"; the buffer holds both digits
    // and the terminator.
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// The requests SIPp received, each as its text, in order.
std::vector<std::string> ReceivedRequests(const std::string& messageLog) {
  std::vector<std::string> out;
  const std::string mark = "message received";
  for (std::size_t at = messageLog.find(mark); at != std::string::npos;) {
    const std::size_t next = messageLog.find(mark, at + mark.size());
    // A message runs up to the next mark; for the last one the count stays npos, which takes the
    // rest of the log.
    std::string message = messageLog.substr(at, next == std::string::npos ? next : next - at);
    // Skips the remainder of the log's own line and the blank lines after it, so the text starts
    // at the SIP start line. The test relies on that when it compares the method at position 0.
    const std::size_t start = message.find_first_not_of("\r\n", message.find('\n'));
    if (start != std::string::npos && message.compare(start, 8, "SIP/2.0 ") != 0) {
      out.push_back(message.substr(start));
    }
    at = next;
  }
  return out;
}

// The value of the first header `name` (case as SIPp logged it, which is as we sent it, or
// its compact form absent), empty when there is none.
std::string HeaderValue(const std::string& message, const std::string& name) {
  // The newline in front makes the name match only at the start of a line: looking for
  // Authorization does not hit Proxy-Authorization, where a hyphen comes before it.
  const std::string key = "\n" + name + ":";
  const std::size_t at = message.find(key);
  if (at == std::string::npos) {
    return {};
  }
  // With an empty value both searches stop at the same line end and the result is empty, so
  // callers cannot tell an empty header from a missing one.
  const std::size_t begin = message.find_first_not_of(' ', at + key.size());
  const std::size_t end = message.find_first_of("\r\n", begin);
  return message.substr(begin, end - begin);
}

// The parameters of a Digest credential: name -> value without quotes.
std::map<std::string, std::string> DigestParams(const std::string& value) {
  std::map<std::string, std::string> params;
  // A search from position 0 backwards is a test for the prefix. Another scheme or an empty value
  // gives an empty map, which CredentialFault reports as missing credentials.
  if (value.rfind("Digest ", 0) != 0) {
    return params;
  }
  std::size_t at = 7;
  while (at < value.size()) {
    // Steps over the comma and spaces left by the previous parameter. For realm="pbx.test",
    // nc=00000001 the first round stops after the closing quote, and this moves on to the n of nc.
    at = value.find_first_not_of(" ,", at);
    if (at == std::string::npos) {
      break;
    }
    const std::size_t eq = value.find('=', at);
    if (eq == std::string::npos) {
      break;
    }
    const std::string name = value.substr(at, eq - at);
    std::string text;
    // A quoted value is read up to its closing quote, because it may contain commas that do not
    // separate parameters.
    if (eq + 1 < value.size() && value[eq + 1] == '"') {
      const std::size_t close = value.find('"', eq + 2);
      text = value.substr(eq + 2, close - eq - 2);
      at = close == std::string::npos ? value.size() : close + 1;
    } else {
      const std::size_t comma = value.find(',', eq + 1);
      text = value.substr(eq + 1, comma == std::string::npos ? comma : comma - eq - 1);
      at = comma == std::string::npos ? value.size() : comma;
    }
    params[name] = text;
  }
  return params;
}

// Checks the credentials of `request` (the answer to the first challenge) the way a server
// does, naming what is wrong; empty when they verify.
std::string CredentialFault(const std::string& request, const std::string& method, int status) {
  const std::string wanted = status == 407 ? "Proxy-Authorization" : "Authorization";
  const std::string other = status == 407 ? "Authorization" : "Proxy-Authorization";
  // Looked at first, so a request that carries both headers fails even if the wanted one is right.
  if (!HeaderValue(request, other).empty()) {
    return "credentials sent in " + other;
  }
  const auto p = DigestParams(HeaderValue(request, wanted));
  if (p.empty()) {
    return "no " + wanted + " with Digest credentials";
  }
  // The count comes before at() here and in the checks below, because at() throws for a missing
  // name and would hide the reason for the failure.
  if (p.count("username") == 0 || p.at("username") != kUser) {
    return "wrong user name";
  }
  if (p.count("realm") == 0 || p.at("realm") != kRealm) {
    return "credentials for another realm";
  }
  if (p.count("nonce") == 0 || p.at("nonce") != kFirstNonce) {
    return "not the challenge's nonce";
  }
  // The digest below is the form with qop, which needs nc and cnonce as well; an answer in the
  // older form without them is rejected here.
  if (p.count("uri") == 0 || p.count("response") == 0 || p.count("qop") == 0 ||
      p.count("nc") == 0 || p.count("cnonce") == 0) {
    return "incomplete credentials";
  }
  // The realm and nonce can come from the constants because the checks above have already found
  // them equal to the answer's. HA2 covers just the method and the uri, which is the rule for qop
  // "auth"; an answer with "auth-int" would not verify.
  const std::string ha1 = Md5Hex(std::string(kUser) + ":" + kRealm + ":" + kPassword);
  const std::string ha2 = Md5Hex(method + ":" + p.at("uri"));
  const std::string expected = Md5Hex(ha1 + ":" + kFirstNonce + ":" + p.at("nc") + ":" +
                                      p.at("cnonce") + ":" + p.at("qop") + ":" + ha2);
  return p.at("response") == expected ? std::string() : "the digest does not verify";
}

enum class Request { Invite, SubscribeMwi, SubscribePresence, SubscribeDialog, Publish, Message };

// One row of the table. The method is used three times: written into the scenario, used to pick
// the requests out of SIPp's log, and hashed into HA2.
struct ChallengeCase {
  const char* name;
  Request request;
  const char* method;
  const char* event; // the Event header of the request, where it has one
  // The outcome the core reports once the credentials are refused: the slot and its value
  // (-1: not checked); slot 0: the request ends without an event.
  int slot;
  int value;
};

const ChallengeCase kCases[] = {
    // Refused credentials on a call are "not authorised" (57), as for a registration.
    {"Invite", Request::Invite, "INVITE", nullptr, 12, 57},
    // A mailbox and a line watch are retried later, quietly; a contact's presence says it
    // retries.
    {"SubscribeMessageWaiting", Request::SubscribeMwi, "SUBSCRIBE", "message-summary", 0, -1},
    {"SubscribePresence", Request::SubscribePresence, "SUBSCRIBE", "presence", 54, -1},
    {"SubscribeDialog", Request::SubscribeDialog, "SUBSCRIBE", "dialog", 0, -1},
    // Refused credentials end a publication.
    {"Publish", Request::Publish, "PUBLISH", "presence", 57, -1},
    {"Message", Request::Message, "MESSAGE", nullptr, 60, -1},
};

class ChallengedRequest
    : public ::testing::TestWithParam<std::tuple<ChallengeCase, int, std::string>> {
protected:
  void SetUp() override {
    ASSERT_TRUE(InPrivateNetwork());
    {
      std::lock_guard lock(calltest::gMutex);
      calltest::gEvents.clear();
    }
    dir_ = MakeTempDir();
    entries::StartDebugLog((dir_ + "/core.log").c_str());
    entries::CreateCallbacks(kCallbackVersion, &cb_);
    // An event is seen only if its slot is listed here. Slots 5, 8, 15, 22 and 59 are in no row of
    // kCases, so an event there counts as an unexpected outcome and fails the test.
    const std::pair<int, void*> slots[] = {{5, reinterpret_cast<void*>(&OnMessagesWaiting)},
                                           {6, reinterpret_cast<void*>(&calltest::OnCreate)},
                                           {8, reinterpret_cast<void*>(&calltest::OnAccept)},
                                           {12, reinterpret_cast<void*>(&calltest::OnRejected)},
                                           {15, reinterpret_cast<void*>(&calltest::OnHangup)},
                                           {22, reinterpret_cast<void*>(&calltest::OnFailure)},
                                           {54, reinterpret_cast<void*>(&OnContactRetrying)},
                                           {57, reinterpret_cast<void*>(&OnPublicationFailed)},
                                           {59, reinterpret_cast<void*>(&OnMessageSent)},
                                           {60, reinterpret_cast<void*>(&OnMessageFailed)}};
    for (const auto& [slot, fn] : slots) {
      cb_->setSlot(slot, fn);
    }
    ASSERT_EQ(entries::Init(cb_, kCorePort, 0), 0);
    // Reached only when Init returned 0, because a failed ASSERT leaves SetUp at once. TearDown
    // still runs then and must not shut down a core that never started.
    initialised_ = true;
  }
  // The callbacks are freed after Shutdown, because Init handed them to the core.
  void TearDown() override {
    peer_.Stop();
    if (initialised_) {
      entries::Shutdown();
    }
    entries::FreeCallbacks(cb_);
    entries::StopDebugLog();
  }

  std::string Logs() const {
    return "logs in " + dir_ + "\n" + ReadFile(dir_ + "/sipp.out") + ReadFile(dir_ + "/errors.log");
  }

  std::string dir_;
  CoreEventCallbacks* cb_ = nullptr;
  bool initialised_ = false;
  ChildProcess peer_;
};

// The scenario with the request, the challenge's status and its header written in.
std::string ScenarioFor(const ChallengeCase& c, int status, const std::string& dir) {
  const bool invite = c.request == Request::Invite;
  std::string text = ReadFile(std::string(VKX_SIP_SCENARIOS) + "/" +
                              (invite ? "challenge_refused_invite.xml" : "challenge_refused.xml"));
  const std::pair<std::string, std::string> fills[] = {
      {"[$method]", c.method},
      {"[$status]", status == 407 ? "407 Proxy Authentication Required" : "401 Unauthorized"},
      {"[$challenge]", status == 407 ? "Proxy-Authenticate" : "WWW-Authenticate"}};
  for (const auto& [mark, value] : fills) {
    // The search resumes where the value was put in, which ends only because no value contains its
    // own mark.
    for (std::size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at)) {
      text.replace(at, mark.size(), value);
    }
  }
  const std::string path = dir + "/scenario.xml";
  WriteFile(path, text);
  return path;
}

TEST_P(ChallengedRequest, AnsweredOnceWithVerifiedCredentialsThenGivenUp) {
  const auto& [c, status, transport] = GetParam();
  const bool tcp = transport == "TCP";
  // SIPp's exit status is the verdict: it handles a single call, and -timeout_error turns its 20 s
  // limit into a failure instead of a normal end. The message log is read back below for the
  // credentials.
  ASSERT_TRUE(peer_.Start({"sipp",
                           "-sf",
                           ScenarioFor(c, status, dir_),
                           "-i",
                           "127.0.0.1",
                           "-p",
                           std::to_string(kPeerPort),
                           "-t",
                           tcp ? "t1" : "u1",
                           "-m",
                           "1",
                           "-timeout",
                           "20s",
                           "-timeout_error",
                           "-nostdin",
                           "-trace_msg",
                           "-message_file",
                           dir_ + "/messages.log",
                           "-trace_err",
                           "-error_file",
                           dir_ + "/errors.log",
                           "-cp",
                           "8888"},
                          dir_ + "/sipp.out"));
  // SIPp must be listening before the core sends anything, or the first request could find no one
  // there.
  ASSERT_TRUE(WaitForPort(tcp ? SOCK_STREAM : SOCK_DGRAM, kPeerPort, 10000)) << Logs();

  const std::string domain = "127.0.0.1:" + std::to_string(kPeerPort);
  const int alice = entries::AddUser(0, kUser, kPassword, "", domain.c_str(), "Alice", 0);
  ASSERT_GT(alice, 0);
  ASSERT_EQ(entries::SetUserTransport(alice, tcp ? 1 : 0), 0);
  // Publications alone: no watcher-information subscription beside them.
  ASSERT_EQ(entries::SetUserPublishOption(alice, 0), 0);
  // The id the outcome must carry. It stays the account for the mailbox and the publication; the
  // other cases overwrite it with the new call or contact.
  int id = alice;
  switch (c.request) {
  case Request::Invite:
    ASSERT_EQ(entries::CallCreate(alice, "bob", &id), 0);
    break;
  case Request::SubscribeMwi:
    ASSERT_EQ(entries::UserSubscribeMwi(alice, 60), 0);
    break;
  case Request::SubscribePresence:
    // The last argument picks the package: 1 subscribes to presence, 2 in the next case to dialog.
    ASSERT_EQ(entries::AddContactWithFlags(alice, "bob", &id, 60, 0, 1), 0);
    break;
  case Request::SubscribeDialog:
    ASSERT_EQ(entries::AddContactWithFlags(alice, "bob", &id, 60, 0, 2), 0);
    break;
  case Request::Publish:
    ASSERT_EQ(entries::PublishStatus(alice, 1, "in", 60), 0);
    break;
  case Request::Message: {
    ASSERT_EQ(entries::AddContactWithFlags(alice, "bob", &id, 0, 0, 0), 0);
    int messageId = -1;
    ASSERT_EQ(entries::SendMessage(id, "see you at noon", 15, &messageId), 0);
    break;
  }
  }

  // SIPp ends well only when no third request came within its 3 s after the second challenge.
  int sippStatus = -1;
  // While SIPp runs, TryWait gives -1. If it is still running after 20 s the status stays -1 and
  // the check for 0 fails.
  calltest::PollEventsUntil(
      [&] {
        sippStatus = peer_.TryWait();
        return sippStatus != -1;
      },
      20000);
  // The condition is never true, so this polls for the full 300 ms and lets late or surplus events
  // come in before they are counted.
  calltest::PollEventsUntil([] { return false; }, 300);
  EXPECT_EQ(sippStatus, 0) << Logs();

  std::vector<std::string> requests;
  for (const std::string& r : ReceivedRequests(ReadFile(dir_ + "/messages.log"))) {
    // Leaves out requests of other methods, such as the ACKs that answer the refusals of an
    // INVITE.
    if (r.rfind(std::string(c.method) + " ", 0) == 0) {
      requests.push_back(r);
    }
  }
  // Has to be an ASSERT, since the lines below index both requests.
  ASSERT_EQ(requests.size(), 2u) << "the request and its one answer to the challenge\n" << Logs();
  EXPECT_TRUE(HeaderValue(requests[0], "Authorization").empty());
  EXPECT_TRUE(HeaderValue(requests[0], "Proxy-Authorization").empty());
  EXPECT_EQ(CredentialFault(requests[1], c.method, status), "") << requests[1];
  if (c.event) {
    // Compares the beginning only, so parameters after the package name are accepted.
    EXPECT_EQ(HeaderValue(requests[1], "Event").rfind(c.event, 0), 0u) << requests[1];
  }

  std::vector<calltest::CallEvent> outcomes;
  for (const calltest::CallEvent& e : Events()) {
    // Slot 6 reports that the call was created, not how it ended.
    if (e.slot != 6) {
      outcomes.push_back(e);
    }
  }
  if (c.slot == 0) {
    // The message is built only when the check fails, so front() is never called on an empty list.
    EXPECT_TRUE(outcomes.empty()) << "slot " << outcomes.front().slot;
  } else {
    ASSERT_EQ(outcomes.size(), 1u) << Logs();
    EXPECT_EQ(outcomes[0].slot, c.slot);
    EXPECT_EQ(outcomes[0].id, id);
    if (c.value >= 0) {
      EXPECT_EQ(outcomes[0].value, c.value);
    }
  }
  if (c.request == Request::Invite) {
    // The refused call must also be gone from the manager, not just reported.
    EXPECT_EQ(CoreLibrary::Instance().sipManager()->CallCount(), 0);
  }
}

// Six requests, two statuses and two transports make 24 tests, with names such as Invite_407_TCP.
// The row names must stay unique and free of characters other than letters, digits and
// underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Table, ChallengedRequest,
                         ::testing::Combine(::testing::ValuesIn(kCases),
                                            ::testing::Values(401, 407),
                                            ::testing::Values("UDP", "TCP")),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::to_string(std::get<1>(info.param)) + "_" +
                                  std::get<2>(info.param);
                         });

} // namespace
