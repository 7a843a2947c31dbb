// TNetworkDetector: a small thread that waits for changes of the routing table (rtnetlink
// route and address notifications) and hands each change to the GUI thread.
#pragma once

#include <QObject>
#include <atomic>
#include <functional>
#include <thread>

namespace vkx::app {

class TNetworkDetector {
public:
  // `onChange` runs on the thread of `context` (the GUI thread), once per batch of changes.
  TNetworkDetector(QObject* context, std::function<void()> onChange);
  ~TNetworkDetector();
  TNetworkDetector(const TNetworkDetector&) = delete;
  TNetworkDetector& operator=(const TNetworkDetector&) = delete;

  bool Running() const { return socket_ >= 0; }

private:
  void Run();

  QObject* context_;
  std::function<void()> on_change_;
  int socket_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

} // namespace vkx::app
