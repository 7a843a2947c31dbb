// Attributing incoming requests to accounts: the five rules in their order, each shown by a
// request that an earlier rule does not catch.
#include "core_entries.h"
#include "core_library.h"
#include "sip_account_entries.h"
#include "sip_call_manager.h"
#include "sip_peer_harness.h"
#include "sip_user.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

using namespace sipharness;

namespace {

struct Request {
  std::string requestUri;
  std::string to; // empty: no To header
  std::string viaHost;
};

resip::SipMessage Make(const Request& r) {
  resip::SipMessage m = resip::SipMessage::makeRequest("INVITE", resip::Uri(r.requestUri));
  if (!r.to.empty()) {
    m.setTo(resip::NameAddr(r.to));
  }
  if (!r.viaHost.empty()) {
    resip::Via via;
    via.protocol = "UDP";
    via.host = r.viaHost;
    m.vias().push_back(via);
  }
  return m;
}

class AccountMatching : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(InPrivateNetwork());
    core_ = std::make_unique<CoreSession>(5060);
    ASSERT_EQ(core_->initResult(), 0);
    manager_ = CoreLibrary::Instance().sipManager();
    ASSERT_NE(manager_, nullptr);
    // Added in this order, so their ids ascend: the order in which rules visit them.
    alice_ = entries::AddUser(0, "alice", "pw", "", "example.com", "Alice", 0);
    aliceOther_ = entries::AddUser(0, "alice", "pw", "", "other.net", "Alice 2", 0);
    number_ = entries::AddUser(0, "1000", "pw", "", "pbx.example.org", "Ext", 0);
    ASSERT_LT(alice_, aliceOther_);
    ASSERT_LT(aliceOther_, number_);
    std::lock_guard lock(manager_->usersMutex());
    manager_->FindUser(aliceOther_)->contactRinstance = "AbC123";
  }

  int Match(const Request& r) {
    std::lock_guard lock(manager_->usersMutex());
    SipUser* user = manager_->FindAccountForRequest(Make(r));
    return user ? user->GetId() : -1;
  }

  std::unique_ptr<CoreSession> core_;
  SipCallManager* manager_ = nullptr;
  int alice_ = -1;
  int aliceOther_ = -1;
  int number_ = -1;
};

TEST_F(AccountMatching, RulesInOrder) {
  struct Case {
    const char* what;
    Request request;
    int* expected;
  };
  int none = -1;
  const Case cases[] = {
      {"rinstance wins over a To naming another account (rule 1), any case",
       {"sip:alice@192.0.2.1;rinstance=abc123", "<sip:alice@example.com>", ""},
       &aliceOther_},
      {"To equal to the address of record (rule 2)",
       {"sip:x@192.0.2.1", "<sip:alice@other.net;transport=UDP>", ""},
       &aliceOther_},
      {"same user on the second host, To and request URI alike",
       {"sip:alice@other.net", "<sip:alice@other.net>", ""},
       &aliceOther_},
      {"another user at the account's host, request URI user is the account's (rule 3)",
       {"sip:alice@192.0.2.1", "<sip:bob@EXAMPLE.com>", ""},
       &alice_},
      {"To user at the account's host (rule 3, case-insensitive)",
       {"sip:zz@192.0.2.1", "<sip:ALICE@example.com>", ""},
       &alice_},
      {"request URI user and the top Via's host (rule 4)",
       {"sip:1000@192.0.2.1", "<sip:someone@elsewhere.invalid>", "pbx.example.org"},
       &number_},
      {"request URI user equal to the user name only (rule 5)",
       {"sip:1000@192.0.2.1", "", ""},
       &number_},
      {"nothing matches", {"sip:nobody@192.0.2.1", "<sip:nobody@nowhere.invalid>", "h"}, &none},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Match(c.request), *c.expected) << c.what;
  }
}

} // namespace
