// The handset plug-in's state (the object behind its exports) over the manager and a fake
// hidraw backend: which devices become handsets, the output reports that hook, mute and ring
// requests write, the events read from hook and mute keys, and devices that come and go.
#include "edp_interface.h"
#include "fake_hid_backend.h"
#include "handset_descriptors.h"
#include "handset_plugin.h"
#include "hid_device_manager.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

namespace vkx::handset::test {
namespace {

using Event = std::pair<std::int32_t, std::intptr_t>;

// The host's side of the callback: records what arrives, from whichever thread.
struct EventRecorder {
  std::mutex Mutex;
  std::vector<Event> Events;
  // The context is the recorder's address given to OpenDevice, so the recorder has to outlive the
  // open plug-in. The second parameter is not recorded.
  static std::int32_t Callback(std::int32_t event, std::intptr_t param1, std::intptr_t,
                               void* context) {
    auto* self = static_cast<EventRecorder*>(context);
    std::lock_guard<std::mutex> lock(self->Mutex);
    self->Events.emplace_back(event, param1);
    return 0;
  }
  std::vector<Event> Take() {
    std::lock_guard<std::mutex> lock(Mutex);
    auto e = std::move(Events);
    Events.clear();
    return e;
  }
  std::size_t Count() {
    std::lock_guard<std::mutex> lock(Mutex);
    return Events.size();
  }
};

// Polls every 2 ms, so the default allows about 1500 looks. The condition runs on the test's
// thread and must do its own locking.
bool WaitFor(const std::function<bool()>& done, int timeoutMs = 3000) {
  for (int waited = 0; waited < timeoutMs; waited += 2) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last look, so that a condition which came true during the final sleep still counts.
  return done();
}

// Connects the plug-in to the fake world on one side and the recorder on the other. Devices
// plugged before Open are met by enumeration, later ones through hotplug events.
class HandsetPluginTest : public testing::Test {
protected:
  void Open() {
    plugin =
        std::make_unique<HandsetPlugin>([this] { return std::make_unique<FakeHidBackend>(world); });
    ASSERT_EQ(plugin->OpenDevice(&EventRecorder::Callback, &recorder), edp::kOk);
    // Tests check the device count and the recorded events straight after Open, so it must not
    // return before the first devices have been taken in.
    ASSERT_TRUE(plugin->Manager()->WaitIdle(3000));
  }
  // Belongs between the setters and TakeWritten, so that the comparison sees the finished list of
  // reports.
  bool Settle() { return plugin->Manager()->WaitIdle(3000); }

  std::shared_ptr<FakeHidWorld> world = std::make_shared<FakeHidWorld>();
  EventRecorder recorder;
  // Declared last and therefore destroyed first, while the recorder and the world it was given
  // still exist.
  std::unique_ptr<HandsetPlugin> plugin;
};

struct DeviceCase {
  const char* Name;
  const Bytes* Descriptor;
  bool IsHandset;
  // Written by: SetOnHook(0), SetMute(1), SetRing(1), SetRing(0), SetRing(1), SetOnHook(1).
  std::vector<Bytes> Written;
  // Input reports fed in order, and the events they must give.
  std::vector<Bytes> Input;
  // Leaves out the connected event, which the test takes and compares before any input is queued.
  std::vector<Event> Events;
};

// Every written report starts with its report id, 0 when the device has none, and carries the
// state of all its bits. For the plain handset, off-hook sets bit 0 and then On-Line bit 1 (01,
// 03), mute adds bit 2 (07), and ringing switches bit 3 on, off and on (0F, 07, 0F). On-hook then
// clears bit 0 and bit 1 in turn (0E, 0C), leaving mute and ringer as they were.
const DeviceCase kDeviceCases[] = {
    {"TelephonyPageWithoutReportIds",
     &kPlainHandset,
     true,
     {{0x00, 0x01},
      {0x00, 0x03},
      {0x00, 0x07},
      {0x00, 0x0F},
      {0x00, 0x07},
      {0x00, 0x0F},
      {0x00, 0x0E},
      {0x00, 0x0C}},
     {{0x01}, {0x03}, {0x01}, {0x03}, {0x00}},
     {{edp::EDP_EVENT_OFF_HOOK, 0},
      {edp::EDP_EVENT_MUTE, 1},
      {edp::EDP_EVENT_MUTE, 0},
      {edp::EDP_EVENT_ON_HOOK, 0}}},
    {"ReportIdsMomentaryRingerAndConsumerCollection",
     &kHeadsetWithReportIds,
     true,
     {{0x02, 0x01},
      {0x02, 0x09},
      {0x02, 0x0B},
      {0x03, 0x01, 0x00},
      {0x03, 0x01, 0x00},
      {0x02, 0x0A},
      {0x02, 0x02}},
     {{0x01, 0x01},
      {0x01, 0x00},
      {0x01, 0x02},
      {0x01, 0x00},
      {0x01, 0x02},
      {0x04, 0x03},
      {0x01},
      {0x01, 0x01}},
     {{edp::EDP_EVENT_OFF_HOOK, 0},
      {edp::EDP_EVENT_MUTE, 1},
      {edp::EDP_EVENT_MUTE, 0},
      {edp::EDP_EVENT_ON_HOOK, 0}}},
    {"ArrayKeysAndExtendedUsages",
     &kArrayKeypadPhone,
     true,
     {{0x00, 0x01}, {0x00, 0x03}, {0x00, 0x02}},
     {{0x01}, {0x00}, {0x10}, {0x00}, {0x05}},
     {{edp::EDP_EVENT_OFF_HOOK, 0},
      {edp::EDP_EVENT_ON_HOOK, 0},
      {edp::EDP_EVENT_MUTE, 1},
      {edp::EDP_EVENT_MUTE, 0}}},
    {"VendorPage", &kVendorDevice, false, {}, {}, {}},
    {"Keyboard", &kKeyboard, false, {}, {}, {}},
    {"TruncatedItem", &kTruncatedItem, false, {}, {}, {}},
    {"UnclosedCollection", &kUnclosedCollection, false, {}, {}, {}},
    {"HugeReportCount", &kHugeReportCount, false, {}, {}, {}},
    {"ReportTooLong", &kReportTooLong, false, {}, {}, {}},
    {"ReportIdZero", &kReportIdZero, false, {}, {}, {}},
};

class HandsetDeviceTest : public HandsetPluginTest,
                          public testing::WithParamInterface<DeviceCase> {};

TEST_P(HandsetDeviceTest, OutputsWrittenAndKeysReported) {
  const DeviceCase& c = GetParam();
  // Plugged without an announcement and before Open, so the device can only be found by
  // enumeration.
  auto device = world->Plug("/dev/hidraw3", *c.Descriptor, false);
  Open();
  EXPECT_EQ(plugin->Manager()->DeviceCount(), c.IsHandset ? 1u : 0u);
  const std::vector<Event> connected =
      c.IsHandset ? std::vector<Event>{{edp::EDP_EVENT_DEVICE_CONNECTED, 0}} : std::vector<Event>{};
  EXPECT_EQ(recorder.Take(), connected);

  // The setters answer kOk with or without a handset. For the headset, the hook gives 01 and 09 in
  // report 2 because On-Line is bit 3, and mute adds bit 1 for 0B. The momentary ringer gets just
  // two reports from the three ring calls, both with its bit set. The Ring LED at bit 2 and report
  // 5 of the consumer collection stay untouched.
  EXPECT_EQ(plugin->SetOnHook(0), edp::kOk);
  EXPECT_EQ(plugin->SetMute(1), edp::kOk);
  EXPECT_EQ(plugin->SetRing(1), edp::kOk);
  EXPECT_EQ(plugin->SetRing(0), edp::kOk);
  EXPECT_EQ(plugin->SetRing(2), edp::kOk); // any non-zero value rings
  EXPECT_EQ(plugin->SetOnHook(1), edp::kOk);
  ASSERT_TRUE(Settle());
  // For refused devices the expected list is empty, which proves that nothing was ever sent to
  // them.
  EXPECT_EQ(device->TakeWritten(), c.Written);

  // The headset's keys are momentary, so a press changes the state and a release is silent: 01
  // goes off hook, two presses of 02 give mute 1 and then 0, and the last 01 goes on hook. The
  // volume report with id 4 and the report holding only its id give no event.
  for (const Bytes& report : c.Input) {
    device->QueueInput(report);
  }
  if (c.IsHandset) {
    ASSERT_TRUE(WaitFor([&] { return device->InputDrained(); }));
    // An empty input queue only means that the last report was popped, so the events need a wait
    // of their own.
    ASSERT_TRUE(WaitFor([&] { return recorder.Count() >= c.Events.size(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // nothing more may follow
  }
  // The desk phone's array names the pressed key: 1 is usage 0x20, the hook switch, and 16 is 0x20
  // + 15 = 0x2F, phone mute. A 0 releases the key, which here ends the off-hook or mute state, and
  // key 5 gives no event.
  EXPECT_EQ(recorder.Take(), c.Events);
  EXPECT_EQ(plugin->CloseDevice(), edp::kOk);
  EXPECT_TRUE(recorder.Take().empty()) << "closing reports no removal";
}

INSTANTIATE_TEST_SUITE_P(Kinds, HandsetDeviceTest, testing::ValuesIn(kDeviceCases),
                         [](const auto& info) { return std::string(info.param.Name); });

TEST_F(HandsetPluginTest, ClosedPluginAnswersNotOpenAndOpensOnce) {
  plugin =
      std::make_unique<HandsetPlugin>([this] { return std::make_unique<FakeHidBackend>(world); });
  EXPECT_EQ(plugin->SetOnHook(0), edp::kNotOpen);
  EXPECT_EQ(plugin->SetRing(1), edp::kNotOpen);
  EXPECT_EQ(plugin->SetMute(1), edp::kNotOpen);
  EXPECT_EQ(plugin->CloseDevice(), edp::kNotOpen);
  ASSERT_EQ(plugin->OpenDevice(&EventRecorder::Callback, &recorder), edp::kOk);
  HidDeviceManager* first = plugin->Manager();
  // A second open is refused with the same code as a call on a closed plug-in, and the manager of
  // the first open stays in place.
  EXPECT_EQ(plugin->OpenDevice(&EventRecorder::Callback, &recorder), edp::kNotOpen);
  EXPECT_EQ(plugin->Manager(), first);
  // No device ever arrived: closing still ends every thread.
  EXPECT_EQ(plugin->CloseDevice(), edp::kOk);
  EXPECT_EQ(plugin->CloseDevice(), edp::kNotOpen);
  EXPECT_EQ(plugin->SetRing(1), edp::kNotOpen);
  // And it opens again.
  EXPECT_EQ(plugin->OpenDevice(&EventRecorder::Callback, &recorder), edp::kOk);
  EXPECT_EQ(plugin->CloseDevice(), edp::kOk);
}

TEST_F(HandsetPluginTest, HandsetsArriveAndLeaveWhileOpen) {
  Open();
  EXPECT_EQ(plugin->Manager()->DeviceCount(), 0u);
  EXPECT_EQ(plugin->SetRing(1), edp::kOk); // nobody to ring

  auto keyboard = world->Plug("/dev/hidraw0", kKeyboard, true);
  auto handset = world->Plug("/dev/hidraw1", kPlainHandset, true);
  // Events are taken in order, so the keyboard's arrival has left the queue before the handset's
  // can be counted.
  ASSERT_TRUE(WaitFor([&] { return plugin->Manager()->DeviceCount() == 1; }));
  // The same arrival announced twice gives no second entry.
  {
    std::lock_guard<std::mutex> lock(world->Mutex);
    // Queued by hand because a second Plug would put a new device under this path, and the handset
    // pointer would no longer be the one in the world.
    world->Events.push_back({HidHotplugEvent::Kind::Added, "/dev/hidraw1"});
  }
  ASSERT_TRUE(WaitFor([&] { return FakeHidBackend(world).HotplugDrained(); }));
  EXPECT_EQ(plugin->Manager()->DeviceCount(), 1u);

  EXPECT_EQ(plugin->SetRing(1), edp::kOk);
  ASSERT_TRUE(Settle());
  // 0x08 is bit 3, the ringer, with the hook and mute bits clear. A single report also shows that
  // the ring request made before the handset arrived was not repeated for it.
  EXPECT_EQ(handset->TakeWritten(), (std::vector<Bytes>{{0x00, 0x08}}));
  EXPECT_TRUE(keyboard->TakeWritten().empty());

  world->Unplug("/dev/hidraw1");
  ASSERT_TRUE(WaitFor([&] { return plugin->Manager()->DeviceCount() == 0; }));
  // The count and the recorded event are separate signals, so the test waits for both before it
  // compares.
  ASSERT_TRUE(WaitFor([&] { return recorder.Count() >= 2; }));
  EXPECT_EQ(recorder.Take(), (std::vector<Event>{{edp::EDP_EVENT_DEVICE_CONNECTED, 0},
                                                 {edp::EDP_EVENT_DEVICE_DISCONNECTED, 0}}));
  EXPECT_EQ(plugin->SetRing(0), edp::kOk);
  ASSERT_TRUE(Settle());
  // A removal of a path never followed changes nothing.
  EXPECT_FALSE(plugin->Manager()->RemoveDevice("/dev/hidraw9"));
  EXPECT_EQ(plugin->CloseDevice(), edp::kOk);
}

TEST_F(HandsetPluginTest, DeviceWhoseDescriptorCannotBeReadIsSkipped) {
  auto handset = world->Plug("/dev/hidraw2", kPlainHandset, false);
  // Has to be set before Open, which is when the descriptor is read.
  handset->DescriptorReadable = false;
  auto good = world->Plug("/dev/hidraw5", kHeadsetWithReportIds, false);
  Open();
  EXPECT_EQ(plugin->Manager()->DeviceCount(), 1u);
  EXPECT_EQ(plugin->SetOnHook(0), edp::kOk);
  ASSERT_TRUE(Settle());
  EXPECT_TRUE(handset->TakeWritten().empty());
  // Off-Hook is bit 0 and On-Line bit 3 of report 2, hence 01 and then 09. The unreadable
  // neighbour does not keep this device from being used.
  EXPECT_EQ(good->TakeWritten(), (std::vector<Bytes>{{0x02, 0x01}, {0x02, 0x09}}));
}

} // namespace
} // namespace vkx::handset::test
