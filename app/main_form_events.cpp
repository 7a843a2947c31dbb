// The main window's timers (the core's poll, the call URL handler refresh, the audio device
// check), its tray on closing, and the events from outside: device and network changes, a second
// start's hand-over and new faxes in the fax folder.
#include "main_form.h"

#include "account_system.h"
#include "app_globals.h"
#include "audio_system.h"
#include "command_line.h"
#include "core_binding.h"
#include "duration_thread.h"
#include "fax_inbox.h"
#include "folder_watch.h"
#include "forms/fax_advanced_send_form.h"
#include "forms/main_window_view.h"
#include "log_service.h"
#include "system_integration.h"
#include "ui/modal.h"

#include <QCloseEvent>
#include <QFile>
#include <QFileInfo>

namespace vkx::app {

namespace {

constexpr int kAudioDeviceDetectionAfterChangeMs = 2500;

} // namespace

void TNimbaloMainF::closeEvent(QCloseEvent* event) {
  if (Terminating) {
    event->accept();
    return;
  }
  event->ignore();
  // With a tray the window goes there and comes back from it; without one nothing could bring
  // it back, so closing ends the program.
  if (view_ && view_->TrayShown()) {
    view_->ShowMainWindow(false);
  } else {
    Exit();
  }
}

void TNimbaloMainF::WatchFaxFolder() {
  const QString folder = globals_->FaxInboxFolder;
  const bool existed = !folder.isEmpty() && QFileInfo(folder).isDir();
  if (folder.isEmpty() || !TUserEnv::ForceDirectories(folder)) {
    Log(log_, QStringLiteral("Fax folder not watched : ") + folder, 3);
    return;
  }
  if (!existed) {
    // The user's faxes are the user's alone, as the printer backend makes the folder.
    QFile::setPermissions(folder,
                          QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }
  for (const TPreparedFax& fax : TFaxInbox(folder).PreparedFaxes()) {
    known_faxes_.insert(fax.Path);
  }
  fax_watcher_ = std::make_unique<TFolderWatch>(folder, this, [this] { FaxFolderChanged(); });
  if (!fax_watcher_->Watching()) {
    Log(log_, QStringLiteral("Fax folder not watched : ") + folder, 3);
  }
}

void TNimbaloMainF::FaxFolderChanged() {
  if (!globals_ || Starting || Terminating) {
    return;
  }
  // Only complete faxes carry the ".vkf" name: the printer writes under a hidden ".part" name
  // and publishes the finished file with a link, so a listed file is never half written.
  QSet<QString> now;
  const TPreparedFax* newest = nullptr;
  const std::vector<TPreparedFax> faxes = TFaxInbox(globals_->FaxInboxFolder).PreparedFaxes();
  for (const TPreparedFax& fax : faxes) {
    now.insert(fax.Path);
    if (!known_faxes_.contains(fax.Path)) {
      newest = &fax; // oldest first: the last new one is the newest
    }
  }
  known_faxes_ = now;
  if (fax_send_form_ && fax_send_form_->isVisible()) {
    fax_send_form_->RefreshAvailableFaxes(QString());
    return;
  }
  if (newest) {
    Log(log_, QStringLiteral("New fax file : ") + newest->Path, 3);
    QMetaObject::invokeMethod(
        this, [this, path = newest->Path] { ShowFaxSend(path); }, Qt::QueuedConnection);
  }
}

void TNimbaloMainF::ConfigUpdateTimerTimer() {
  if (globals_ && globals_->CatchProtocolRequests && Integration) {
    Integration->CatchProtocolRequests(true);
  }
}

void TNimbaloMainF::OnPollTimer() {
  // Core handlers run inside the poll: no re-entry, and no modal loop from inside it.
  if (polling_) {
    return;
  }
  if (core_initialised_) {
    polling_ = true;
    try {
      ui::TNoModalSection noModal;
      Voip().PollEvents();
    } catch (...) {
      polling_ = false;
      throw;
    }
    polling_ = false;
  }
  // Without a call the duration refresh runs on this tick, after the events it polled: an
  // idle program wakes for nothing else.
  if (duration_thread_) {
    duration_thread_->Tick(poll_t_->Interval());
  }
}

void TNimbaloMainF::HandOverArgument(const QString& argument) {
  if (Terminating) {
    return;
  }
  Log(log_, QStringLiteral("Hand-over : ") + ArgumentForLog(argument), 3);
  if (command_line_) {
    command_line_->ParseArgument(argument);
  } else {
    PendingArguments.append(argument);
  }
}

void TNimbaloMainF::NetworkChanged() {
  if (!core_initialised_ || !globals_) {
    return;
  }
  Log(log_, QStringLiteral("Network change detected"), 3);
  if (Starting) {
    Log(log_, QStringLiteral("Starting. No reregistration issued."), 3);
    return;
  }
  Log(log_, QStringLiteral("Reconnecting STUN servers."), 3);
  globals_->AccountSystem()->NetworkChanged();
}

void TNimbaloMainF::DeviceChanged(bool arrived, bool removed, const QString& name) {
  if (!globals_) {
    return;
  }
  Log(log_,
      QStringLiteral("Device change : ") + (arrived   ? QStringLiteral("DBT_DEVICEARRIVAL")
                                            : removed ? QStringLiteral("DBT_DEVICEREMOVECOMPLETE")
                                                      : QStringLiteral("DBT_DEVNODES_CHANGED")),
      3);
  if (arrived || removed) {
    Log(log_, QStringLiteral("Device type : DBT_DEVTYP_DEVICEINTERFACE"), 3);
    Log(log_, QStringLiteral("Device name : ") + name, 3);
  }
  audio_device_detection_t_->SetEnabled(false);
  audio_device_detection_t_->SetInterval(kAudioDeviceDetectionAfterChangeMs);
  audio_device_detection_t_->SetEnabled(true);
}

void TNimbaloMainF::AudioDeviceDetectionTTimer() {
  // One check per restart of the timer.
  audio_device_detection_t_->SetEnabled(false);
  if (!Starting && globals_) {
    globals_->AudioSystem()->CheckAudioDevices();
  }
}

} // namespace vkx::app
