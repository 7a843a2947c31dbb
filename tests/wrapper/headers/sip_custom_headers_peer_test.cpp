// An account's custom headers reach the INVITE of its outgoing call, as SIPp sees it
// (inside this process's private network namespace).
#include "core_library.h"
#include "sip_account_entries.h"
#include "sip_call_entries.h"
#include "sip_call_manager.h"
#include "sip_peer_harness.h"

#include <gtest/gtest.h>

using namespace sipharness;

namespace {

TEST(CustomHeadersPeerTest, AppearInTheInviteOfAnOutgoingCall) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(
      {"sipp", "-sf", std::string(VKX_HEADER_SCENARIOS) + "/uas_check_custom_headers.xml", "-i",
       "127.0.0.1", "-p", "5070", "-m", "1", "-timeout", "30s", "-timeout_error", "-nostdin",
       "-trace_err", "-error_file", dir + "/errors.log", "-cp", "8888"},
      dir + "/sipp.out"));
  CoreSession core(5060);
  ASSERT_EQ(core.initResult(), 0);
  EXPECT_EQ(entries::SetUserCustomHeader(99, "X-Account", "one"), -2) << "unknown account";
  const int user = entries::AddUser(0, "alice", "pw", "", "127.0.0.1:5070", "Alice", 0);
  ASSERT_GE(user, 0);
  CoreLibrary::Instance().sipManager()->UserAddCodec(user, 0);
  EXPECT_EQ(entries::SetUserCustomHeader(user, "X-Account", "one"), 0);
  EXPECT_EQ(entries::SetUserCustomHeader(user, "X-Account", "two"), 0);
  EXPECT_EQ(entries::SetUserCustomHeader(user, "Subject", "first"), 0);
  EXPECT_EQ(entries::SetUserCustomHeader(user, "Subject", "second"), -2);
  EXPECT_EQ(entries::SetUserCustomHeader(user, "Call-ID", "x@y"), -1);
  EXPECT_EQ(entries::SetUserCustomHeader(user, "X-Drop", nullptr), -2);
  EXPECT_EQ(entries::ClearUserCustomHeader(user, "X-Unknown"), 0);
  core.PollFor(300); // SIPp is listening by then
  int callId = -1;
  ASSERT_EQ(entries::CallCreate(user, "bob", &callId), 0);
  // The SIP thread runs the call by itself; events need no polling here.
  const int status = sipp.Wait(20000);
  EXPECT_EQ(status, 0) << ReadFile(dir + "/sipp.out") << ReadFile(dir + "/errors.log");
}

} // namespace
