// Another local user makes the folder in which libjack keeps its metadata database
// (/dev/shm/jack_db-<uid>/) before the program starts, with a link in it to a file of the user
// who runs the program. Starting the core (through libwrapper.so, as the program loads it) must
// write nothing through that link: the core joins no JACK server nobody chose, neither through
// PortAudio's JACK host API nor through ALSA's JACK plug-in. Each case runs in a child with a
// /dev/shm of its own, so no other program on the machine sees the planted folder.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

namespace {

constexpr uid_t kNobody = 65534;
const std::string kVictimText = "the victim's own 33 bytes of text"; // 33 bytes

std::string ReadAll(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Waits for `pid` at most `seconds`, then kills it; its exit status, or -1.
int WaitBounded(pid_t pid, int seconds) {
  int status = 0;
  for (int i = 0; i < seconds * 20; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  return -1;
}

// In the child: a private /dev/shm, the other user's folder and link, then the core's start.
// Exit status: the self-check's, or 100 and more when the scene could not be set.
[[noreturn]] void PlantAndStart(const std::filesystem::path& dir, bool hostConfiguration) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (unshare(CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") != 0) {
    _exit(100);
  }
  const std::string folder = "/dev/shm/jack_db-" + std::to_string(getuid());
  const std::string victim = (dir / "victim.txt").string();
  const pid_t other = fork();
  if (other == 0) {
    if (setresgid(kNobody, kNobody, kNobody) != 0 || setresuid(kNobody, kNobody, kNobody) != 0 ||
        mkdir(folder.c_str(), 0777) != 0 || chmod(folder.c_str(), 0777) != 0 ||
        symlink(victim.c_str(), (folder + "/__db.002").c_str()) != 0) {
      _exit(1);
    }
    _exit(0);
  }
  if (other < 0 || WaitBounded(other, 10) != 0) {
    _exit(101);
  }
  if (hostConfiguration) {
    // The host's own ALSA configuration, with its JACK plug-in PCM.
    unsetenv("ALSA_CONFIG_PATH");
  }
  const pid_t core = fork();
  if (core == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDERR_FILENO);
    execl(VKX_SELFCHECK, VKX_SELFCHECK, static_cast<char*>(nullptr));
    _exit(102);
  }
  const int started = core < 0 ? 103 : WaitBounded(core, 60);
  std::ofstream listing(dir / "listing.txt");
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    listing << entry.path().filename().string() << '\n';
  }
  listing.close();
  _exit(started < 0 ? 104 : started);
}

struct Scene {
  const char* Name;
  bool HostConfiguration;
};

class ForeignJackFolder : public ::testing::TestWithParam<Scene> {};

TEST_P(ForeignJackFolder, TheCoreStartsAndWritesNothingThroughTheOtherUsersLink) {
  ASSERT_EQ(geteuid(), 0u) << "plays another user";
  const auto dir = std::filesystem::temp_directory_path() /
                   ("vkx_jack_folder_" + std::to_string(getpid()) + "_" + GetParam().Name);
  std::filesystem::create_directories(dir);
  chmod(dir.c_str(), 0755);
  std::ofstream(dir / "victim.txt", std::ios::binary) << kVictimText;
  ASSERT_EQ(kVictimText.size(), 33u);

  const pid_t child = fork();
  if (child == 0) {
    PlantAndStart(dir, GetParam().HostConfiguration);
  }
  ASSERT_GT(child, 0);
  EXPECT_EQ(WaitBounded(child, 90), 0) << "the core did not start (100+: no scene)";
  const std::string victim = ReadAll(dir / "victim.txt");
  EXPECT_TRUE(victim == kVictimText) << "written through the link: " << victim.size() << " bytes";
  std::set<std::string> names;
  std::ifstream listing(dir / "listing.txt");
  for (std::string name; std::getline(listing, name);) {
    names.insert(name);
  }
  EXPECT_EQ(names, std::set<std::string>{"__db.002"}) << "files made in the other user's folder";
  std::filesystem::remove_all(dir);
}

INSTANTIATE_TEST_SUITE_P(SoundConfigurations, ForeignJackFolder,
                         ::testing::Values(Scene{"TestConfiguration", false},
                                           Scene{"HostConfiguration", true}),
                         [](const ::testing::TestParamInfo<Scene>& info) {
                           return std::string(info.param.Name);
                         });

} // namespace
