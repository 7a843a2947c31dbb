// The raster filter and the fax backend run as CUPS runs them, on CUPS raster that ghostscript's
// cups device renders; the fax files are read back with libtiff and through the core's
// GetTiffDocumentInfo entry in libwrapper.so.
#include "fax_file_reader.h"
#include "fax_process.h"
#include "loaded_core.h"

#include <cups/raster.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <set>

namespace {

namespace fs = std::filesystem;
using vkx_test::FaxPage;
using vkx_test::FilesBelow;
using vkx_test::ProcessResult;
using vkx_test::ReadFaxPages;
using vkx_test::RunProgram;
using vkx_test::TempFolder;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

// A PostScript document of `pages` pages, each with a line of text unless it is the blank last.
std::string PostScript(int pages, bool blankLast) {
  std::string ps = "%!PS\n/Helvetica findfont 36 scalefont setfont\n";
  for (int i = 1; i <= pages; ++i) {
    if (!(blankLast && i == pages)) {
      ps += "72 300 moveto (Fax page " + std::to_string(i) + ") show\n";
      ps += "72 250 moveto 400 250 lineto 4 setlinewidth stroke\n";
    }
    ps += "showpage\n";
  }
  return ps;
}

struct RasterSetup {
  std::string Resolution; // "204x196"
  std::string Geometry;   // pixels, "1728x2156"
  int ColorSpace = 3;     // CUPS colour space: 3 black, 0 white, 1 RGB
  int BitsPerColor = 1;
};

// Renders `ps` into CUPS raster with ghostscript's cups device.
bool MakeRaster(const fs::path& dir, const std::string& ps, const RasterSetup& setup,
                const fs::path& raster) {
  const fs::path source = dir / "job.ps";
  WriteAll(source, ps);
  const ProcessResult r = RunProgram(
      {"gs", "-q", "-dBATCH", "-dNOPAUSE", "-dSAFER", "-sDEVICE=cups", "-r" + setup.Resolution,
       "-g" + setup.Geometry, "-dcupsColorSpace=" + std::to_string(setup.ColorSpace),
       "-dcupsBitsPerColor=" + std::to_string(setup.BitsPerColor),
       "-sOutputFile=" + raster.string(), source.string()});
  return r.ExitCode == 0 && fs::exists(raster);
}

ProcessResult RunFilter(const std::string& jobId, const std::string& title, const fs::path& in,
                        const fs::path& out) {
  return RunProgram({VKX_FAX_FILTER, jobId, "someone", title, "1", ""},
                    {"TMPDIR=" + out.parent_path().string()}, in.string(), out.string());
}

// Page count and document name through the core's entry, as the program reads fax files.
int CoreDocumentInfo(const fs::path& file, std::string& name, int& pages) {
  vkx_test::Record r(226, 0);
  r[0] = 20;
  if (vkx_test::Lib().Load(r.data()) != 0) {
    return -100;
  }
  char buf[512] = {};
  pages = -1;
  const int rc = vkx_test::E<int (*)(const char*, char*, int, int*)>(r, 136)(
      file.c_str(), buf, static_cast<int>(sizeof buf), &pages);
  name = buf;
  return rc;
}

struct FilterCase {
  const char* Label;
  RasterSetup Raster;
  int Pages;
  bool BlankLast;
  std::uint32_t Width;
  std::uint32_t Length;
  float XRes;
  float YRes;
  bool Rgb;
};

void PrintTo(const FilterCase& c, std::ostream* os) {
  *os << c.Label;
}

class FaxFilterPages : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FaxFilterPages, EveryPageReadsBackWithItsSizeResolutionAndInk) {
  const FilterCase& c = GetParam();
  TempFolder dir("filter");
  const fs::path raster = dir.path() / "job.ras";
  ASSERT_TRUE(MakeRaster(dir.path(), PostScript(c.Pages, c.BlankLast), c.Raster, raster));
  const fs::path fax = dir.path() / "job.vkf";
  const ProcessResult r = RunFilter("41", "Quarterly report", raster, fax);
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;

  const std::vector<FaxPage> pages = ReadFaxPages(fax.string());
  ASSERT_EQ(pages.size(), static_cast<std::size_t>(c.Pages));
  for (std::size_t i = 0; i < pages.size(); ++i) {
    const FaxPage& p = pages[i];
    SCOPED_TRACE("page " + std::to_string(i + 1));
    EXPECT_EQ(p.Width, c.Width);
    EXPECT_EQ(p.Length, c.Length);
    EXPECT_FLOAT_EQ(p.XResolution, c.XRes);
    EXPECT_FLOAT_EQ(p.YResolution, c.YRes);
    EXPECT_EQ(p.Compression, COMPRESSION_LZW);
    EXPECT_EQ(p.DocumentName, "Quarterly report");
    if (c.Rgb) {
      EXPECT_EQ(p.Photometric, PHOTOMETRIC_RGB);
      EXPECT_EQ(p.BitsPerSample, 8);
      EXPECT_EQ(p.SamplesPerPixel, 3);
    } else {
      EXPECT_EQ(p.Photometric, PHOTOMETRIC_MINISWHITE);
      EXPECT_EQ(p.BitsPerSample, 1);
      EXPECT_EQ(p.SamplesPerPixel, 1);
    }
    const std::uint64_t area = static_cast<std::uint64_t>(p.Width) * p.Length;
    if (c.BlankLast && i + 1 == pages.size()) {
      EXPECT_EQ(p.InkPixels, 0u) << "a page with nothing drawn is white";
    } else {
      // Text and a rule on a white page: some ink, far from a page turned black.
      EXPECT_GT(p.InkPixels, 500u);
      EXPECT_LT(p.InkPixels, area / 20);
    }
  }

  std::string name;
  int count = 0;
  ASSERT_EQ(CoreDocumentInfo(fax, name, count), 0);
  EXPECT_EQ(count, c.Pages);
  EXPECT_EQ(name, "Quarterly report");
}

INSTANTIATE_TEST_SUITE_P(
    FaxRaster, FaxFilterPages,
    ::testing::Values(
        FilterCase{"FineOnePage", {"204x196", "1728x2156"}, 1, false, 1728, 2156, 204, 196, false},
        FilterCase{
            "FineThreePages", {"204x196", "1728x2156"}, 3, true, 1728, 2156, 204, 196, false},
        FilterCase{
            "StandardOnePage", {"204x98", "1728x1078"}, 1, false, 1728, 1078, 204, 98, false},
        FilterCase{
            "StandardThreePages", {"204x98", "1728x1078"}, 3, true, 1728, 1078, 204, 98, false},
        FilterCase{
            "LandscapePage", {"204x196", "2156x1728"}, 1, false, 2156, 1728, 204, 196, false},
        FilterCase{"WhiteIsOneRaster",
                   {"204x196", "1728x2156", 0, 1},
                   2,
                   true,
                   1728,
                   2156,
                   204,
                   196,
                   false},
        FilterCase{
            "GreyRaster", {"204x98", "1728x1078", 3, 8}, 1, false, 1728, 1078, 204, 98, false},
        FilterCase{
            "ColourRaster", {"204x98", "1728x1078", 1, 8}, 2, true, 1728, 1078, 204, 98, true}),
    [](const ::testing::TestParamInfo<FilterCase>& info) { return info.param.Label; });

// The bytes of a fax file's header and page directory, read without libtiff: little-endian TIFF
// with exactly the tags (and values) the program and other readers expect of a 1-bit page.
TEST(FaxFilterJobs, AFaxFileHasItsKnownHeaderAndTags) {
  TempFolder dir("header");
  const fs::path raster = dir.path() / "job.ras";
  ASSERT_TRUE(MakeRaster(dir.path(), PostScript(1, false), {"204x196", "1728x2156"}, raster));
  const fs::path fax = dir.path() / "job.vkf";
  const ProcessResult r = RunFilter("42", "Brief", raster, fax);
  ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
  const std::string bytes = ReadAll(fax);
  ASSERT_GE(bytes.size(), 8u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("II*\0", 4));
  const auto u16 = [&](std::size_t at) {
    return at + 2 <= bytes.size() ? std::uint32_t(std::uint8_t(bytes[at])) |
                                        std::uint32_t(std::uint8_t(bytes[at + 1])) << 8
                                  : 0u;
  };
  const auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  const std::size_t ifd = u32(4);
  const std::size_t count = u16(ifd);
  ASSERT_LE(ifd + 2 + 12 * count + 4, bytes.size());
  std::map<std::uint32_t, std::string> tags; // tag: its value as text
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t e = ifd + 2 + 12 * i;
    const std::uint32_t tag = u16(e), type = u16(e + 2), n = u32(e + 4);
    std::string value;
    if (type == 3 && n == 1) {
      value = std::to_string(u16(e + 8));
    } else if (type == 4 && n == 1) {
      value = std::to_string(u32(e + 8));
    } else if (type == 5 && n == 1) {
      value = std::to_string(u32(u32(e + 8))) + "/" + std::to_string(u32(u32(e + 8) + 4));
    } else if (type == 2) {
      value = n <= 4 ? bytes.substr(e + 8, n) : bytes.substr(u32(e + 8), n);
    } else {
      value = "type " + std::to_string(type) + " x" + std::to_string(n);
    }
    tags[tag] = value;
  }
  EXPECT_EQ(u32(ifd + 2 + 12 * count), 0u) << "one page, one directory";
  ASSERT_TRUE(tags.count(273) && tags.count(279));
  const std::map<std::uint32_t, std::string> expected = {
      {256, "1728"},
      {257, "2156"},
      {258, "1"},
      {259, "5"},
      {262, "0"},
      {266, "2"},
      {269, std::string("Brief\0", 6)},
      {273, tags[273]},
      {277, "1"},
      {278, "4294967295"},
      {279, tags[279]},
      {282, "204/1"},
      {283, "196/1"},
      {284, "1"},
      {296, "2"},
  };
  EXPECT_EQ(tags, expected);
}

TEST(FaxFilterJobs, EmptyJobMakesNoFileAndBrokenInputFails) {
  TempFolder dir("empty");
  struct Case {
    const char* Label;
    std::string Input;
    int ExitCode;
  };
  const Case cases[] = {
      {"no bytes", "", 0},
      {"raster without pages", "RaS2", 0},
      {"not raster", "%PDF-1.4 not a raster stream", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    const fs::path in = dir.path() / "in.ras";
    const fs::path out = dir.path() / "out.vkf";
    WriteAll(in, c.Input);
    const ProcessResult r = RunFilter("7", "Empty", in, out);
    EXPECT_EQ(r.ExitCode, c.ExitCode) << r.Stderr;
    EXPECT_EQ(fs::file_size(out), 0u);
  }
  // The filter's own temporary files never stay behind.
  EXPECT_EQ(FilesBelow(dir.path()).size(), 2u);
}

// A raster page header as a print job may carry it (the CUPS library passes these on), with the
// rows that follow: uncompressed version 3 raster in this machine's byte order.
std::string RasterPage(std::uint32_t width, std::uint32_t bitsPerPixel, std::uint32_t bytesPerLine,
                       std::uint32_t height, cups_cspace_t space, std::size_t rowBytes) {
  cups_page_header2_t h;
  std::memset(&h, 0, sizeof h);
  h.HWResolution[0] = 204;
  h.HWResolution[1] = 98;
  h.PageSize[0] = 595;
  h.PageSize[1] = 842;
  h.cupsWidth = width;
  h.cupsHeight = height;
  h.cupsBitsPerColor = bitsPerPixel == 24 ? 8 : bitsPerPixel;
  h.cupsBitsPerPixel = bitsPerPixel;
  h.cupsBytesPerLine = bytesPerLine;
  h.cupsColorOrder = CUPS_ORDER_CHUNKED;
  h.cupsColorSpace = space;
  const std::uint32_t sync = CUPS_RASTER_SYNCv2;
  std::string out(reinterpret_cast<const char*>(&sync), sizeof sync);
  out.append(reinterpret_cast<const char*>(&h), sizeof h);
  out.append(rowBytes, '\0');
  return out;
}

// Headers whose line length does not follow from their width, or that declare a page wider than
// any paper, end the job at once with a clear error: no read outside the line, and no gigabytes
// set aside for rows a few bytes of input claim.
TEST(FaxFilterJobs, RasterHeadersThatDoNotAddUpEndTheJobAtOnce) {
  TempFolder dir("headers");
  struct Case {
    const char* Label;
    std::string Input;
  };
  const Case cases[] = {
      // 0x20000001 pixels of 24 bits wrap around 32 bits to 3 bytes a line.
      {"width times bits wraps", RasterPage(0x20000001u, 24, 3, 2, CUPS_CSPACE_RGB, 6)},
      {"line of 2 GB", RasterPage(1728, 1, 0x7FFFFFF0u, 10, CUPS_CSPACE_K, 216)},
      {"line too short", RasterPage(1728, 8, 216, 10, CUPS_CSPACE_K, 2160)},
      {"wider than any page", RasterPage(1u << 20, 1, (1u << 20) / 8, 1, CUPS_CSPACE_K, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Label);
    const fs::path in = dir.path() / "in.ras";
    const fs::path out = dir.path() / "out.vkf";
    WriteAll(in, c.Input);
    const ProcessResult r = RunFilter("8", "Hostile", in, out);
    EXPECT_EQ(r.ExitCode, 1) << r.Stderr;
    EXPECT_NE(r.Stderr.find("ERROR: page 1: empty or inconsistent raster header"),
              std::string::npos)
        << r.Stderr;
    EXPECT_EQ(fs::file_size(out), 0u);
  }
  EXPECT_EQ(FilesBelow(dir.path()).size(), 2u);
}

TEST(FaxFilterJobs, JobNamesFromHostileOrOddTitlesAreCleanText) {
  TempFolder dir("titles");
  const fs::path raster = dir.path() / "job.ras";
  ASSERT_TRUE(MakeRaster(dir.path(), PostScript(1, false), {"204x98", "1728x1078"}, raster));
  const std::string long200(200, 'x');
  struct Case {
    std::string Title;
    std::string Name;
  };
  const Case cases[] = {
      {"../../etc/passwd", "../../etc/passwd"}, // a name in the file, never a path
      {"a/b\\c:d", "a/b\\c:d"},
      {"\x01\x1b[31mred\r\nline\x7f", "[31mredline"},
      {"bad \xff\xfe utf-8 \xc3\xa9t\xc3\xa9", "bad  utf-8 \xc3\xa9t\xc3\xa9"},
      {"", "Print Job 12"},
      {"\t\n ", "Print Job 12"},
      {long200, long200.substr(0, 127)},
      {std::string(130, '\x01') + "Tail", "Tail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const fs::path fax = dir.path() / "job.vkf";
    const ProcessResult r = RunFilter("12", c.Title, raster, fax);
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    const std::vector<FaxPage> pages = ReadFaxPages(fax.string());
    ASSERT_EQ(pages.size(), 1u);
    EXPECT_EQ(pages[0].DocumentName, c.Name);
  }
}

// The backend runs as root under cupsd and drops to the job's user; here it runs as an
// unprivileged user (nobody when the test runs as root, else the test's own user) whose data
// folder is a private folder of the test.
class FaxBackend : public ::testing::Test {
protected:
  void SetUp() override {
    dataHome_ = dir_.path() / "data";
    if (geteuid() == 0) {
      fs::permissions(dir_.path(),
                      fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
      fs::create_directories(dataHome_);
      ASSERT_EQ(chown(dataHome_.c_str(), 65534, 65534), 0);
      user_ = "nobody";
      prefix_ = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
    } else {
      const passwd* pw = getpwuid(getuid());
      ASSERT_NE(pw, nullptr);
      user_ = pw->pw_name;
    }
  }

  ProcessResult Deliver(const std::string& jobId, const std::string& user, const std::string& title,
                        const fs::path& in) {
    std::vector<std::string> args = prefix_;
    args.insert(args.end(), {VKX_FAX_BACKEND, jobId, user, title, "1", ""});
    return RunProgram(args, {"XDG_DATA_HOME=" + dataHome_.string()}, in.string());
  }

  fs::path Newfax() const { return dataHome_ / "Mervak" / "newfax"; }

  TempFolder dir_{"backend"};
  fs::path dataHome_;
  std::string user_;
  std::vector<std::string> prefix_;
};

TEST_F(FaxBackend, FaxFilesLandOnlyInTheUsersNewfaxFolderWhateverTheTitle) {
  const fs::path input = dir_.path() / "fax.tif";
  const std::string content = std::string("II*\0fax file bytes", 18) + std::string(100000, 'z');
  WriteAll(input, content);
  const std::string titles[] = {"../../../../tmp/escape", "/etc/cron.d/x", "..", "a\nb\x01/../c",
                                "plain"};
  const std::regex name("[0-9a-f]+[0-9a-f]{8}\\.(3[0-9])\\.vkf");
  std::set<fs::path> seen;
  int job = 30;
  for (const std::string& title : titles) {
    SCOPED_TRACE(title);
    const ProcessResult r = Deliver(std::to_string(job), user_, title, input);
    ASSERT_EQ(r.ExitCode, 0) << r.Stderr;
    const std::vector<fs::path> files = FilesBelow(dir_.path());
    // the input and one fax file per job so far, nothing anywhere else
    ASSERT_EQ(files.size(), seen.size() + 2);
    for (const fs::path& f : files) {
      if (f == input || seen.count(f) != 0) {
        continue;
      }
      EXPECT_EQ(f.parent_path(), Newfax());
      std::smatch m;
      const std::string leaf = f.filename().string();
      ASSERT_TRUE(std::regex_match(leaf, m, name)) << leaf;
      EXPECT_EQ(m[1].str(), std::to_string(job));
      EXPECT_EQ(ReadAll(f), content);
      EXPECT_EQ(fs::status(f).permissions() & (fs::perms::group_all | fs::perms::others_all),
                fs::perms::none);
      seen.insert(f);
    }
    ++job;
  }
  EXPECT_FALSE(fs::exists("/tmp/escape"));
}

TEST_F(FaxBackend, TheSameJobHandedOverTwiceMakesTwoFiles) {
  const fs::path input = dir_.path() / "fax.tif";
  WriteAll(input, "first job");
  ASSERT_EQ(Deliver("9", user_, "Again", input).ExitCode, 0);
  WriteAll(input, "second job");
  ASSERT_EQ(Deliver("9", user_, "Again", input).ExitCode, 0);
  std::set<std::string> contents;
  for (const fs::path& f : FilesBelow(Newfax())) {
    contents.insert(ReadAll(f));
  }
  EXPECT_EQ(contents, (std::set<std::string>{"first job", "second job"}));
}

TEST_F(FaxBackend, EmptyJobsAndForeignJobsLeaveNoFile) {
  const fs::path empty = dir_.path() / "empty";
  WriteAll(empty, "");
  ProcessResult r = Deliver("5", user_, "Empty", empty);
  EXPECT_EQ(r.ExitCode, 0) << r.Stderr;
  EXPECT_FALSE(fs::exists(Newfax())) << "nothing printed, nothing made";

  const fs::path input = dir_.path() / "fax.tif";
  WriteAll(input, "fax data");
  // A job of another user is not written into this user's folder.
  r = Deliver("6", user_ == "root" ? "nobody" : "root", "Someone else's", input);
  EXPECT_NE(r.ExitCode, 0);
  r = Deliver("0", user_, "Bad id", input);
  EXPECT_NE(r.ExitCode, 0);
  EXPECT_EQ(FilesBelow(dir_.path()).size(), 2u);
}

TEST_F(FaxBackend, AsRootItWritesAsTheJobUserOrNotAtAll) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to drop to another user";
  }
  // nobody's home cannot be created by nobody: root would manage, the dropped backend must not.
  const passwd* pw = getpwnam("nobody");
  ASSERT_NE(pw, nullptr);
  const fs::path home = pw->pw_dir;
  if (fs::exists(home)) {
    GTEST_SKIP() << home << " exists here";
  }
  const fs::path input = dir_.path() / "fax.tif";
  WriteAll(input, "fax data");
  const ProcessResult r =
      RunProgram({VKX_FAX_BACKEND, "8", "nobody", "t", "1", "", input.string()});
  EXPECT_NE(r.ExitCode, 0) << r.Stderr;
  EXPECT_FALSE(fs::exists(home));
  const ProcessResult unknown =
      RunProgram({VKX_FAX_BACKEND, "8", "no-such-user-vkx", "t", "1", "", input.string()});
  EXPECT_NE(unknown.ExitCode, 0);
}

} // namespace
