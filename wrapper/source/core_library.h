// The core library's process-wide state: the initialised flag, the objects that Init creates
// and Shutdown destroys, and the settings that survive Shutdown.
#pragma once

#include "appl_event_queue.h"
#include "cif_resolution.h"

#include <cstdint>

#include <memory>
#include <string>
#include <vector>

class SipCallManager;
class ConferenceManager;
class ConferenceCallHost;
class ImageManager;
class RegexRegistry;
namespace vkx {
class CallManager;
}
namespace VkxMedia {
class AudioLevelMeter;
}

inline constexpr const char* kCoreRevision = "16986";
inline constexpr const char* kCoreBuildText = "Library last commit date : 2013/01/15 10:37:04";
inline constexpr const char* kDefaultProductName = "Vokira";

class CoreLibrary {
public:
  static CoreLibrary& Instance();

  int Init(CoreEventCallbacks* callbacks, int sipPort, short iax2Port);
  int Shutdown();
  void PollEvents();

  bool initialised() const { return initialised_; }
  int SetProductName(const char* name);
  const char* productName() const { return productName_ ? productName_->c_str() : nullptr; }
  int SetUseTimeGetTime(int flag);
  // The user-agent text of the last Init ("<product> r<revision>").
  const std::string& lastUserAgent() const { return lastUserAgent_; }

  SipCallManager* sipManager() const { return sipManager_.get(); }
  vkx::CallManager* callManager() const { return callManager_.get(); }
  VkxMedia::AudioLevelMeter* levelMeter() const { return levelMeter_.get(); }
  ApplEventQueue* mediaQueue() const { return mediaQueue_.get(); }
  ConferenceManager* conferenceManager() const { return conferenceManager_.get(); }
  ImageManager* imageManager() const { return imageManager_.get(); }
  RegexRegistry* regexRegistry() const { return regexRegistry_.get(); }

  int inputDevice = -1;
  int outputDevice = -1;
  int ringingDevice = -1;

  // Settings that survive Shutdown and are applied by the next Init.
  int sipTcpPortRule = 0;
  int sipTlsPortRule = 0;
  std::vector<CIFResolution> videoResolutions;
  int videoOption1 = 256000;
  int videoOption2 = 0;
  int mediaDscp = -1;

private:
  CoreLibrary() = default;

  bool initialised_ = false;
  // Rung by every post to the queues the poll drains and by each dead user or call; the poll
  // of an idle program reads it, finds it as it left it, and looks no further.
  PostBell work_{0};
  std::uint64_t workSeen_ = 0;
  bool lookEverywhere_ = true; // the first poll after Init, and one after a pass cut short
  std::unique_ptr<std::string> productName_;
  std::string lastUserAgent_;
  std::unique_ptr<SipCallManager> sipManager_;
  std::unique_ptr<vkx::CallManager> callManager_;
  std::unique_ptr<ConferenceCallHost> conferenceHost_; // outlives the conferences
  std::unique_ptr<ConferenceManager> conferenceManager_;
  std::unique_ptr<VkxMedia::AudioLevelMeter> levelMeter_;
  std::unique_ptr<ApplEventQueue> mediaQueue_;
  std::unique_ptr<ImageManager> imageManager_;
  std::unique_ptr<RegexRegistry> regexRegistry_;
};
