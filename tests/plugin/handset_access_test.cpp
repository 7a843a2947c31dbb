// The udev side of handset access: the probe the rule runs recognises handsets by their report
// descriptor as the plug-in does, and the install step puts the rule and the probe in place
// (below a scratch root here) with the rule pointing at the installed probe.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>

namespace {

// Runs the built probe and the install script as shell commands and judges them by exit status and
// printed text. The parameterised test gives the probe one seed file at a time; the install test
// works through a whole cycle below a temporary root: install, read the rule, run the installed
// probe, remove. The paths come from macros that must be defined as string literals when this is
// compiled.
struct Output {
  // Stays -1 when the command could not be started or did not exit normally, so it cannot be
  // mistaken for a real exit code.
  int Status = -1;
  std::string Text;
};

Output RunCommand(const std::string& command) {
  Output out;
  std::FILE* p = popen(command.c_str(), "r");
  if (!p) {
    return out;
  }
  char buffer[512];
  // A line longer than 511 characters arrives in several pieces, which the appending joins again.
  // Only standard output is captured.
  while (std::fgets(buffer, sizeof buffer, p)) {
    out.Text += buffer;
  }
  const int status = pclose(p);
  // pclose returns a wait status, not the exit code, so the code has to be extracted before it can
  // be compared with 0 or 1.
  out.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

struct ProbeCase {
  const char* Seed;
  bool Handset;
};

class HandsetProbeTest : public testing::TestWithParam<ProbeCase> {};

TEST_P(HandsetProbeTest, TellsUdevWhetherTheDeviceIsAHandset) {
  const Output out =
      RunCommand(std::string(PROBE_PATH) + " " + FUZZ_CORPUS + "/" + GetParam().Seed);
  EXPECT_EQ(out.Status, 0);
  // A device that is no handset is not an error: the probe still exits with 0 and simply prints
  // nothing.
  EXPECT_EQ(out.Text, GetParam().Handset ? "VOKIRA_HID_TELEPHONY=1\n" : "");
}

INSTANTIATE_TEST_SUITE_P(
    Seeds, HandsetProbeTest,
    testing::Values(ProbeCase{"plain_handset", true}, ProbeCase{"headset_with_report_ids", true},
                    ProbeCase{"array_keypad_phone", true}, ProbeCase{"keyboard", false},
                    ProbeCase{"vendor_device", false}, ProbeCase{"truncated_item", false}),
    [](const auto& info) { return std::string(info.param.Seed); });

TEST(HandsetAccessTest, ProbeFailsOnlyForAnUnreadableFile) {
  EXPECT_EQ(RunCommand(std::string(PROBE_PATH) + " /nonexistent/report_descriptor").Status, 1);
}

TEST(HandsetAccessTest, InstallStepPlacesRuleAndProbeAndRemovesThem) {
  // Must be a writable array, since mkdtemp replaces the X characters in place.
  char scratch[] = "/tmp/vkx-handset-access-XXXXXX";
  ASSERT_TRUE(mkdtemp(scratch));
  const std::string root = scratch;
  // The assignment in front of the command puts BUILD_DIR into the environment of that one script
  // run.
  const std::string script = std::string("BUILD_DIR=") + BUILD_DIR + " " + SOURCE_DIR +
                             "/scripts/install-handset-access --root " + root;
  ASSERT_EQ(RunCommand(script).Status, 0);
  std::ifstream rule(root + "/etc/udev/rules.d/70-vokira-handsets.rules");
  ASSERT_TRUE(rule.good());
  std::stringstream text;
  text << rule.rdbuf();
  // The program path inside the rule carries no scratch prefix, although the files themselves are
  // placed below the root.
  EXPECT_NE(text.str().find("IMPORT{program}=\"/usr/local/libexec/vokira/vokira-hid-probe "
                            "/sys%p/device/report_descriptor\""),
            std::string::npos)
      << text.str();
  EXPECT_NE(text.str().find("ENV{VOKIRA_HID_TELEPHONY}==\"1\", TAG+=\"uaccess\""),
            std::string::npos);
  EXPECT_EQ(text.str().find("@PROBE@"), std::string::npos);
  const std::string probe = root + "/usr/local/libexec/vokira/vokira-hid-probe";
  EXPECT_EQ(RunCommand(probe + " " + FUZZ_CORPUS + "/plain_handset").Text,
            "VOKIRA_HID_TELEPHONY=1\n");

  ASSERT_EQ(RunCommand(script + " --remove").Status, 0);
  EXPECT_FALSE(std::ifstream(root + "/etc/udev/rules.d/70-vokira-handsets.rules").good());
  EXPECT_FALSE(std::ifstream(probe).good());
  RunCommand("rm -rf " + root);
}

} // namespace
