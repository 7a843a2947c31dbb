// TExternalDevicePluginSystem: the host of the handset plug-ins: every "*_plugin.so" of its
// folder loaded, its exports bound by name and opened with the event callback, the program's
// call states forwarded to the handsets, and the plug-ins' events turned into handler calls.
// Rule kept: a plug-in reports from any thread of its own, but every handler runs on the GUI
// thread: the callback only copies the event and queues it; events still queued when a plug-in
// is unloaded are dropped with it.
#pragma once

#include "edp_interface.h"

#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <vector>

namespace vkx::app {

class TLogSystem;
class TExternalDevicePluginSystem;

// Why a library was not taken: 1 it does not load (message: the loader's reason), 2 a required
// export is missing (message: the export's name).
class TEDPException : public std::runtime_error {
public:
  TEDPException(int code, const std::string& message) : std::runtime_error(message), Code(code) {}
  const int Code;
};

class TExternalDevicePlugin {
public:
  // Loads and binds the library; throws TEDPException (the library is unloaded again).
  TExternalDevicePlugin(const QString& path, TExternalDevicePluginSystem& owner, int number);
  // CloseDevice, then the library is unloaded.
  ~TExternalDevicePlugin();
  TExternalDevicePlugin(const TExternalDevicePlugin&) = delete;
  TExternalDevicePlugin& operator=(const TExternalDevicePlugin&) = delete;

  // On the GUI thread: the hook flag follows events 2 and 3, then the host dispatches.
  void HandleEvent(std::int32_t event, std::intptr_t param1, const QString& text);

  const QString Path;
  const int Number;
  bool OnHook = true;
  TExternalDevicePluginSystem& Owner;

  TEDPGetName GetName = nullptr;
  TEDPGetVersion GetVersion = nullptr;
  TEDPOpenDevice OpenDevice = nullptr;
  TEDPNoArguments CloseDevice = nullptr;
  TEDPNoArguments Poll = nullptr;
  TEDPFlag SetOnHook = nullptr;
  TEDPNoArguments Dial = nullptr;
  TEDPNoArguments Hangup = nullptr;
  TEDPNoArguments Flash = nullptr;
  TEDPFlagText SetHold = nullptr;
  TEDPNumber SelectLine = nullptr;
  TEDPFlag SetSpeakerPhone = nullptr;
  TEDPFlag SetRing = nullptr;
  TEDPFlag SetDialTone = nullptr;
  TEDPFlag SetMute = nullptr;
  TEDPNoArguments CallPickup = nullptr;
  TEDPText SetMsg = nullptr;
  TEDPText SetCallerMsg = nullptr;
  TEDPText SetFailedMsg = nullptr;
  TEDPText SetWaitforAnswerMsg = nullptr;
  TEDPText SetTalkingMsg = nullptr;
  TEDPNumber SetAccountState = nullptr; // optional

  // The object on the GUI thread that the plug-in's events are queued to.
  QObject* Receiver() const { return receiver_.get(); }

private:
  void* module_ = nullptr;
  std::unique_ptr<QObject> receiver_;
};

class TExternalDevicePluginSystem {
public:
  // Loads every "*_plugin.so" of `folder` (by name); one that does not load is skipped with
  // the log line "Cannot load : " and its file name.
  TExternalDevicePluginSystem(TLogSystem* log, const QString& folder);
  ~TExternalDevicePluginSystem();
  TExternalDevicePluginSystem(const TExternalDevicePluginSystem&) = delete;
  TExternalDevicePluginSystem& operator=(const TExternalDevicePluginSystem&) = delete;

  // Each operation addresses plug-in `number` (from 1) and answers its export's result, or 1
  // when there is no such plug-in; number 0 addresses all and answers 0 when there is at
  // least one, 1 when there is none.
  int OpenDevice(int number);
  int Poll(int number);
  int SetOnHook(int number, bool onHook);
  int SetHold(int number, bool hold, const QString& text);
  int SelectLine(int number, int line);
  int SetRing(int number, bool ring);
  // Off goes to every addressed plug-in; on only to those whose handset is off hook.
  int SetDialTone(int number, bool on);
  int CallPickup(int number);
  int SetMsg(int number, const QString& text);
  int SetCallerMsg(int number, const QString& text);
  int SetWaitforAnswerMsg(int number, const QString& text);
  int SetTalkingMsg(int number, const QString& text);

  // Logs the event and calls its handler (GUI thread).
  void DispatchEvent(std::int32_t event, std::intptr_t param1, const QString& text);

  const QString& Folder() const { return folder_; }
  const std::vector<std::unique_ptr<TExternalDevicePlugin>>& Plugins() const { return plugins_; }
  TLogSystem* LogService() const { return log_; }

  std::function<void(bool connected)> OnDeviceConnection;
  std::function<void(bool onHook)> OnHook;
  std::function<void()> OnDial;
  std::function<void()> OnHangup;
  std::function<void(const QString& text)> OnInputBufferChanged;
  std::function<void(int key)> OnDTMF;
  std::function<void(bool muted)> OnMute;
  std::function<void()> OnFlash;
  std::function<void(bool hold)> OnHold;
  std::function<void()> OnRedial;
  std::function<void()> OnTransfer;
  std::function<void()> OnForward;
  std::function<void(int line)> OnSelectLine;
  std::function<void(bool on)> OnSpeakerPhone;
  std::function<void(bool up)> OnSpeakerVolume;
  std::function<void(bool up)> OnMicVolume;

private:
  template <typename Fn> int ForPlugins(int number, Fn call);

  QString folder_;
  TLogSystem* log_;
  std::vector<std::unique_ptr<TExternalDevicePlugin>> plugins_;
};

// The callback every plug-in is opened with; context is its TExternalDevicePlugin.
extern "C" std::int32_t EDPEventCallback(std::int32_t event, std::intptr_t param1,
                                         std::intptr_t param2, void* context);

} // namespace vkx::app
