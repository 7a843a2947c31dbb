// The rules for an account's custom header fields: identity headers refused, single-value
// headers kept once, extension headers in the order given, unsafe names and values refused.
#include "sip_custom_headers.h"

#include <gtest/gtest.h>

namespace {

TEST(CustomHeadersTest, AddRules) {
  struct Case {
    const char* name;
    const char* value;
    int expected;
  };
  const Case cases[] = {
      {"Call-ID", "abc@host", -1},
      {"call-id", "abc@host", -1},
      {"i", "abc@host", -1}, // compact form of Call-ID
      {"Via", "SIP/2.0/UDP evil", -1},
      {"CSeq", "1 INVITE", -1},
      {"X-Bad Name", "v", -1},
      {"X-Bad:Name", "v", -1},
      {"", "v", -1},
      {"X-Inject", "a\r\nVia: SIP/2.0/UDP evil", -1},
      {"X-Long", std::string(2000, 'a').c_str(), -1},
      {"X-Account", "one", 0},
      {"X-Account", "two", 0},
      {"Subject", "first", 0},
      {"Subject", "second", -2},
  };
  CustomHeaderMap headers;
  for (const Case& c : cases) {
    EXPECT_EQ(AddCustomHeader(c.name, headers, c.value), c.expected) << c.name;
  }
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers["X-Account"], (std::list<std::string>{"one", "two"}));
  EXPECT_EQ(headers["Subject"], (std::list<std::string>{"first"}));
}

TEST(CustomHeadersTest, ClearOneOrAll) {
  CustomHeaderMap headers;
  AddCustomHeader("X-A", headers, "1");
  AddCustomHeader("X-B", headers, "2");
  EXPECT_EQ(ClearCustomHeader("X-Unknown", headers), 0);
  EXPECT_EQ(headers.size(), 2u);
  EXPECT_EQ(ClearCustomHeader("X-A", headers), 0);
  EXPECT_EQ(headers.count("X-A"), 0u);
  EXPECT_EQ(ClearCustomHeader(nullptr, headers), 0);
  EXPECT_TRUE(headers.empty());
}

} // namespace
