// An unsolicited message-waiting NOTIFY is taken only from the account's registrar (by its
// source address); one from any other address is refused with 403. SIPp sends it inside
// this process's private network namespace.
#include "sip_account_entries.h"
#include "sip_peer_harness.h"

#include <gtest/gtest.h>

using namespace sipharness;

namespace {

struct NotifyCase {
  const char* source;
  const char* scenario;
};

class MwiNotifySource : public ::testing::TestWithParam<NotifyCase> {};

TEST_P(MwiNotifySource, OnlyTheRegistrarIsHeard) {
  ASSERT_TRUE(InPrivateNetwork());
  const std::string dir = MakeTempDir();
  CoreSession core(5060);
  ASSERT_EQ(core.initResult(), 0);
  const int user = entries::AddUser(0, "alice", "pw", "", "127.0.0.1:5070", "Alice", 0);
  ASSERT_GE(user, 0);
  ChildProcess sipp;
  ASSERT_TRUE(sipp.Start(
      {"sipp", "-sf", std::string(VKX_HEADER_SCENARIOS) + "/" + GetParam().scenario, "-i",
       GetParam().source, "-p", "5070", "-m", "1", "-timeout", "20s", "-timeout_error", "-nostdin",
       "-trace_err", "-error_file", dir + "/errors.log", "-cp", "8888", "127.0.0.1:5060"},
      dir + "/sipp.out"));
  EXPECT_EQ(sipp.Wait(20000), 0) << ReadFile(dir + "/sipp.out") << ReadFile(dir + "/errors.log");
}

INSTANTIATE_TEST_SUITE_P(Table, MwiNotifySource,
                         ::testing::Values(NotifyCase{"127.0.0.1", "uac_mwi_notify_200.xml"},
                                           NotifyCase{"127.0.0.2", "uac_mwi_notify_403.xml"}));

} // namespace
