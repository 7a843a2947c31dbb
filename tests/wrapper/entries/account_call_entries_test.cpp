// Every account, call, presence and messaging entry of the entry record, called through the
// dlopen'ed libwrapper.so: the answers before Init, for ids nobody knows, for null texts, and
// for a real SIP account.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdint>
#include <dlfcn.h>
#include <functional>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#ifndef VKX_WRAPPER_PATH
#error "VKX_WRAPPER_PATH must name libwrapper.so"
#endif

namespace {

using Record = std::vector<std::intptr_t>;

// Loaded once and kept resident, as the main program does.
Record& Entries() {
  static Record record = [] {
    Record r(226, 0);
    r[0] = 19;
    void* handle = dlopen(VKX_WRAPPER_PATH, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (handle) {
      auto load = reinterpret_cast<int (*)(void*)>(dlsym(handle, "LoadWrapperContext"));
      if (!load || load(r.data()) != 0) {
        r[0] = 0;
      }
    } else {
      r[0] = 0;
    }
    return r;
  }();
  return record;
}

template <typename Fn> Fn E(int n) {
  return reinterpret_cast<Fn>(Entries()[n]);
}

using I = int (*)(int);
using II = int (*)(int, int);
using IS = int (*)(int, const char*);
using ISS = int (*)(int, const char*, const char*);
using ISP = int (*)(int, const char*, int*);
using IP = int (*)(int, int*);
using ISI = int (*)(int, const char*, int);
using IIS = int (*)(int, int, const char*);
using V = int (*)();
using IV = int (*)(int, const void*);
using IIS3 = int (*)(int, int, const char*);
using ContactFn = int (*)(int, const char*, int*, int);
using ContactFlagsFn = int (*)(int, const char*, int*, int, int, int);
using PublishFn = int (*)(int, int, const char*, int);
using MessageFn = int (*)(int, const char*, int, int*);
using AddUserFn = int (*)(int, const char*, const char*, const char*, const char*, const char*,
                          int);

struct Case {
  int entry;
  std::function<int(int id)> call; // id: the account or call id the case targets
};

// Every account and call entry with arguments that are valid in form.
std::vector<Case> AccountAndCallEntries() {
  static int out = 0;
  return {
      {7, [](int) { return E<I>(7)(0); }},
      {8, [](int) { return E<V>(8)(); }},
      {9, [](int id) { return E<II>(9)(id, 0); }},
      {10, [](int id) { return E<I>(10)(id); }},
      {12, [](int id) { return E<I>(12)(id); }},
      {13, [](int id) { return E<I>(13)(id); }},
      {14, [](int id) { return E<I>(14)(id); }},
      {17, [](int id) { return E<II>(17)(id, 1); }},
      {18, [](int id) { return E<IS>(18)(id, "auth"); }},
      {129, [](int id) { return E<II>(129)(id, 2); }},
      {130, [](int id) { return E<II>(130)(id, 1); }},
      {134, [](int id) { return E<II>(134)(id, 300); }},
      {135, [](int id) { return E<II>(135)(id, 1); }},
      {162, [](int id) { return E<II>(162)(id, 1); }},
      {163, [](int id) { return E<II>(163)(id, 1); }},
      {168, [](int id) { return E<II>(168)(id, 30); }},
      {169, [](int id) { return E<II>(169)(id, 1); }},
      {170, [](int id) { return E<II>(170)(id, 1); }},
      {179, [](int id) { return E<II>(179)(id, 1); }},
      {184, [](int id) { return E<II>(184)(id, 1); }},
      {187, [](int id) { return E<IIS>(187)(id, 7960, "SEP0001"); }},
      {194, [](int id) { return E<II>(194)(id, 1); }},
      {195, [](int id) { return E<ISS>(195)(id, "X-Test", "1"); }},
      {196, [](int id) { return E<IS>(196)(id, "X-Test"); }},
      {224, [](int id) { return E<II>(224)(id, 1); }},
      {201, [](int id) { return E<ISS>(201)(id, nullptr, nullptr); }},
      {19, [](int id) { return E<ISP>(19)(id, "sip:bob@127.0.0.1", &out); }},
      {20, [](int id) { return E<I>(20)(id); }},
      {21, [](int id) { return E<I>(21)(id); }},
      {22, [](int id) { return E<I>(22)(id); }},
      {23, [](int id) { return E<I>(23)(id); }},
      {24, [](int id) { return E<I>(24)(id); }},
      {25, [](int id) { return E<IS>(25)(id, "sip:carol@127.0.0.1"); }},
      {26, [](int id) { return E<II>(26)(id, id + 1); }},
      {27, [](int id) { return E<I>(27)(id); }},
      {28, [](int id) { return E<II>(28)(id, 5); }},
      {29, [](int id) { return E<ISI>(29)(id, "/nonexistent/rec.wav", 0); }},
      {30, [](int id) { return E<I>(30)(id); }},
      {31, [](int id) { return E<I>(31)(id); }},
      {32, [](int id) { return E<I>(32)(id); }},
      {125, [](int id) { return E<IP>(125)(id, &out); }},
      {126, [](int id) { return E<II>(126)(id, 0); }},
      {138, [](int id) { return E<ISP>(138)(id, "sip:bob@127.0.0.1", &out); }},
      {118, [](int id) { return E<IV>(118)(id, "00004444"); }},
      {145, [](int id) { return E<II>(145)(id, 0); }},
      {146, [](int id) { return E<IIS3>(146)(id, 1, "note"); }},
      {147, [](int id) { return E<ContactFn>(147)(id, "bob", &out, 60); }},
      {148, [](int id) { return E<I>(148)(id); }},
      {149, [](int id) { return E<I>(149)(id); }},
      {150, [](int id) { return E<PublishFn>(150)(id, 1, "here", 60); }},
      {151, [](int id) { return E<I>(151)(id); }},
      {152, [](int id) { return E<MessageFn>(152)(id, "hi", 2, &out); }},
      {153, [](int id) { return E<II>(153)(id, 1); }},
      {185, [](int id) { return E<ContactFlagsFn>(185)(id, "bob", &out, 60, 0, 1); }},
  };
}

// Entries that act on an existing account and only store what they are given.
bool IsAccountSetter(int entry) {
  for (int n : {9,   10,  17,  18,  118, 129, 130, 134, 162, 163, 168,
                169, 170, 179, 184, 187, 194, 195, 196, 201, 224}) {
    if (n == entry) {
      return true;
    }
  }
  return false;
}

int FreeUdpPort() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

class AccountCallEntries : public ::testing::Test {
protected:
  static void SetUpTestSuite() { ASSERT_EQ(Entries()[0], 19) << dlerror(); }

  void StartCore() {
    ASSERT_EQ(E<int (*)(int, void**)>(3)(10, &callbacks_), 0);
    ASSERT_EQ(E<int (*)(void*, int, short)>(5)(callbacks_, FreeUdpPort(), 0), 0);
    started_ = true;
  }
  void TearDown() override {
    if (started_) {
      EXPECT_EQ(E<V>(6)(), 0);
    }
    if (callbacks_) {
      E<int (*)(void*)>(4)(callbacks_);
    }
  }
  int AddSipAccount(const char* user) {
    return E<AddUserFn>(11)(0, user, "secret", "127.0.0.1:9", "127.0.0.1", "Alice", 0);
  }

  void* callbacks_ = nullptr;
  bool started_ = false;
};

TEST_F(AccountCallEntries, BeforeInitEveryEntryAnswersItsNotInitialisedCode) {
  EXPECT_EQ(E<AddUserFn>(11)(0, "alice", "pw", "", "127.0.0.1", "A", 0), -1);
  for (const Case& c : AccountAndCallEntries()) {
    EXPECT_EQ(c.call(1), -2) << "entry " << c.entry;
  }
  EXPECT_EQ(E<int (*)(const char*)>(160)("/etc/ssl/certs/ca-certificates.crt"), -2);
  const char pem[] = "x";
  EXPECT_EQ(E<int (*)(const void*, int)>(161)(pem, 1), -2);
  EXPECT_EQ(E<int (*)(int, int, const char*, const char*, const char*)>(200)(1, 0, "localhost",
                                                                             nullptr, nullptr),
            -2);
  EXPECT_EQ(E<I>(202)(1), -2);
  EXPECT_EQ(E<I>(131)(46), -2) << "signalling DSCP";
  // The fax images are taken in any state; the answer stays that of an unknown account.
  const unsigned char blob[] = {3, 0, 0, 0, 'I', 'I', '*'};
  const void* images[2] = {blob, nullptr};
  EXPECT_EQ(E<IV>(118)(-1, images), -2);
  EXPECT_EQ(E<IV>(118)(-1, nullptr), -2);
}

TEST_F(AccountCallEntries, TlsEntries) {
  StartCore();
  auto fromFile = E<int (*)(const char*)>(160);
  auto fromMemory = E<int (*)(const void*, int)>(161);
  EXPECT_EQ(fromFile(nullptr), -2);
  EXPECT_EQ(fromFile("/nonexistent/roots.pem"), -2);
  EXPECT_EQ(fromFile("/etc/ssl/certs/ca-certificates.crt"), 0);
  EXPECT_EQ(fromMemory(nullptr, 10), -2);
  EXPECT_EQ(fromMemory("x", 0), -2);
  EXPECT_EQ(fromMemory("no certificate here", 19), 0);
  EXPECT_EQ(E<I>(202)(1), 0);
  EXPECT_EQ(E<I>(202)(0), 0);
  const int id = AddSipAccount("carol");
  ASSERT_GT(id, 0);
  EXPECT_EQ(E<ISS>(201)(id, "/nonexistent/user.p12", "pw"), -2);
  EXPECT_EQ(E<ISS>(201)(id, nullptr, nullptr), 0);
  EXPECT_EQ(E<ISS>(201)(id + 1000, nullptr, nullptr), -2);
}

TEST_F(AccountCallEntries, UnknownIdsAnswerMinusTwo) {
  StartCore();
  for (int id : {0, -1, 987654}) {
    for (const Case& c : AccountAndCallEntries()) {
      if (c.entry == 7 || c.entry == 8) {
        continue; // take no id
      }
      if (c.entry == 118 && id == -1) {
        continue; // -1 hands over the fax images instead (ArgumentChecks)
      }
      // A hangup finds nothing left to end: the call is gone, which is what was asked.
      const int expected = c.entry == 27 ? 0 : -2;
      EXPECT_EQ(c.call(id), expected) << "entry " << c.entry << " id " << id;
    }
  }
}

TEST_F(AccountCallEntries, SettersOfAKnownAccountSucceed) {
  StartCore();
  const int id = AddSipAccount("alice");
  ASSERT_GT(id, 0);
  for (const Case& c : AccountAndCallEntries()) {
    if (IsAccountSetter(c.entry)) {
      EXPECT_EQ(c.call(id), 0) << "entry " << c.entry;
    }
  }
  EXPECT_EQ(E<I>(12)(id), 0);
  EXPECT_EQ(E<II>(162)(id, 1), -2) << "removed account";
}

struct ArgumentCase {
  const char* what;
  std::function<int(int id)> call;
  int expected;
};

TEST_F(AccountCallEntries, ArgumentChecks) {
  StartCore();
  const int id = AddSipAccount("bob");
  ASSERT_GT(id, 0);
  const std::vector<ArgumentCase> cases = {
      {"AddUser family 2", [](int) { return E<AddUserFn>(11)(2, "u", "p", "", "h", "d", 0); }, -1},
      {"AddUser IAX2 not added", [](int) { return E<AddUserFn>(11)(1, "u", "p", "", "h", "d", 0); },
       -1},
      {"AddUser null name",
       [](int) { return E<AddUserFn>(11)(0, nullptr, "p", "", "127.0.0.1", "d", 0); }, -1},
      {"AddUser null domain",
       [](int) { return E<AddUserFn>(11)(0, "u", "p", "", nullptr, "d", 0); }, -1},
      {"AddDefaultCodec unsupported", [](int) { return E<I>(7)(29); }, -2},
      {"AddDefaultCodec twice", [](int) { return E<I>(7)(0) | E<I>(7)(0); }, 0},
      {"UserAddCodec unsupported (not taken, still 0)", [](int id) { return E<II>(9)(id, 29); }, 0},
      {"transport 3", [](int id) { return E<II>(17)(id, 3); }, -2},
      {"transport -1", [](int id) { return E<II>(17)(id, -1); }, -2},
      {"auth name null", [](int id) { return E<IS>(18)(id, nullptr); }, -2},
      {"auth name empty", [](int id) { return E<IS>(18)(id, ""); }, 0},
      {"device name null", [](int id) { return E<IIS>(187)(id, 1, nullptr); }, -2},
      {"header Call-ID", [](int id) { return E<ISS>(195)(id, "Call-ID", "x"); }, -1},
      {"header compact From", [](int id) { return E<ISS>(195)(id, "f", "x"); }, -1},
      {"header null name", [](int id) { return E<ISS>(195)(id, nullptr, "x"); }, -2},
      {"header null value", [](int id) { return E<ISS>(195)(id, "X-A", nullptr); }, -2},
      {"header value with line break",
       [](int id) { return E<ISS>(195)(id, "X-A", "1\r\nVia: evil"); }, -2},
      {"header name with colon", [](int id) { return E<ISS>(195)(id, "X-A: b", "1"); }, -2},
      {"Subject once", [](int id) { return E<ISS>(195)(id, "Subject", "a"); }, 0},
      {"Subject twice", [](int id) { return E<ISS>(195)(id, "Subject", "b"); }, -2},
      {"extension twice",
       [](int id) { return E<ISS>(195)(id, "X-B", "1") | E<ISS>(195)(id, "X-B", "2"); }, 0},
      {"clear unknown name", [](int id) { return E<IS>(196)(id, "X-None"); }, 0},
      {"clear all", [](int id) { return E<IS>(196)(id, nullptr); }, 0},
      {"Subject after clear", [](int id) { return E<ISS>(195)(id, "Subject", "c"); }, 0},
      {"call to null target", [](int id) { return E<ISP>(138)(id, nullptr, nullptr); }, -2},
      {"transfer of unknown call, null target", [](int) { return E<IS>(25)(424242, nullptr); }, -2},
      {"MWI of unknown account", [](int) { return E<II>(135)(424242, 1); }, -2},
      {"signalling DSCP", [](int) { return E<I>(131)(46); }, 0},
      {"fax station id null", [](int id) { return E<IV>(118)(id, nullptr); }, -2},
      {"fax images with id -1",
       [](int) {
         const unsigned char blob[] = {3, 0, 0, 0, 'I', 'I', '*'};
         const void* images[2] = {blob, blob};
         return E<IV>(118)(-1, images);
       },
       -2},
      {"contact user null",
       [](int id) {
         int contact = 0;
         return E<ContactFn>(147)(id, nullptr, &contact, 60);
       },
       -2},
      {"contact out null", [](int id) { return E<ContactFn>(147)(id, "bob", nullptr, 60); }, -2},
      {"contact with flags, user null",
       [](int id) {
         int contact = 0;
         return E<ContactFlagsFn>(185)(id, nullptr, &contact, 60, 0, 3);
       },
       -2},
      {"accept with null note, unknown subscriber",
       [](int) { return E<IIS3>(146)(424242, 1, nullptr); }, -2},
      {"publish with null note publishes an empty note",
       [](int id) { return E<PublishFn>(150)(id, 1, nullptr, 5); }, 0},
      {"presence removal of that publication", [](int id) { return E<I>(151)(id); }, 0},
      {"presence removal with nothing published", [](int id) { return E<I>(151)(id); }, -2},
      {"message text null",
       [](int) {
         int message = 0;
         return E<MessageFn>(152)(1, nullptr, 0, &message);
       },
       -2},
      {"message out null", [](int) { return E<MessageFn>(152)(1, "hi", 2, nullptr); }, -2},
  };
  for (const ArgumentCase& c : cases) {
    EXPECT_EQ(c.call(id), c.expected) << c.what;
  }
}

} // namespace
