// Runs the fax printer's programs and ghostscript the way CUPS runs them: arguments, an
// environment, stdin and stdout from files; bounded in time, stopped by pid.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vkx_test {

struct ProcessResult {
  int ExitCode = -1; // -1: killed or did not start
  std::string Stderr;
};

// Runs `args` (args[0] a path or a name on PATH) with `extraEnv` ("NAME=value") added to the
// environment; stdin from `in` (or /dev/null), stdout into `out` (or /dev/null).
inline ProcessResult RunProgram(const std::vector<std::string>& args,
                                const std::vector<std::string>& extraEnv = {},
                                const std::string& in = {}, const std::string& out = {},
                                int timeoutSeconds = 60) {
  ProcessResult result;
  char errTemplate[] = "/tmp/vkx_fax_stderr_XXXXXX";
  const int errFd = mkstemp(errTemplate);
  const pid_t pid = fork();
  if (pid == 0) {
    const int inFd = open(in.empty() ? "/dev/null" : in.c_str(), O_RDONLY);
    const int outFd =
        open(out.empty() ? "/dev/null" : out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (inFd < 0 || outFd < 0) {
      _exit(126);
    }
    dup2(inFd, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    for (const std::string& e : extraEnv) {
      putenv(const_cast<char*>(e.c_str()));
    }
    std::vector<char*> argv;
    for (const std::string& a : args) {
      argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  if (pid > 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    for (;;) {
      const pid_t done = waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        result.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  close(errFd);
  std::ifstream err(errTemplate);
  std::stringstream text;
  text << err.rdbuf();
  result.Stderr = text.str();
  unlink(errTemplate);
  return result;
}

// A private folder for one test, removed with it.
class TempFolder {
public:
  explicit TempFolder(const std::string& tag) {
    std::string tmpl = (std::filesystem::temp_directory_path() / ("vkx_fax_" + tag + "_XXXXXX"));
    path_ = mkdtemp(tmpl.data());
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

private:
  std::filesystem::path path_;
};

// Every regular file below `root`.
inline std::vector<std::filesystem::path> FilesBelow(const std::filesystem::path& root) {
  std::vector<std::filesystem::path> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) {
      files.push_back(e.path());
    }
  }
  return files;
}

} // namespace vkx_test
