// A cupsd of the test's own: its configuration, spool and binaries in a temporary folder,
// listening on 127.0.0.1 on a free port, with the fax filter and backend in its filter and
// backend folders beside the system's filters. When the test runs as root the scheduler runs as
// nobody, so every job and every fax file belongs to an unprivileged user. A scheduler that checks
// its jobs' users listens on a local socket instead, with the "authenticated" policy of Debian's
// own configuration: clients prove who they are by the socket's credentials.
#pragma once

#include "fax_process.h"
#include "peer_reaper.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>

namespace vkx_test {

class PrivateCupsd {
public:
  enum Users { kUsersNamed, kUsersChecked };

  PrivateCupsd(const std::string& filter, const std::string& backend, Users users = kUsersNamed)
      : dir_("cupsd") {
    namespace fs = std::filesystem;
    const fs::path root = dir_.path();
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    for (const char* sub :
         {"bin/filter", "bin/backend", "spool", "tmp", "cache", "state", "log", "data", "ppd"}) {
      fs::create_directories(root / sub);
    }
    for (const auto& e : fs::directory_iterator("/usr/lib/cups/filter")) {
      fs::create_symlink(e.path(), root / "bin/filter" / e.path().filename());
    }
    fs::create_directory_symlink("/usr/lib/cups/daemon", root / "bin/daemon");
    fs::create_directory_symlink("/usr/lib/cups/notifier", root / "bin/notifier");
    fs::copy_file(filter, root / "bin/filter/rastertomervakfax");
    fs::copy_file(backend, root / "bin/backend/mervakfax");
    for (const auto& e : fs::directory_iterator("/usr/share/cups/mime")) {
      fs::copy_file(e.path(), root / e.path().filename());
    }
    const std::string r = root.string();
    if (users == kUsersChecked) {
      socket_ = r + "/cups.sock";
    } else {
      port_ = FreePort();
    }
    std::ofstream(root / "cups-files.conf")
        << "ServerRoot " << r << "\nServerBin " << r << "/bin\nDataDir /usr/share/cups\n"
        << "RequestRoot " << r << "/spool\nTempDir " << r << "/tmp\nCacheDir " << r
        << "/cache\nStateDir " << r << "/state\nErrorLog " << r << "/log/error_log\n"
        << "AccessLog " << r << "/log/access_log\nPageLog " << r << "/log/page_log\n"
        << "FileDevice No\nSandboxing Relaxed\n"
        << (geteuid() == 0 ? "SystemGroup nogroup\n" : "") << "SetEnv XDG_DATA_HOME " << r
        << "/data\n";
    std::ofstream conf(root / "cupsd.conf");
    if (users == kUsersChecked) {
      conf << "Listen " << socket_ << "\nLogLevel debug\nBrowsing No\nWebInterface No\n"
           << "DefaultAuthType Basic\n<Location />\n  Order allow,deny\n  Allow all\n"
           << "</Location>\n<Policy default>\n  <Limit All>\n    Order deny,allow\n"
           << "  </Limit>\n</Policy>\n<Policy authenticated>\n"
           << "  <Limit Create-Job Print-Job Print-URI Validate-Job>\n    AuthType Default\n"
           << "    Order deny,allow\n  </Limit>\n  <Limit All>\n    Order deny,allow\n"
           << "  </Limit>\n</Policy>\n";
    } else {
      conf << "Listen 127.0.0.1:" << port_ << "\nLogLevel debug\nBrowsing No\nWebInterface No\n"
           << "DefaultAuthType None\n<Policy default>\n  <Limit All>\n    Order deny,allow\n"
           << "  </Limit>\n</Policy>\n";
    }
    conf.close();
    if (geteuid() == 0) {
      user_ = "nobody";
      RunProgram({"chown", "-R", "-h", "nobody:nogroup", r});
      prefix_ = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    } else {
      const passwd* pw = getpwuid(getuid());
      user_ = pw != nullptr ? pw->pw_name : "";
    }
  }
  ~PrivateCupsd() { Stop(); }
  PrivateCupsd(const PrivateCupsd&) = delete;
  PrivateCupsd& operator=(const PrivateCupsd&) = delete;

  bool Start() {
    std::vector<std::string> args = prefix_;
    const std::string r = dir_.path().string();
    args.insert(args.end(),
                {"/usr/sbin/cupsd", "-f", "-c", r + "/cupsd.conf", "-s", r + "/cups-files.conf"});
    vkxtest::PeerReaper::Prepare();
    pid_ = fork();
    if (pid_ == 0) {
      // A group of its own (its filters and back-ends with it) that ends with the test however
      // the test ends.
      setpgid(0, 0);
      vkxtest::PeerReaper::WatchThisGroup();
      const int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      dup2(null, 2);
      std::vector<char*> argv;
      for (const std::string& a : args) {
        argv.push_back(const_cast<char*>(a.c_str()));
      }
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      if (Accepts()) {
        return true;
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        vkxtest::PeerReaper::Forget(pid_);
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void Stop() {
    if (pid_ <= 0) {
      return;
    }
    vkxtest::PeerReaper::Forget(pid_);
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (waitpid(pid_, nullptr, WNOHANG) != pid_) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }

  // The environment that points the CUPS clients and library at this scheduler.
  std::vector<std::string> ClientEnv() const {
    return {"CUPS_SERVER=" + (socket_.empty() ? "127.0.0.1:" + std::to_string(port_) : socket_)};
  }
  // `args` run as the scheduler's own user (the test's user, or nobody for a test run as root).
  std::vector<std::string> AsUser(const std::vector<std::string>& args) const {
    std::vector<std::string> out = prefix_;
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
  const std::string& User() const { return user_; }
  std::filesystem::path Newfax() const { return dir_.path() / "data/Mervak/newfax"; }
  std::filesystem::path Folder() const { return dir_.path(); }
  // A file every user can read, for jobs.
  std::filesystem::path Shared(const std::string& name) const { return dir_.path() / "tmp" / name; }

private:
  static int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
  }
  bool Accepts() const {
    if (!socket_.empty()) {
      const int s = socket(AF_UNIX, SOCK_STREAM, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      socket_.copy(a.sun_path, sizeof a.sun_path - 1);
      const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(s);
      return ok;
    }
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
  }

  TempFolder dir_;
  int port_ = 0;
  std::string socket_; // the local socket of a scheduler that checks its jobs' users
  pid_t pid_ = -1;
  std::string user_;
  std::vector<std::string> prefix_;
};

} // namespace vkx_test
