// The fax printer on a private cupsd: the installer adds it, jobs printed with lp end as fax
// files in the job user's newfax folder, the uninstaller removes it; both programs fail when
// the scheduler is down.
#include "fax_file_reader.h"
#include "fax_process.h"
#include "loaded_core.h"
#include "private_cupsd.h"

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using vkx_test::FaxPage;
using vkx_test::PrivateCupsd;
using vkx_test::ProcessResult;
using vkx_test::ReadFaxPages;
using vkx_test::RunProgram;

constexpr const char* kPrinter = "Mervak_Print_to_Fax";

std::vector<fs::path> FaxFiles(const fs::path& folder) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.path().extension() == ".vkf") {
      files.push_back(e.path());
    }
  }
  return files;
}

// Waits (bounded) until the newfax folder holds `count` fax files.
std::vector<fs::path> WaitForFaxFiles(const fs::path& folder, std::size_t count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::vector<fs::path> files;
  while (std::chrono::steady_clock::now() < deadline) {
    files = FaxFiles(folder);
    if (files.size() >= count) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return files;
}

int CoreDocumentPages(const fs::path& file, std::string& name) {
  vkx_test::Record r(226, 0);
  r[0] = 20;
  if (vkx_test::Lib().Load(r.data()) != 0) {
    return -100;
  }
  char buf[256] = {};
  int pages = -1;
  const int rc = vkx_test::E<int (*)(const char*, char*, int, int*)>(r, 136)(
      file.c_str(), buf, static_cast<int>(sizeof buf), &pages);
  name = buf;
  return rc == 0 ? pages : rc - 1000;
}

int CountFaxPrinters(const PrivateCupsd& cupsd) {
  const fs::path out = cupsd.Folder() / "lpstat.txt";
  RunProgram({"lpstat", "-v"}, cupsd.ClientEnv(), {}, out.string());
  std::ifstream in(out);
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    count += line.find("mervakfax:/") != std::string::npos ? 1 : 0;
  }
  return count;
}

TEST(FaxPrinterOnCups, InstallPrintToFaxFileUninstallAndFailuresWhenTheSchedulerIsDown) {
  PrivateCupsd cupsd(VKX_FAX_FILTER, VKX_FAX_BACKEND);
  ASSERT_TRUE(cupsd.Start());
  const auto env = cupsd.ClientEnv();

  ProcessResult r = RunProgram({VKX_FAX_INSTALL, VKX_FAX_PPD}, env);
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(CountFaxPrinters(cupsd), 1);
  // This scheduler has no policy that checks its jobs' users: the printer is added, and the
  // installer says what that leaves open.
  EXPECT_NE(r.Stderr.find("warning: the scheduler has no \"authenticated\" policy"),
            std::string::npos)
      << r.Stderr;
  // A second run finds the printer in place and adds no other.
  r = RunProgram({VKX_FAX_INSTALL, VKX_FAX_PPD}, env);
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(CountFaxPrinters(cupsd), 1);

  std::string ps = "%!PS\n/Helvetica findfont 36 scalefont setfont\n";
  for (int i = 1; i <= 3; ++i) {
    ps += "72 400 moveto (Page " + std::to_string(i) + ") show showpage\n";
  }
  const fs::path doc = cupsd.Shared("doc.ps");
  std::ofstream(doc) << ps;
  fs::permissions(doc, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read |
                           fs::perms::group_read);

  struct Case {
    const char* Title;
    const char* Option; // the fax resolution
    std::uint32_t Length;
    float YRes;
  };
  // A4 at 204 dpi across; 196 or 98 dpi down.
  const Case cases[] = {{"Fine/../../job", "Resolution=204x196dpi", 2292, 196},
                        {"Standard job", "Resolution=204x98dpi", 1146, 98}};
  std::vector<fs::path> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Title);
    r = RunProgram(
        {"lp", "-U", cupsd.User(), "-d", kPrinter, "-t", c.Title, "-o", c.Option, doc.string()},
        env);
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    const std::vector<fs::path> files = WaitForFaxFiles(cupsd.Newfax(), seen.size() + 1);
    ASSERT_EQ(files.size(), seen.size() + 1) << "no fax file from the job";
    fs::path fresh;
    for (const fs::path& f : files) {
      if (std::find(seen.begin(), seen.end(), f) == seen.end()) {
        fresh = f;
      }
    }
    seen.push_back(fresh);
    const std::vector<FaxPage> pages = ReadFaxPages(fresh.string());
    ASSERT_EQ(pages.size(), 3u);
    for (const FaxPage& p : pages) {
      EXPECT_EQ(p.Width, 1686u);
      EXPECT_EQ(p.Length, c.Length);
      EXPECT_FLOAT_EQ(p.XResolution, 204);
      EXPECT_FLOAT_EQ(p.YResolution, c.YRes);
      EXPECT_EQ(p.DocumentName, c.Title);
      EXPECT_GT(p.InkPixels, 100u);
    }
    std::string name;
    EXPECT_EQ(CoreDocumentPages(fresh, name), 3);
    EXPECT_EQ(name, c.Title);
  }
  // Nothing but the fax files in the user's data folder.
  EXPECT_EQ(vkx_test::FilesBelow(cupsd.Folder() / "data").size(), seen.size());

  r = RunProgram({VKX_FAX_UNINSTALL}, env);
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(CountFaxPrinters(cupsd), 0);
  r = RunProgram({VKX_FAX_UNINSTALL}, env);
  EXPECT_EQ(r.ExitCode, 0) << "nothing to remove is not a failure: " << r.Stderr;

  cupsd.Stop();
  r = RunProgram({VKX_FAX_INSTALL, VKX_FAX_PPD}, env);
  EXPECT_NE(r.ExitCode, 0);
  EXPECT_FALSE(r.Stderr.empty());
  r = RunProgram({VKX_FAX_UNINSTALL}, env);
  EXPECT_NE(r.ExitCode, 0);
  EXPECT_FALSE(r.Stderr.empty());
}

TEST(FaxPrinterOnCups, InstallerFailsOnAMissingDriverDescription) {
  PrivateCupsd cupsd(VKX_FAX_FILTER, VKX_FAX_BACKEND);
  ASSERT_TRUE(cupsd.Start());
  // The message names the file, also the default one a build tree does not have.
  struct MissingCase {
    const char* Name;
    std::vector<std::string> Args;
    const char* Named;
  };
  for (const MissingCase& c :
       {MissingCase{"named",
                    {VKX_FAX_INSTALL, "/nonexistent/mervakfax.ppd"},
                    "/nonexistent/mervakfax.ppd: No such file or directory"},
        MissingCase{"default", {VKX_FAX_INSTALL}, "/mervakfax.ppd: No such file or directory"}}) {
    SCOPED_TRACE(c.Name);
    const ProcessResult r = RunProgram(c.Args, cupsd.ClientEnv());
    EXPECT_NE(r.ExitCode, 0);
    EXPECT_NE(r.Stderr.find(c.Named), std::string::npos) << r.Stderr;
    EXPECT_EQ(CountFaxPrinters(cupsd), 0);
  }
}

// Installed into a prefix (any prefix, chosen when installing), the installer finds the driver
// description installed beside it without being told.
TEST(FaxPrinterOnCups, TheInstalledInstallerFindsItsDriverDescription) {
  PrivateCupsd cupsd(VKX_FAX_FILTER, VKX_FAX_BACKEND);
  ASSERT_TRUE(cupsd.Start());
  const fs::path prefix = cupsd.Folder() / "prefix";
  fs::create_directories(prefix / "sbin");
  fs::create_directories(prefix / "share/mervakfax");
  fs::copy_file(VKX_FAX_INSTALL, prefix / "sbin/mervakfax-install");
  fs::copy_file(VKX_FAX_PPD, prefix / "share/mervakfax/mervakfax.ppd");
  const ProcessResult r =
      RunProgram({(prefix / "sbin/mervakfax-install").string()}, cupsd.ClientEnv());
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(CountFaxPrinters(cupsd), 1);
}

// Waits (bounded) until the scheduler's log says the fax filter of a job has ended, however.
bool WaitForTheFilterToEnd(const PrivateCupsd& cupsd) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream log(cupsd.Folder() / "log/error_log");
    for (std::string line; std::getline(log, line);) {
      if (line.find("rastertomervakfax)") != std::string::npos &&
          (line.find("exited") != std::string::npos || line.find("stopped") != std::string::npos ||
           line.find("crashed") != std::string::npos ||
           line.find("terminated") != std::string::npos)) {
        return true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// A job the backend refuses (it belongs to another user than the one the backend serves): the
// filter's copy of the document does not stay in the spool's temporary folder.
TEST(FaxPrinterOnCups, ARefusedJobLeavesNothingBehind) {
  PrivateCupsd cupsd(VKX_FAX_FILTER, VKX_FAX_BACKEND);
  ASSERT_TRUE(cupsd.Start());
  const auto env = cupsd.ClientEnv();
  ProcessResult r = RunProgram({VKX_FAX_INSTALL, VKX_FAX_PPD}, env);
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  std::string ps = "%!PS\n/Helvetica findfont 36 scalefont setfont\n";
  for (int i = 1; i <= 4; ++i) {
    ps += "72 400 moveto (Secret page " + std::to_string(i) + ") show showpage\n";
  }
  const fs::path doc = cupsd.Shared("secret.ps");
  std::ofstream(doc) << ps;
  fs::permissions(doc, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read |
                           fs::perms::group_read);
  r = RunProgram({"lp", "-U", "someone-else", "-d", kPrinter, "-t", "secret", doc.string()}, env);
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  ASSERT_TRUE(WaitForTheFilterToEnd(cupsd)) << "the job's filter never ran";
  std::vector<fs::path> left;
  for (const fs::path& f : vkx_test::FilesBelow(cupsd.Folder() / "tmp")) {
    if (f.filename().string().rfind("mervakfax-", 0) == 0) {
      left.push_back(f);
    }
  }
  EXPECT_TRUE(left.empty()) << left.front().string();
  EXPECT_TRUE(FaxFiles(cupsd.Newfax()).empty());
}

// The backend, run by the scheduler as root, writes each job into the fax folder of the user
// the job names. The installer puts the printer under the scheduler's "authenticated" policy, so
// that name is the printing user's own: a job in another user's name ("lp -U") is refused before
// it is queued, while the user's own jobs print without a password. A printer added before that
// policy is put under it when the installer runs again.
TEST(FaxPrinterOnCups, AJobInAnotherUsersNameIsRefused) {
  PrivateCupsd cupsd(VKX_FAX_FILTER, VKX_FAX_BACKEND, PrivateCupsd::kUsersChecked);
  ASSERT_TRUE(cupsd.Start());
  const auto env = cupsd.ClientEnv();
  ProcessResult r = RunProgram({VKX_FAX_INSTALL, VKX_FAX_PPD}, env);
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(r.Stderr, "");
  const fs::path doc = cupsd.Shared("doc.ps");
  std::ofstream(doc) << "%!PS\n/Helvetica findfont 36 scalefont setfont\n"
                        "72 400 moveto (Page) show showpage\n";
  fs::permissions(doc, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read |
                           fs::perms::group_read);
  // Without a terminal of its own, lp cannot stop to ask for the password it is refused for.
  const std::vector<std::string> spoofed = {"setsid",       "-w", "lp",     "-U",
                                            "someone-else", "-d", kPrinter, doc.string()};

  r = RunProgram(cupsd.AsUser(spoofed), env);
  EXPECT_NE(r.ExitCode, 0) << "a job in another user's name was queued";
  r = RunProgram(cupsd.AsUser({"lp", "-d", kPrinter, doc.string()}), env);
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(WaitForFaxFiles(cupsd.Newfax(), 1).size(), 1u);

  // A printer left under the default policy by an earlier installer takes any name...
  r = RunProgram({"lpadmin", "-p", kPrinter, "-o", "printer-op-policy=default"}, env);
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  r = RunProgram(cupsd.AsUser(spoofed), env);
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  // ...until the installer runs again.
  r = RunProgram({VKX_FAX_INSTALL, VKX_FAX_PPD}, env);
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_EQ(CountFaxPrinters(cupsd), 1);
  r = RunProgram(cupsd.AsUser(spoofed), env);
  EXPECT_NE(r.ExitCode, 0) << "a job in another user's name was queued after the installer ran";
}

} // namespace
