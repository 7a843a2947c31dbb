// CUPS backend "mervakfax": takes the fax file that the filter made and hands it to the job's
// user. Run by cupsd as root (mode 0700), it opens the print file, drops to the job's user and
// writes only into that user's own newfax folder; run as an ordinary user it serves only jobs of
// that same user.
//
//   mervakfax job-id user title copies options [file]
#include "fax_handoff.h"

#include <cups/backend.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void Log(const char* level, const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", level, text.c_str());
}

bool DropTo(const passwd& pw) {
  if (initgroups(pw.pw_name, pw.pw_gid) != 0 || setgid(pw.pw_gid) != 0 || setuid(pw.pw_uid) != 0) {
    return false;
  }
  // No way back to root.
  return getuid() == pw.pw_uid && geteuid() == pw.pw_uid && (pw.pw_uid == 0 || setuid(0) != 0);
}

} // namespace

int main(int argc, char* argv[]) {
  if (argc == 1) {
    std::puts("direct mervakfax \"Mervak Print to Fax\" \"Mervak Print to Fax\"");
    return CUPS_BACKEND_OK;
  }
  if (argc < 6 || argc > 7) {
    std::fprintf(stderr, "Usage: %s job-id user title copies options [file]\n", argv[0]);
    return CUPS_BACKEND_FAILED;
  }
  char* end = nullptr;
  const unsigned long jobId = std::strtoul(argv[1], &end, 10);
  if (end == argv[1] || *end != '\0' || jobId == 0) {
    Log("ERROR", "bad job id");
    return CUPS_BACKEND_FAILED;
  }
  const std::string user = argv[2];

  // The print file belongs to the spooler: open it before giving up root.
  int in = STDIN_FILENO;
  if (argc == 7) {
    in = open(argv[6], O_RDONLY | O_CLOEXEC);
    if (in < 0) {
      Log("ERROR", std::string("cannot open the print file: ") + std::strerror(errno));
      return CUPS_BACKEND_FAILED;
    }
  }

  std::string dataHome;
  if (geteuid() == 0) {
    const passwd* pw = getpwnam(user.c_str());
    if (pw == nullptr || pw->pw_dir == nullptr || pw->pw_dir[0] != '/') {
      Log("ERROR", "unknown job user");
      return CUPS_BACKEND_FAILED;
    }
    const passwd copy = *pw;
    const std::string home = pw->pw_dir;
    if (!DropTo(copy)) {
      Log("ERROR", "cannot run as the job user");
      return CUPS_BACKEND_FAILED;
    }
    dataHome = home + "/.local/share";
  } else {
    const passwd* pw = getpwuid(getuid());
    if (pw == nullptr || user != pw->pw_name) {
      Log("ERROR", "the job belongs to another user");
      return CUPS_BACKEND_FAILED;
    }
    // The same data folder the program itself uses for this user.
    const char* xdg = std::getenv("XDG_DATA_HOME");
    dataHome = xdg != nullptr && xdg[0] == '/' ? std::string(xdg)
                                               : std::string(pw->pw_dir) + "/.local/share";
  }

  std::string error;
  const std::string path = vkx::faxprinter::DeliverFaxFile(in, dataHome, jobId, error);
  if (path.empty()) {
    if (error.empty()) {
      Log("INFO", "nothing was printed; no fax file");
      return CUPS_BACKEND_OK;
    }
    Log("ERROR", error);
    return CUPS_BACKEND_FAILED;
  }
  Log("INFO", "fax file ready: " + path);
  return CUPS_BACKEND_OK;
}
