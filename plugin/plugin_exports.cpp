// The exports of the handset plug-in, bound by name by the program's plug-in host. The outputs
// it drives go to HandsetPlugin; the calls it has no use for answer 0.
#include "handset_plugin.h"

// C linkage keeps each name unmangled so a lookup by name finds it, and default visibility keeps
// the symbol exported even when the library is built with hidden visibility.
#define VKX_EXPORT extern "C" __attribute__((visibility("default")))

using vkx::handset::HandsetPlugin;

namespace {
// Reports success rather than an error, so a call that does nothing here does not look failed to
// the host.
std::int32_t Ignored() {
  return vkx::edp::kOk;
}
} // namespace

VKX_EXPORT std::int32_t CallPickup() {
  return Ignored();
}
VKX_EXPORT std::int32_t CloseDevice() {
  // The forwarding exports keep no state of their own: each goes through Instance(), so opening,
  // closing and the setters meet in one object.
  return HandsetPlugin::Instance().CloseDevice();
}
VKX_EXPORT std::int32_t Dial() {
  return Ignored();
}
VKX_EXPORT std::int32_t Flash() {
  return Ignored();
}
VKX_EXPORT const char16_t* GetName() {
  return vkx::handset::kHandsetPluginName;
}
VKX_EXPORT double GetVersion() {
  return vkx::handset::kHandsetPluginVersion;
}
VKX_EXPORT std::int32_t Hangup() {
  return Ignored();
}
VKX_EXPORT std::int32_t OpenDevice(TEDPEventCallback callback, void* context) {
  return HandsetPlugin::Instance().OpenDevice(callback, context);
}
VKX_EXPORT std::int32_t Poll() {
  return Ignored();
}
// The line number is dropped unchecked: 1 and 99 get the same answer.
VKX_EXPORT std::int32_t SelectLine(std::int32_t) {
  return Ignored();
}
VKX_EXPORT std::int32_t SetAccountState(std::int32_t) {
  return Ignored();
}
VKX_EXPORT std::int32_t SetCallerMsg(const char16_t*) {
  return Ignored();
}
VKX_EXPORT std::int32_t SetDialTone(std::uint8_t) {
  return Ignored();
}
VKX_EXPORT std::int32_t SetFailedMsg(const char16_t*) {
  return Ignored();
}
VKX_EXPORT std::int32_t SetHold(std::uint8_t, const char16_t*) {
  return Ignored();
}
VKX_EXPORT std::int32_t SetMsg(const char16_t*) {
  return Ignored();
}
// The flag crosses the C boundary as a byte and is passed on without being checked or normalised
// here.
VKX_EXPORT std::int32_t SetMute(std::uint8_t mute) {
  return HandsetPlugin::Instance().SetMute(mute);
}
VKX_EXPORT std::int32_t SetOnHook(std::uint8_t onHook) {
  return HandsetPlugin::Instance().SetOnHook(onHook);
}
VKX_EXPORT std::int32_t SetRing(std::uint8_t ring) {
  return HandsetPlugin::Instance().SetRing(ring);
}
VKX_EXPORT std::int32_t SetSpeakerPhone(std::uint8_t) {
  return Ignored();
}
VKX_EXPORT std::int32_t SetTalkingMsg(const char16_t*) {
  return Ignored();
}
VKX_EXPORT std::int32_t SetWaitforAnswerMsg(const char16_t*) {
  return Ignored();
}
