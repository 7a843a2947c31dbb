// Registers N accounts (200 by default) at once against kamailio on 127.0.0.1 and reports the
// time until every account is registered and the SIP thread's CPU time per REGISTER
// transaction (kamailio challenges each first REGISTER, so one registration is two
// transactions).
#include "core_entries.h"
#include "kamailio_registrar.h"
#include "sip_account_entries.h"
#include "sip_peer_harness.h"

#include <dirent.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <unistd.h>

using namespace sipharness;

namespace {

// Run time on the CPU (seconds, from the scheduler's nanosecond count) of the thread named
// `name` in this process.
double ThreadCpuSeconds(const std::string& name) {
  DIR* dir = opendir("/proc/self/task");
  if (!dir) {
    return -1;
  }
  double total = -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') {
      continue;
    }
    const std::string base = std::string("/proc/self/task/") + entry->d_name;
    std::string comm;
    std::getline(std::ifstream(base + "/comm"), comm);
    if (comm != name) {
      continue;
    }
    unsigned long long ns = 0;
    std::ifstream(base + "/schedstat") >> ns;
    total = static_cast<double>(ns) / 1e9;
  }
  closedir(dir);
  return total;
}

} // namespace

int main(int argc, char** argv) {
  const int accounts = argc > 1 ? std::atoi(argv[1]) : 200;
  if (!InPrivateNetwork()) {
    std::fprintf(stderr, "needs a private network namespace (run as root)\n");
    return 1;
  }
  const std::string dir = MakeTempDir();
  std::vector<KamailioRegistrar::Account> users;
  for (int i = 0; i < accounts; ++i) {
    users.push_back({"u" + std::to_string(1000 + i), "pw" + std::to_string(i)});
  }
  KamailioRegistrar registrar(dir, 5070, users);
  if (!registrar.Start()) {
    std::fprintf(stderr, "kamailio did not start; see %s\n", dir.c_str());
    return 1;
  }
  CoreSession core(5060);
  if (core.initResult() != 0) {
    std::fprintf(stderr, "core init failed\n");
    return 1;
  }
  std::vector<int> ids;
  for (int i = 0; i < accounts; ++i) {
    const int id = entries::AddUser(0, users[i].user.c_str(), users[i].password.c_str(), "",
                                    "127.0.0.1:5070", users[i].user.c_str(), 0);
    if (id < 0) {
      std::fprintf(stderr, "AddUser failed\n");
      return 1;
    }
    ids.push_back(id);
  }
  core.PollFor(200);
  const double cpuBefore = ThreadCpuSeconds("vkx-sip");
  const auto start = std::chrono::steady_clock::now();
  for (const int id : ids) {
    entries::RegisterUser(id);
  }
  auto registered = [&] {
    std::set<int> done;
    for (const Event& e : EventLog::Instance().All()) {
      if (e.slot == 1) {
        done.insert(e.id);
      }
    }
    return static_cast<int>(done.size());
  };
  const bool all = core.PollUntil([&] { return registered() == accounts; }, 60000);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = ThreadCpuSeconds("vkx-sip") - cpuBefore;
  const int transactions = 2 * registered();
  std::printf("accounts: %d, registered: %d%s\n", accounts, registered(),
              all ? "" : " (timed out after 60 s)");
  std::printf("time to all registered: %.3f s\n", seconds);
  std::printf("SIP thread CPU: %.3f s for %d REGISTER transactions = %.1f us per transaction\n",
              cpu, transactions, transactions ? cpu * 1e6 / transactions : 0.0);
  for (const int id : ids) {
    entries::UnregisterUser(id);
  }
  core.PollFor(1000);
  return all ? 0 : 1;
}
