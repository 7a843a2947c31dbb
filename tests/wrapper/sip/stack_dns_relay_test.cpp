// The name-lookup relay of the SIP stack listens on the loopback, where every user of the
// machine can reach it. Only this user's sockets are answered: another user's queries are
// neither looked up nor held, however many they send, and the phone's own lookups go on.
// Runs in a private network namespace with a name server of the test's own.
#include "stack_dns_relay.h"

#include "../common/test_name_server.h"
#include "sip_peer_harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace sipharness;

constexpr uid_t kNobody = 65534;

// The relay's port, from the resolver file it writes for the stack.
int RelayPort(const resip::StackDnsRelay& relay) {
  std::ifstream in(relay.resolverFile());
  std::string word;
  while (in >> word) {
    if (word == "port" && in >> word) {
      return std::atoi(word.c_str());
    }
  }
  return -1;
}

// The relay's address on the loopback.
sockaddr_in RelayAddress(int port) {
  sockaddr_in relay{};
  relay.sin_family = AF_INET;
  relay.sin_port = htons(static_cast<uint16_t>(port));
  relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return relay;
}

// A query for the A record of `name`.
std::string Query(const std::string& name, int id) {
  std::string q;
  q += static_cast<char>((id >> 8) & 0xFF);
  q += static_cast<char>(id & 0xFF);
  q += std::string("\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00", 10); // RD, one question
  std::size_t at = 0;
  while (at < name.size()) {
    const std::size_t dot = std::min(name.find('.', at), name.size());
    q += static_cast<char>(dot - at);
    q += name.substr(at, dot - at);
    at = dot + 1;
  }
  q += std::string("\x00\x00\x01\x00\x01", 5); // end of name, type A, class IN
  return q;
}

// Sends `count` queries (names `prefix`0, `prefix`1, ...) from one socket to the relay and
// returns how many answers came within `waitMs` after the last.
int AskMany(int port, const std::string& prefix, int count, int waitMs) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  const sockaddr_in relay = RelayAddress(port);
  for (int i = 0; i < count; ++i) {
    const std::string q = Query(prefix + std::to_string(i) + ".example.test", i + 1);
    sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
  }
  int answers = 0;
  pollfd ready{fd, POLLIN, 0};
  char buffer[1500];
  while (answers < count && poll(&ready, 1, waitMs) == 1) {
    if (recv(fd, buffer, sizeof buffer, 0) >= 12) {
      ++answers;
    }
  }
  close(fd);
  return answers;
}

// Asks for `name` as a resolver does: the query again every 500 ms until answered (a datagram
// may be dropped while the relay's queue is full), for at most `waitMs`. True when answered.
bool AskAsAResolverDoes(int port, const std::string& name, int waitMs) {
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return false;
  }
  const sockaddr_in relay = RelayAddress(port);
  const std::string q = Query(name, 7);
  pollfd ready{fd, POLLIN, 0};
  char buffer[1500];
  bool answered = false;
  for (int waited = 0; !answered && waited < waitMs; waited += 500) {
    sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
    answered = poll(&ready, 1, 500) == 1 && recv(fd, buffer, sizeof buffer, 0) >= 12;
  }
  close(fd);
  return answered;
}

// AskMany as another user, in a child process.
int AskManyAsNobody(int port, const std::string& prefix, int count, int waitMs) {
  const pid_t child = fork();
  if (child == 0) {
    if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) {
      _exit(255);
    }
    _exit(std::min(AskMany(port, prefix, count, waitMs), 254));
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
    return -1;
  }
  return WEXITSTATUS(status) == 255 ? -1 : WEXITSTATUS(status);
}

// Another user's socket sending queries to the relay without a pause, until it is killed.
pid_t FloodAsNobody(int port) {
  const pid_t child = fork();
  if (child == 0) {
    if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0) {
      _exit(255);
    }
    // Ends with the test however it ends (set after the change of user, which clears it).
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() == 1) {
      _exit(0);
    }
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in relay = RelayAddress(port);
    const std::string q = Query("endless.example.test", 1);
    for (;;) {
      sendto(fd, q.data(), q.size(), 0, reinterpret_cast<const sockaddr*>(&relay), sizeof relay);
    }
  }
  return child;
}

TEST(StackDnsRelay, AnswersOnlyThisUsersSockets) {
  ASSERT_TRUE(InPrivateNetwork());
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to send as another user";
  }
  const std::string dir = MakeTempDir();
  ASSERT_TRUE(UseTestNameServer(dir));
  TestNameServer dns({{"pbx.example.test", {{}, {"127.0.0.7"}}}});
  ASSERT_TRUE(dns.ok());
  resip::StackDnsRelay relay;
  ASSERT_TRUE(relay.running());
  const int port = RelayPort(relay);
  ASSERT_GT(port, 0);

  // This user's query is looked up and answered.
  EXPECT_EQ(AskMany(port, "mine", 1, 5000), 1);
  EXPECT_EQ(dns.Asked("mine0.example.test", 1), 1);

  // Another user's queries, one and a flood, are neither answered nor looked up.
  EXPECT_EQ(AskManyAsNobody(port, "single", 1, 2000), 0);
  EXPECT_EQ(AskManyAsNobody(port, "flood", 2000, 1000), 0);
  EXPECT_EQ(dns.Asked("single0.example.test", 1), 0);
  for (int i = 0; i < 2000; i += 199) {
    EXPECT_EQ(dns.Asked("flood" + std::to_string(i) + ".example.test", 1), 0) << i;
  }

  // While another user floods the relay without a pause, this user's resolver is still
  // answered: the flood's socket is judged once, not at every datagram. The resolver sends its
  // query again, as a real one does: the relay's queue may be full when a datagram comes.
  const pid_t flooder = FloodAsNobody(port);
  ASSERT_GT(flooder, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the flood under way
  EXPECT_TRUE(AskAsAResolverDoes(port, "during.example.test", 5000));
  kill(flooder, SIGKILL);
  waitpid(flooder, nullptr, 0);
  EXPECT_EQ(dns.Asked("endless.example.test", 1), 0);

  // And this user's lookups go on after it, from a new socket.
  EXPECT_EQ(AskMany(port, "after", 3, 5000), 3);
  EXPECT_EQ(dns.Asked("after2.example.test", 1), 1);
}

} // namespace
