// The device plug-in interface shared by the program's plug-in host and every handset plug-in:
// the event callback, its event codes, the plug-in's result codes and the types of the exports
// the host binds by name. All functions use the C calling convention; texts are NUL-terminated
// UTF-16; flags are 8-bit; words that may carry a pointer (the callback's parameters) are
// pointer-sized.
#pragma once

#include <cstdint>

extern "C" {

// event, param1, param2, context (as given to OpenDevice); the plug-in ignores the result.
typedef std::int32_t (*TEDPEventCallback)(std::int32_t event, std::intptr_t param1,
                                          std::intptr_t param2, void* context);

typedef const char16_t* (*TEDPGetName)();
typedef double (*TEDPGetVersion)();
typedef std::int32_t (*TEDPOpenDevice)(TEDPEventCallback callback, void* context);
typedef std::int32_t (*TEDPNoArguments)();
typedef std::int32_t (*TEDPFlag)(std::uint8_t flag);
typedef std::int32_t (*TEDPFlagText)(std::uint8_t flag, const char16_t* text);
typedef std::int32_t (*TEDPNumber)(std::int32_t number);
typedef std::int32_t (*TEDPText)(const char16_t* text);
}

namespace vkx::edp {

inline constexpr std::int32_t kOk = 0;
inline constexpr std::int32_t kNotOpen = -2;

enum Event : std::int32_t {
  EDP_EVENT_DEVICE_CONNECTED = 1,
  EDP_EVENT_OFF_HOOK = 2,
  EDP_EVENT_ON_HOOK = 3,
  EDP_EVENT_DIAL = 4,
  EDP_EVENT_HANGUP = 5,
  EDP_EVENT_INPUT_BUFFER_CHANGED = 6,
  EDP_EVENT_DTMF_BUTTON_PRESSED = 7,
  EDP_EVENT_MUTE = 8,
  EDP_EVENT_FLASH = 9,
  EDP_EVENT_HOLD = 10,
  EDP_EVENT_REDIAL = 11,
  EDP_EVENT_TRANSFER = 12,
  EDP_EVENT_FORWARD = 13,
  EDP_EVENT_SELECT_LINE = 14,
  EDP_EVENT_SPEAKER_PHONE = 15,
  EDP_EVENT_DEVICE_DISCONNECTED = 16,
  EDP_EVENT_SPEAKER_VOLUME_UP = 17,
  EDP_EVENT_SPEAKER_VOLUME_DOWN = 18,
  EDP_EVENT_MIC_VOLUME_UP = 19,
  EDP_EVENT_MIC_VOLUME_DOWN = 20,
};

} // namespace vkx::edp
