// The core shut down while its server leaves a request unanswered: a registrar that answers
// only some methods, on 127.0.0.1 inside this process's private network namespace. The
// shutdown must not wait for answers that never come: the user agent is released whole (no
// "leaving the user agent", no forced end of the dialog manager), and a run of the same cycle
// under valgrind's memcheck finds nothing lost. An answered subscription still gets its
// un-SUBSCRIBE on the way down.
#include "../common/core_polling.h"
#include "appl_event_queue.h"
#include "core_entries.h"
#include "core_library.h"
#include "raw_sip_endpoint.h"
#include "sip_account_entries.h"
#include "sip_peer_harness.h"
#include "sip_presence_entries.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

using namespace sipharness;

namespace {

constexpr int kPeerPort = 5070;

std::string MethodOf(const std::string& request) {
  return request.substr(0, request.find(' '));
}

// A server at 127.0.0.1:kPeerPort that answers 200 to the methods it is given and stays silent
// to every other request; it keeps each request it got. Its thread ends with it.
class SelectiveServer {
public:
  explicit SelectiveServer(std::set<std::string> answered)
      : answered_(std::move(answered)), endpoint_("127.0.0.1", SOCK_DGRAM, kPeerPort) {
    thread_ = std::thread([this] { Run(); });
  }
  ~SelectiveServer() {
    stop_ = true;
    thread_.join();
  }
  SelectiveServer(const SelectiveServer&) = delete;
  SelectiveServer& operator=(const SelectiveServer&) = delete;

  bool ok() const { return endpoint_.ok(); }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  // Whether a request of `method` (with `header` holding `value` where given) came.
  bool Got(const std::string& method, const std::string& header = "",
           const std::string& value = "") {
    for (const std::string& r : Requests()) {
      if (MethodOf(r) == method && (header.empty() || Header(r, header) == value)) {
        return true;
      }
    }
    return false;
  }

private:
  void Run() {
    while (!stop_) {
      std::optional<std::string> message = endpoint_.Receive(50);
      if (!message || StatusOf(*message) != 0) {
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(*message);
      }
      const std::string method = MethodOf(*message);
      if (answered_.count(method) != 0) {
        endpoint_.Send(AnswerOk(*message, method));
        if (method == "SUBSCRIBE" && Header(*message, "Expires") != "0") {
          endpoint_.Send(Notify(*message));
        }
      }
    }
  }
  // A 200 that makes a dialog where the request asks for one, and keeps bindings and
  // subscriptions for a minute.
  static std::string AnswerOk(const std::string& request, const std::string& method) {
    std::string answer = RawEndpoint::Answer(request, 200, "OK");
    const std::string to = Header(request, "To");
    const std::string tagged = to.find(";tag=") == std::string::npos ? to + ";tag=srv1" : to;
    answer.replace(answer.find("To: " + to), 4 + to.size(), "To: " + tagged);
    std::string extra;
    if (method == "REGISTER") {
      const std::string contact = Header(request, "Contact");
      if (!contact.empty() && Header(request, "Expires") != "0") {
        extra = "Contact: " + contact + ";expires=60\r\n";
      }
    } else if (method == "SUBSCRIBE") {
      extra = "Contact: <sip:server@127.0.0.1:" + std::to_string(kPeerPort) +
              ">\r\nExpires: " + (Header(request, "Expires") == "0" ? "0" : "60") + "\r\n";
    }
    answer.insert(answer.find("Content-Length:"), extra);
    return answer;
  }

  // The first NOTIFY of an answered subscription to a mailbox: one new voice message.
  static std::string Notify(const std::string& subscribe) {
    static int serial = 0;
    const std::string body = "Messages-Waiting: yes\r\nVoice-Message: 1/0\r\n";
    std::string target = Header(subscribe, "Contact");
    target = target.substr(target.find('<') + 1);
    target = target.substr(0, target.find('>'));
    std::string out = "NOTIFY " + target + " SIP/2.0\r\n";
    out += "Via: SIP/2.0/UDP 127.0.0.1:" + std::to_string(kPeerPort) + ";branch=z9hG4bK-notify" +
           std::to_string(++serial) + "\r\n";
    out += "Max-Forwards: 70\r\n";
    out += "From: " + Header(subscribe, "To") + ";tag=srv1\r\n";
    out += "To: " + Header(subscribe, "From") + "\r\n";
    out += "Call-ID: " + Header(subscribe, "Call-ID") + "\r\n";
    out += "CSeq: 1 NOTIFY\r\n";
    out += "Contact: <sip:server@127.0.0.1:" + std::to_string(kPeerPort) + ">\r\n";
    out += "Event: " + Header(subscribe, "Event") + "\r\n";
    out += "Subscription-State: active;expires=60\r\n";
    out += "Content-Type: application/simple-message-summary\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    return out;
  }

  const std::set<std::string> answered_;
  RawEndpoint endpoint_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

std::atomic<int> gRegistered{0};
std::atomic<int> gMailboxReports{0};

void OnRegistered(int, const char*, int, int) {
  ++gRegistered;
}
void OnMessagesWaiting(int, int, int, int, int, int, const char*) {
  ++gMailboxReports;
}

// The core, with the events these tests wait for recorded; shut down when it goes.
class Core {
public:
  Core() {
    gRegistered = 0;
    gMailboxReports = 0;
    entries::CreateCallbacks(kCallbackVersion, &callbacks_);
    callbacks_->setSlot(1, reinterpret_cast<void*>(&OnRegistered));
    callbacks_->setSlot(5, reinterpret_cast<void*>(&OnMessagesWaiting));
    initResult_ = entries::Init(callbacks_, 5060, 0);
  }
  ~Core() {
    if (initResult_ == 0) {
      entries::Shutdown();
    }
    entries::FreeCallbacks(callbacks_);
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;
  int initResult() const { return initResult_; }

private:
  CoreEventCallbacks* callbacks_ = nullptr;
  int initResult_ = -1;
};

struct SilentServerCase {
  const char* name;
  // What the server answers; every other request stays unanswered.
  std::set<std::string> answered;
  // What the account asks for once it is registered (or has sent its REGISTER).
  std::function<void(int user)> start;
  // The request that must have reached the server before the core shuts down.
  const char* method;
  const char* event; // its Event header, where it has one
  // Whether the server, having answered that SUBSCRIBE, must see its un-SUBSCRIBE.
  bool unsubscribed;
};

void PrintTo(const SilentServerCase& c, std::ostream* out) {
  *out << c.name;
}

void Nothing(int) {}
void SubscribeMailbox(int user) {
  ASSERT_EQ(entries::UserSubscribeMwi(user, 60), 0);
}
void PublishPresence(int user) {
  ASSERT_EQ(entries::PublishStatus(user, 1, "in", 60), 0);
}
void WatchBuddy(int user) {
  int contact = 0;
  ASSERT_EQ(entries::AddContact(user, "bob", &contact, 60), 0);
}

const SilentServerCase kCases[] = {
    {"RegisterUnanswered", {}, Nothing, "REGISTER", "", false},
    {"MailboxSubscribeUnanswered",
     {"REGISTER"},
     SubscribeMailbox,
     "SUBSCRIBE",
     "message-summary",
     false},
    {"PresenceSubscribeUnanswered", {"REGISTER"}, WatchBuddy, "SUBSCRIBE", "presence", false},
    {"PublishUnanswered", {"REGISTER"}, PublishPresence, "PUBLISH", "presence", false},
    {"MailboxSubscribeAnswered",
     {"REGISTER", "SUBSCRIBE"},
     SubscribeMailbox,
     "SUBSCRIBE",
     "message-summary",
     true},
};

class SilentServerShutdown : public ::testing::TestWithParam<SilentServerCase> {};

TEST_P(SilentServerShutdown, ReleasesTheUserAgentWithoutWaitingForAnswers) {
  ASSERT_TRUE(InPrivateNetwork());
  const SilentServerCase& c = GetParam();
  SelectiveServer server(c.answered);
  ASSERT_TRUE(server.ok());
  const std::string dir = MakeTempDir();
  const std::string log = dir + "/core.log";
  entries::StartDebugLog(log.c_str());
  auto core = std::make_unique<Core>();
  ASSERT_EQ(core->initResult(), 0);
  const std::string domain = "127.0.0.1:" + std::to_string(kPeerPort);
  const int user = entries::AddUser(0, "alice", "pw", "", domain.c_str(), "Alice", 0);
  ASSERT_GT(user, 0);
  ASSERT_EQ(entries::RegisterUser(user), 0);
  if (c.answered.count("REGISTER") != 0) {
    ASSERT_TRUE(calltest::PollEventsUntil([] { return gRegistered > 0; }, 10000))
        << "not registered; core log: " << log;
  }
  c.start(user);
  const std::string eventHeader = c.event[0] ? "Event" : "";
  ASSERT_TRUE(
      calltest::PollEventsUntil([&] { return server.Got(c.method, eventHeader, c.event); }, 10000))
      << c.method << " never reached the server; core log: " << log;
  if (c.unsubscribed) {
    // The subscription is in place: its first NOTIFY has reached the program.
    ASSERT_TRUE(calltest::PollEventsUntil([] { return gMailboxReports > 0; }, 10000))
        << "no mailbox report; core log: " << log;
  }

  core.reset(); // entries::Shutdown
  entries::StopDebugLog();

  const std::string text = ReadFile(log);
  EXPECT_EQ(text.find("leaving the user agent"), std::string::npos) << "core log: " << log;
  EXPECT_EQ(text.find("forcing DUM shutdown"), std::string::npos) << "core log: " << log;
  EXPECT_NE(text.find("Ready to shutdown DUM"), std::string::npos) << "core log: " << log;
  if (c.unsubscribed) {
    EXPECT_TRUE(server.Got("SUBSCRIBE", "Expires", "0"))
        << "no un-SUBSCRIBE for the answered subscription; core log: " << log;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SilentServerShutdown, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
