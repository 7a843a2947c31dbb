// HandsetPlugin: the state behind the handset plug-in's exports: closed until OpenDevice
// creates its one HidDeviceManager, open until CloseDevice destroys it; outputs asked of a
// closed plug-in answer "not open". Handset events reach the host's callback with the context
// OpenDevice gave, from the manager's threads.
#pragma once

#include "edp_interface.h"
#include "hid_backend.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

namespace vkx::handset {

class HidDeviceManager;

class HandsetPlugin {
public:
  using BackendFactory = std::function<std::unique_ptr<HidBackend>()>;

  // The plug-in of this process (one per loaded library).
  static HandsetPlugin& Instance();

  explicit HandsetPlugin(BackendFactory factory = CreateUdevHidBackend);
  ~HandsetPlugin();
  HandsetPlugin(const HandsetPlugin&) = delete;
  HandsetPlugin& operator=(const HandsetPlugin&) = delete;

  std::int32_t OpenDevice(TEDPEventCallback callback, void* context);
  std::int32_t CloseDevice();
  std::int32_t SetOnHook(std::uint8_t onHook);
  std::int32_t SetRing(std::uint8_t ring);
  std::int32_t SetMute(std::uint8_t mute);

  // For tests: the manager while open (null when closed).
  HidDeviceManager* Manager() const { return manager_.get(); }

private:
  BackendFactory factory_;
  std::mutex mutex_;
  std::unique_ptr<HidDeviceManager> manager_;
};

inline constexpr char16_t kHandsetPluginName[] = u"Vokira Parlix External Device plugin";
inline constexpr double kHandsetPluginVersion = 1.0;

} // namespace vkx::handset
