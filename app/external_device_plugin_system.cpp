#include "external_device_plugin_system.h"

#include "log_service.h"

#include <QDir>
#include <QFile>
#include <QMetaObject>
#include <dlfcn.h>

namespace vkx::app {

namespace {

// A text longer than this from a plug-in is cut (a missing terminator must not run away).
constexpr std::size_t kMaxEventText = 4096;

QString CopyPluginText(std::intptr_t pointer) {
  const auto* text = reinterpret_cast<const char16_t*>(pointer);
  if (!text) {
    return {};
  }
  std::size_t n = 0;
  while (n < kMaxEventText && text[n] != 0) {
    ++n;
  }
  return QString::fromUtf16(text, static_cast<qsizetype>(n));
}

template <typename T> void Bind(void* module, const char* name, T& slot, bool required) {
  slot = reinterpret_cast<T>(dlsym(module, name));
  if (!slot && required) {
    throw TEDPException(2, name);
  }
}

} // namespace

extern "C" std::int32_t EDPEventCallback(std::int32_t event, std::intptr_t param1, std::intptr_t,
                                         void* context) {
  auto* plugin = static_cast<TExternalDevicePlugin*>(context);
  if (!plugin || event < edp::EDP_EVENT_DEVICE_CONNECTED ||
      event > edp::EDP_EVENT_MIC_VOLUME_DOWN) {
    return 0;
  }
  // The text behind param1 belongs to the plug-in only for the length of this call.
  const QString text =
      event == edp::EDP_EVENT_INPUT_BUFFER_CHANGED ? CopyPluginText(param1) : QString();
  const bool queued = QMetaObject::invokeMethod(
      plugin->Receiver(),
      [plugin, event, param1, text] { plugin->HandleEvent(event, param1, text); },
      Qt::QueuedConnection);
  return queued ? 0 : 1;
}

TExternalDevicePlugin::TExternalDevicePlugin(const QString& path,
                                             TExternalDevicePluginSystem& owner, int number)
    : Path(path), Number(number), Owner(owner), receiver_(std::make_unique<QObject>()) {
  module_ = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
  if (!module_) {
    const char* why = dlerror();
    throw TEDPException(1, why ? why : "");
  }
  try {
    Bind(module_, "GetName", GetName, true);
    Bind(module_, "GetVersion", GetVersion, true);
    Bind(module_, "OpenDevice", OpenDevice, true);
    Bind(module_, "CloseDevice", CloseDevice, true);
    Bind(module_, "Poll", Poll, true);
    Bind(module_, "SetOnHook", SetOnHook, true);
    Bind(module_, "Dial", Dial, true);
    Bind(module_, "Hangup", Hangup, true);
    Bind(module_, "Flash", Flash, true);
    Bind(module_, "SetHold", SetHold, true);
    Bind(module_, "SelectLine", SelectLine, true);
    Bind(module_, "SetSpeakerPhone", SetSpeakerPhone, true);
    Bind(module_, "SetRing", SetRing, true);
    Bind(module_, "SetDialTone", SetDialTone, true);
    Bind(module_, "SetMute", SetMute, true);
    Bind(module_, "CallPickup", CallPickup, true);
    Bind(module_, "SetMsg", SetMsg, true);
    Bind(module_, "SetCallerMsg", SetCallerMsg, true);
    Bind(module_, "SetFailedMsg", SetFailedMsg, true);
    Bind(module_, "SetWaitforAnswerMsg", SetWaitforAnswerMsg, true);
    Bind(module_, "SetTalkingMsg", SetTalkingMsg, true);
    Bind(module_, "SetAccountState", SetAccountState, false);
  } catch (...) {
    // None of its exports was called: unloading it is all there is to undo.
    dlclose(module_);
    module_ = nullptr;
    throw;
  }
}

TExternalDevicePlugin::~TExternalDevicePlugin() {
  if (!module_) {
    return;
  }
  // After CloseDevice the plug-in's threads are gone; what they queued dies with the receiver.
  CloseDevice();
  receiver_.reset();
  dlclose(module_);
}

void TExternalDevicePlugin::HandleEvent(std::int32_t event, std::intptr_t param1,
                                        const QString& text) {
  if (event == edp::EDP_EVENT_OFF_HOOK) {
    OnHook = false;
  } else if (event == edp::EDP_EVENT_ON_HOOK) {
    OnHook = true;
  }
  try {
    Owner.DispatchEvent(event, param1, text);
  } catch (const std::exception& error) {
    Log(Owner.LogService(),
        QStringLiteral("Exception - Type = TEDPEvent;Message = ") + QString::fromUtf8(error.what()),
        0);
  }
}

TExternalDevicePluginSystem::TExternalDevicePluginSystem(TLogSystem* log, const QString& folder)
    : folder_(folder.endsWith('/') ? folder : folder + '/'), log_(log) {
  const QDir dir(folder_);
  const QStringList files =
      dir.entryList({QStringLiteral("*_plugin.so")},
                    QDir::Files | QDir::Hidden | QDir::System | QDir::Readable, QDir::Name);
  for (const QString& name : files) {
    try {
      const int number = static_cast<int>(plugins_.size()) + 1;
      plugins_.push_back(
          std::make_unique<TExternalDevicePlugin>(dir.filePath(name), *this, number));
      Log(log_, QStringLiteral("EDP - Loaded plugin ") + QString::number(number) + " : " + name, 3);
    } catch (const TEDPException& error) {
      const QString why = error.Code == 2 ? QStringLiteral("missing export ")
                                          : QStringLiteral("not a loadable library: ");
      Log(log_,
          QStringLiteral("Cannot load : ") + name + " (" + why + QString::fromUtf8(error.what()) +
              ")",
          0);
    }
  }
}

TExternalDevicePluginSystem::~TExternalDevicePluginSystem() {
  plugins_.clear();
}

template <typename Fn> int TExternalDevicePluginSystem::ForPlugins(int number, Fn call) {
  if (number == 0) {
    for (const auto& p : plugins_) {
      call(*p);
    }
    return plugins_.empty() ? 1 : 0;
  }
  for (const auto& p : plugins_) {
    if (p->Number == number) {
      return call(*p);
    }
  }
  return 1;
}

int TExternalDevicePluginSystem::OpenDevice(int number) {
  return ForPlugins(number,
                    [](TExternalDevicePlugin& p) { return p.OpenDevice(&EDPEventCallback, &p); });
}

int TExternalDevicePluginSystem::Poll(int number) {
  return ForPlugins(number, [](TExternalDevicePlugin& p) { return p.Poll(); });
}

int TExternalDevicePluginSystem::SetOnHook(int number, bool onHook) {
  return ForPlugins(number, [onHook](TExternalDevicePlugin& p) { return p.SetOnHook(onHook); });
}

int TExternalDevicePluginSystem::SetHold(int number, bool hold, const QString& text) {
  const std::u16string t = text.toStdU16String();
  return ForPlugins(number,
                    [hold, &t](TExternalDevicePlugin& p) { return p.SetHold(hold, t.c_str()); });
}

int TExternalDevicePluginSystem::SelectLine(int number, int line) {
  return ForPlugins(number, [line](TExternalDevicePlugin& p) { return p.SelectLine(line); });
}

int TExternalDevicePluginSystem::SetRing(int number, bool ring) {
  return ForPlugins(number, [ring](TExternalDevicePlugin& p) { return p.SetRing(ring); });
}

int TExternalDevicePluginSystem::SetDialTone(int number, bool on) {
  return ForPlugins(number,
                    [on](TExternalDevicePlugin& p) { return p.SetDialTone(on && !p.OnHook); });
}

int TExternalDevicePluginSystem::CallPickup(int number) {
  return ForPlugins(number, [](TExternalDevicePlugin& p) { return p.CallPickup(); });
}

int TExternalDevicePluginSystem::SetMsg(int number, const QString& text) {
  const std::u16string t = text.toStdU16String();
  return ForPlugins(number, [&t](TExternalDevicePlugin& p) { return p.SetMsg(t.c_str()); });
}

int TExternalDevicePluginSystem::SetCallerMsg(int number, const QString& text) {
  const std::u16string t = text.toStdU16String();
  return ForPlugins(number, [&t](TExternalDevicePlugin& p) { return p.SetCallerMsg(t.c_str()); });
}

int TExternalDevicePluginSystem::SetWaitforAnswerMsg(int number, const QString& text) {
  const std::u16string t = text.toStdU16String();
  return ForPlugins(number,
                    [&t](TExternalDevicePlugin& p) { return p.SetWaitforAnswerMsg(t.c_str()); });
}

int TExternalDevicePluginSystem::SetTalkingMsg(int number, const QString& text) {
  const std::u16string t = text.toStdU16String();
  return ForPlugins(number, [&t](TExternalDevicePlugin& p) { return p.SetTalkingMsg(t.c_str()); });
}

void TExternalDevicePluginSystem::DispatchEvent(std::int32_t event, std::intptr_t param1,
                                                const QString& text) {
  const QString number = QString::number(param1);
  auto log = [this](const QString& line) { Log(log_, QStringLiteral("EDP - Event - ") + line, 3); };
  auto flag = [param1] { return param1 != 0; };
  switch (event) {
  case edp::EDP_EVENT_DEVICE_CONNECTED:
    log(QStringLiteral("Device connected"));
    if (OnDeviceConnection) {
      OnDeviceConnection(true);
    }
    break;
  case edp::EDP_EVENT_OFF_HOOK:
    log(QStringLiteral("Off Hook"));
    if (OnHook) {
      OnHook(false);
    }
    break;
  case edp::EDP_EVENT_ON_HOOK:
    log(QStringLiteral("On Hook"));
    if (OnHook) {
      OnHook(true);
    }
    break;
  case edp::EDP_EVENT_DIAL:
    log(QStringLiteral("Dial"));
    if (OnDial) {
      OnDial();
    }
    break;
  case edp::EDP_EVENT_HANGUP:
    log(QStringLiteral("Hangup"));
    if (OnHangup) {
      OnHangup();
    }
    break;
  case edp::EDP_EVENT_INPUT_BUFFER_CHANGED:
    log(QStringLiteral("Input buffer changed - ") + text);
    if (OnInputBufferChanged) {
      OnInputBufferChanged(text);
    }
    break;
  case edp::EDP_EVENT_DTMF_BUTTON_PRESSED:
    log(QStringLiteral("DTMF button pressed - ") + number);
    if (OnDTMF) {
      OnDTMF(static_cast<int>(param1));
    }
    break;
  case edp::EDP_EVENT_MUTE:
    log(QStringLiteral("Mute - ") + number);
    if (OnMute) {
      OnMute(flag());
    }
    break;
  case edp::EDP_EVENT_FLASH:
    log(QStringLiteral("Flash"));
    if (OnFlash) {
      OnFlash();
    }
    break;
  case edp::EDP_EVENT_HOLD:
    log(QStringLiteral("Hold - ") + number);
    if (OnHold) {
      OnHold(flag());
    }
    break;
  case edp::EDP_EVENT_REDIAL:
    log(QStringLiteral("Redial"));
    if (OnRedial) {
      OnRedial();
    }
    break;
  case edp::EDP_EVENT_TRANSFER:
    log(QStringLiteral("Transfer"));
    if (OnTransfer) {
      OnTransfer();
    }
    break;
  case edp::EDP_EVENT_FORWARD:
    log(QStringLiteral("Forward"));
    if (OnForward) {
      OnForward();
    }
    break;
  case edp::EDP_EVENT_SELECT_LINE:
    log(QStringLiteral("Select line - ") + number);
    if (OnSelectLine) {
      OnSelectLine(static_cast<int>(param1));
    }
    break;
  case edp::EDP_EVENT_SPEAKER_PHONE:
    log(QStringLiteral("Speaker phone - ") + number);
    if (OnSpeakerPhone) {
      OnSpeakerPhone(flag());
    }
    break;
  case edp::EDP_EVENT_DEVICE_DISCONNECTED:
    log(QStringLiteral("Device disconnected"));
    if (OnDeviceConnection) {
      OnDeviceConnection(false);
    }
    break;
  case edp::EDP_EVENT_SPEAKER_VOLUME_UP:
  case edp::EDP_EVENT_SPEAKER_VOLUME_DOWN:
    log(event == edp::EDP_EVENT_SPEAKER_VOLUME_UP ? QStringLiteral("Speaker volume up")
                                                  : QStringLiteral("Speaker volume down"));
    if (OnSpeakerVolume) {
      OnSpeakerVolume(event == edp::EDP_EVENT_SPEAKER_VOLUME_UP);
    }
    break;
  case edp::EDP_EVENT_MIC_VOLUME_UP:
  case edp::EDP_EVENT_MIC_VOLUME_DOWN:
    log(event == edp::EDP_EVENT_MIC_VOLUME_UP ? QStringLiteral("Mic volume up")
                                              : QStringLiteral("Mic volume down"));
    if (OnMicVolume) {
      OnMicVolume(event == edp::EDP_EVENT_MIC_VOLUME_UP);
    }
    break;
  default:
    break; // other numbers are no events of this interface
  }
}

} // namespace vkx::app
