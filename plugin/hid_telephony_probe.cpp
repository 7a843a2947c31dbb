// vokira-hid-probe: tells udev whether a hidraw device is a telephony handset, by the same
// rule the handset plug-in uses (a top-level collection on the Telephony page). Given the
// device's report descriptor file, it prints VOKIRA_HID_TELEPHONY=1 for a handset and nothing
// otherwise; it fails (exit 1) only when the file cannot be read.
#include "hid_device_manager.h"
#include "hid_report_descriptor.h"

#include <cstdio>
#include <vector>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <report_descriptor file>\n", argv[0]);
    return 2;
  }
  std::FILE* f = std::fopen(argv[1], "rb");
  if (!f) {
    return 1;
  }
  std::vector<std::uint8_t> bytes(vkx::handset::kMaxDescriptorBytes + 1);
  const std::size_t n = std::fread(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
  const auto descriptor = vkx::handset::ParseReportDescriptor(bytes.data(), n);
  if (descriptor && descriptor->HasCollectionOnPage(vkx::handset::kPageTelephony)) {
    std::printf("VOKIRA_HID_TELEPHONY=1\n");
  }
  return 0;
}
