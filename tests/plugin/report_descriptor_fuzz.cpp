// libFuzzer target: any bytes as a report descriptor, and, when accepted, the same bytes as an
// input report of that device, with every output of the device set and cleared.
#include "hid_device_manager.h"

#include <cstddef>
#include <cstdint>

namespace {

class NullIo : public vkx::handset::HidDeviceIo {
public:
  std::optional<std::vector<std::uint8_t>> ReadDescriptor() override { return std::nullopt; }
  bool WriteReport(const std::vector<std::uint8_t>&) override { return true; }
  int ReadReport(std::uint8_t*, std::size_t, int) override { return -1; }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vkx::handset;
  auto descriptor = ParseReportDescriptor(data, size);
  if (!descriptor) {
    return 0;
  }
  std::vector<std::pair<std::uint16_t, std::uint16_t>> outputs;
  for (const HidField& f : descriptor->Fields) {
    if (f.Kind == HidReportKind::Output && outputs.size() < 64) {
      outputs.emplace_back(f.UsagePage, f.Usage);
    }
  }
  HidDevice device("/dev/hidraw0", std::make_unique<NullIo>(), std::move(*descriptor));
  std::vector<std::uint8_t> report;
  for (const auto& [page, usage] : outputs) {
    device.SetOutputUsage(page, usage, true, report);
    device.SetOutputUsage(page, usage, false, report);
  }
  device.HandleInputReport(data, size, [](std::int32_t, std::intptr_t) {});
  return 0;
}
