#include "core_library.h"

#include "rtp_time.h"

#include "audio_device_driver.h"
#include "audio_level_meter.h"
#include "call_manager.h"
#include "conference_manager.h"
#include "core_clock.h"
#include "dns_result.h"
#include "image_manager.h"
#include "log.h"
#include "sip_call_manager.h"
#include "sip_conference_host.h"
#include "vkx_regex.h"

#include <cstdio>
#include <future>
#include <system_error>

namespace {
constexpr const char* kLog = "call_manager";

int DeviceIndexOrNone(int index) {
  return index < 0 ? 255 : (index & 0xFF);
}

// The sound driver opened on a thread of its own from construction on; Result() waits for it
// (once), and so does the destructor when the caller leaves early (an exception while the
// stacks are built), so the driver never opens behind the caller's back. Without a thread to
// spare it opens on the caller's, when the result is asked for.
class DriverStart {
public:
  DriverStart() {
    VkxMedia::AudioDeviceDriver::PrepareSoundLibraries();
    try {
      opening_ = std::async(std::launch::async, &VkxMedia::AudioDeviceDriver::InitDriver);
    } catch (const std::system_error&) {
      opening_ = std::async(std::launch::deferred, &VkxMedia::AudioDeviceDriver::InitDriver);
    }
  }
  ~DriverStart() {
    if (opening_.valid()) {
      opening_.wait();
    }
  }
  DriverStart(const DriverStart&) = delete;
  DriverStart& operator=(const DriverStart&) = delete;
  int Result() { return opening_.get(); }

private:
  std::future<int> opening_;
};
} // namespace

CoreLibrary& CoreLibrary::Instance() {
  static CoreLibrary core;
  return core;
}

int CoreLibrary::SetProductName(const char* name) {
  if (!name) {
    return -2;
  }
  productName_ = std::make_unique<std::string>(name);
  return 0;
}

int CoreLibrary::SetUseTimeGetTime(int flag) {
  if (initialised_) {
    return -2;
  }
  vkx::SetCoreClockPrefersMilliseconds(flag != 0);
  // The RTP clock follows the same switch; reading it once lets the newly chosen source take
  // its base now.
  if (vkxrtp::RTPTime::UsesMillisecondTimer() != (flag != 0)) {
    vkxrtp::RTPTime::SetUseMillisecondTimer(flag != 0);
    vkxrtp::RTPTime::CurrentTime();
  }
  return 0;
}

int CoreLibrary::Init(CoreEventCallbacks* callbacks, int sipPort, short iax2Port) {
  if (initialised_) {
    return -2;
  }
  if (!productName_) {
    productName_ = std::make_unique<std::string>(kDefaultProductName);
  }
  // The signalling stacks read the core clock while they are built: its mode is settled first.
  vkx::InitCoreClock();
  // Opening the sound driver lists every device the sound configuration names, the longest
  // step of the start; it runs beside the building of the signalling stacks, which do not
  // touch the sound layer, and everything below that uses the driver comes after the wait.
  DriverStart driver;
  const std::string previousUserAgent = lastUserAgent_;
  char userAgent[256];
  std::snprintf(userAgent, sizeof userAgent, "%s r%s", productName_->c_str(), kCoreRevision);
  lastUserAgent_ = userAgent;

  sipManager_ = std::make_unique<SipCallManager>(
      callbacks, lastUserAgent_, sipPort,
      SipCallManager::Transports{sipTcpPortRule, sipTlsPortRule, mediaDscp});
  SetVkxDns(sipManager_->dnsInterface());
  sipManager_->SetVideoOption2(videoOption2);
  sipManager_->SetVideoOption1(videoOption1);
  sipManager_->ClearVideoResolutions();
  for (const CIFResolution& r : videoResolutions) {
    sipManager_->AddVideoResolution(r.width, r.height, r.FrameRate());
  }

  callManager_ = std::make_unique<vkx::CallManager>(callbacks, [this] { return videoOption2; });
  callManager_->SetUserAgent(lastUserAgent_.c_str());
  const int iaxPort = static_cast<unsigned short>(iax2Port);
  if (iax2Port > 0 && callManager_->AddProtocol(vkx::kFamilyIax2, iaxPort) != 0) {
    VKX_DEBUG(kLog, "Init: IAX2 could not be added on port " << iaxPort);
  }

  const int driverResult = driver.Result();
  if (driverResult != 0) {
    // Without the sound driver the core stays uninitialised: the stacks built beside it go,
    // and their ports with them.
    callManager_->Shutdown();
    callManager_.reset();
    SetVkxDns(nullptr);
    if (!sipManager_->Stop()) {
      (void)sipManager_.release(); // its SIP thread is still inside the stack
    }
    sipManager_.reset();
    lastUserAgent_ = previousUserAgent;
    return driverResult;
  }
  // A failed stream start does not stop initialisation: calls can still be signalled, and
  // the result tells the caller.
  const int streamResult = VkxMedia::AudioDeviceDriver::StartStreams();

  inputDevice = DeviceIndexOrNone(VkxMedia::AudioDeviceDriver::DefaultInputDevice());
  outputDevice = DeviceIndexOrNone(VkxMedia::AudioDeviceDriver::DefaultOutputDevice());
  ringingDevice = outputDevice;

  mediaQueue_.reset(VkxMedia::AudioDeviceDriver::CreateEventQueue(callbacks));
  conferenceHost_ = std::make_unique<SipConferenceHost>(*sipManager_);
  conferenceManager_ =
      std::make_unique<ConferenceManager>(&sipManager_->queue(), conferenceHost_.get());
  levelMeter_ = std::make_unique<VkxMedia::AudioLevelMeter>(callbacks);
  levelMeter_->StartMeasurement();
  // The gain control reads the microphone volume the meter knows and hands the one it chooses
  // to the meter's thread, which sets it on the mixer.
  VkxMedia::AudioDeviceDriver::SetMicVolumeHooks(
      [](void* meter) {
        return static_cast<VkxMedia::AudioLevelMeter*>(meter)->ReadForGainControl();
      },
      [](void* meter, double volume) {
        static_cast<VkxMedia::AudioLevelMeter*>(meter)->SetInputVolumeAsync(volume);
      },
      levelMeter_.get());
  imageManager_ = std::make_unique<ImageManager>(&sipManager_->queue());
  regexRegistry_ = std::make_unique<RegexRegistry>();

  // Posts made before the queues ring are found by the first poll, which looks at every queue.
  sipManager_->queue().RingOnPost(&work_);
  callManager_->RingOnWork(&work_);
  levelMeter_->queue().RingOnPost(&work_);
  if (mediaQueue_) {
    mediaQueue_->RingOnPost(&work_);
  }
  lookEverywhere_ = true;
  initialised_ = true;
  return streamResult;
}

int CoreLibrary::Shutdown() {
  if (!initialised_) {
    productName_.reset();
    return -2;
  }
  callManager_->Shutdown();
  callManager_.reset();
  SetVkxDns(nullptr);
  VkxMedia::AudioDeviceDriver::SetMicVolumeHooks(nullptr, nullptr, nullptr);
  if (levelMeter_->IsMeasuring()) {
    levelMeter_->EndMeasurement();
  }
  levelMeter_.reset();
  conferenceManager_.reset();
  conferenceHost_.reset();
  if (sipManager_ && !sipManager_->Stop()) {
    // Its SIP thread is still inside the stack: the manager stays alive for it.
    (void)sipManager_.release();
  }
  sipManager_.reset();
  imageManager_.reset();
  regexRegistry_.reset();
  VkxMedia::AudioDeviceDriver::StopStreams();
  if (mediaQueue_) {
    mediaQueue_->Dispatch(); // what is still queued reaches the caller now
  }
  VkxMedia::AudioDeviceDriver::ReleaseDriver();
  initialised_ = false;
  productName_.reset();
  return 0;
}

void CoreLibrary::PollEvents() {
  if (!initialised_) {
    return;
  }
  // Read before the queues: what is posted after this read rings again for the next poll.
  const std::uint64_t rung = work_.load(std::memory_order_acquire);
  if (!lookEverywhere_ && rung == workSeen_ && !callManager_->TimersArmed()) {
    return;
  }
  // Until this pass ends: a handler that throws leaves the rest of the queues to the next poll.
  lookEverywhere_ = true;
  sipManager_->queue().Dispatch();
  levelMeter_->queue().Dispatch();
  if (mediaQueue_) {
    mediaQueue_->Dispatch();
  }
  callManager_->Poll();
  workSeen_ = rung;
  lookEverywhere_ = false;
}
