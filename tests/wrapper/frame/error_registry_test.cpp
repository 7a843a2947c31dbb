// Cause codes and extended error records.
#include "core_entries.h"
#include "error_registry.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct CauseCase {
  const char* what;
  int (*map)(int);
  int input;
  int cause;
};

void PrintTo(const CauseCase& c, std::ostream* os) {
  *os << c.what << " " << c.input;
}

int Internal(int index) {
  return vkx::ReportSipError(index, 1, vkx::kScopeCall, 1, "f", "ctx");
}
int Sip(int status) {
  return vkx::ReportSipResponseError("ctx", vkx::SipFailure{true, true, status, "r"},
                                     vkx::kScopeCall, 1, "f", 1);
}

class CauseTable : public ::testing::TestWithParam<CauseCase> {
protected:
  void SetUp() override { vkx::ErrorRegistry::Instance().setExtendedErrorsEnabled(false); }
};

TEST_P(CauseTable, MapsToTheReleaseCause) {
  const CauseCase& c = GetParam();
  EXPECT_EQ(c.map(c.input), c.cause) << c.what << " " << c.input;
}

INSTANTIATE_TEST_SUITE_P(
    AllSources, CauseTable,
    ::testing::Values(
        CauseCase{"internal", &Internal, 13, 102}, CauseCase{"internal", &Internal, 40, 127},
        CauseCase{"internal", &Internal, -1, 127}, CauseCase{"internal", &Internal, 22, 16},
        CauseCase{"internal", &Internal, 34, 111}, CauseCase{"sip", &Sip, 486, 17},
        CauseCase{"sip", &Sip, 422, 127}, CauseCase{"sip", &Sip, 199, 127},
        CauseCase{"sip", &Sip, 250, 16}, CauseCase{"sip", &Sip, 923, 63},
        CauseCase{"sip", &Sip, 400, 127}, CauseCase{"sip", &Sip, 404, 3},
        CauseCase{"sip", &Sip, 999, 127}, CauseCase{"sip", &vkx::SipStatusToCause, 606, 58},
        CauseCase{"sip", &vkx::SipStatusToCause, 0, 127},
        CauseCase{"http", &vkx::HttpStatusToCause, 302, 41},
        CauseCase{"http", &vkx::HttpStatusToCause, 404, 3},
        CauseCase{"http", &vkx::HttpStatusToCause, 407, 57},
        CauseCase{"http", &vkx::HttpStatusToCause, 204, 16},
        CauseCase{"http", &vkx::HttpStatusToCause, 500, 127},
        CauseCase{"curl", &vkx::CurlErrorToCause, 0, 16},
        CauseCase{"curl", &vkx::CurlErrorToCause, 6, 38},
        CauseCase{"curl", &vkx::CurlErrorToCause, 28, 102},
        CauseCase{"curl", &vkx::CurlErrorToCause, 67, 57},
        CauseCase{"curl", &vkx::CurlErrorToCause, 86, 79},
        CauseCase{"curl", &vkx::CurlErrorToCause, 7, 127}));

TEST(SipFailure, WithoutAResponseGives127) {
  vkx::ErrorRegistry::Instance().setExtendedErrorsEnabled(false);
  EXPECT_EQ(vkx::ReportSipResponseError("ctx", vkx::SipFailure{}, 2, 1, "f", 1), 127);
}

class ExtendedErrors : public ::testing::Test {
protected:
  void SetUp() override {
    vkx::ErrorRegistry::Instance().ResetForTest();
    entries::SetExtendedErrors(1);
  }
  void TearDown() override {
    entries::SetExtendedErrors(0);
    vkx::ErrorRegistry::Instance().ResetForTest();
  }
};

TEST_F(ExtendedErrors, IdsCarryCounterAndCause) {
  const int first = Internal(22); // cause 16
  const int second = Sip(500);    // SIP 500 -> 41
  EXPECT_EQ(first, 272);
  EXPECT_EQ(second, (2 << 8) | 41);
  EXPECT_EQ(first % 128, 16);

  int cause, protocol, kind, code, line, linked;
  const char *text, *file, *context;
  ASSERT_EQ(entries::GetExtendedError(second, &cause, &protocol, &kind, &code, &text, &file, &line,
                                      &context, &linked),
            0);
  EXPECT_EQ(cause, 41);
  EXPECT_EQ(kind, vkx::kErrorSipNetwork);
  EXPECT_EQ(code, 500);
  EXPECT_STREQ(text, "r");
  EXPECT_EQ(linked, 0);
  // Outputs the caller leaves null are not written through.
  EXPECT_EQ(entries::GetExtendedError(second, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      nullptr, nullptr, nullptr),
            0);
}

TEST_F(ExtendedErrors, NextRecordFor127AfterOneFor16) {
  EXPECT_EQ(Internal(22), 272);
  EXPECT_EQ(Internal(0), 639);
}

TEST_F(ExtendedErrors, CreatedRecordLinksOnlyToAStoredOne) {
  int base = 0;
  ASSERT_EQ(entries::CreateExtendedError(&base, 17, 0, 1, 23, "busy", 2, 44, "a.cpp", 7, "ctx", 0),
            0);
  int linkedRecord = 0;
  entries::CreateExtendedError(&linkedRecord, 16, 0, 1, 22, "t", 2, 44, "a", 1, "c", base);
  int orphan = 0;
  entries::CreateExtendedError(&orphan, 16, 0, 1, 22, "t", 2, 45, "a", 1, "c", 123456);

  int linked = -1;
  entries::GetExtendedError(linkedRecord, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr, &linked);
  EXPECT_EQ(linked, base);
  entries::GetExtendedError(orphan, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                            nullptr, &linked);
  EXPECT_EQ(linked, 0);

  int scope = 0, object = 0;
  EXPECT_EQ(entries::GetExtendedErrorCode(base, &scope, &object), 0);
  EXPECT_EQ(scope, 2);
  EXPECT_EQ(object, 44);

  entries::DeleteExtendedError(0, 44); // every record of object 44
  EXPECT_EQ(entries::GetExtendedErrorCode(base, &scope, &object), -2);
  EXPECT_EQ(entries::GetExtendedErrorCode(orphan, &scope, &object), 0);
  entries::DeleteExtendedError(0, -1); // everything
  EXPECT_EQ(entries::GetExtendedErrorCode(orphan, &scope, &object), -2);
}

TEST(ExtendedErrorsOff, CreateReturnsTheBareCause) {
  entries::SetExtendedErrors(0);
  int id = 0;
  EXPECT_EQ(entries::CreateExtendedError(&id, 17, 0, 1, 23, "t", 2, 1, "f", 1, "c", 0), 0);
  EXPECT_EQ(id, 17);
  EXPECT_EQ(entries::CreateExtendedError(nullptr, 17, 0, 1, 23, "t", 2, 1, "f", 1, "c", 0), 0);
}

TEST(ExtendedErrorsCurl, RecordCarriesLibcurlText) {
  vkx::ErrorRegistry::Instance().ResetForTest();
  entries::SetExtendedErrors(1);
  const int id = vkx::ReportCurlError(6, vkx::kScopeCall, 3, "f", 1, "ctx");
  entries::SetExtendedErrors(0);
  const char* text = nullptr;
  int cause = 0;
  ASSERT_EQ(entries::GetExtendedError(id, &cause, nullptr, nullptr, nullptr, &text, nullptr,
                                      nullptr, nullptr, nullptr),
            0);
  EXPECT_EQ(cause, 38);
  EXPECT_NE(std::string(text).find("resolve"), std::string::npos) << text;
  vkx::ErrorRegistry::Instance().ResetForTest();
}

} // namespace
