// TDeviceChangeMonitor: the system's notices of sound and network devices that come and go
// (udev), handed to a callback on the GUI thread with the kind of change and the device.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

struct udev;
struct udev_monitor;

namespace vkx::app {

class TReadWatch;

class TDeviceChangeMonitor : public QObject {
public:
  // `arrived`: the device came (false: it went or changed); `name`: its system path.
  using TNotice = std::function<void(bool arrived, bool removed, const QString& name)>;
  TDeviceChangeMonitor(QObject* parent, TNotice notice);
  ~TDeviceChangeMonitor() override;
  TDeviceChangeMonitor(const TDeviceChangeMonitor&) = delete;
  TDeviceChangeMonitor& operator=(const TDeviceChangeMonitor&) = delete;

  // False when the system offers no notices (they are then only missed, nothing fails).
  bool Active() const { return monitor_ != nullptr; }

private:
  void Read();

  TNotice notice_;
  struct udev* udev_ = nullptr;
  struct udev_monitor* monitor_ = nullptr;
  std::unique_ptr<TReadWatch> watch_;
};

} // namespace vkx::app
