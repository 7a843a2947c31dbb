// TSessionBusAhead: connects the session bus on a thread of its own while the windows are built.
//
// Connecting costs a round trip to the bus daemon (its Hello), which the window's thread no
// longer waits for: the first window needs the bus only once its controls exist (the desktop's
// accessibility bridge asks it then), and the automation server and the tray icon later still.
// Whoever asks for the session bus meanwhile gets this connection, waiting for it if it is
// still being made. One instance, owned by the program block for as long as it runs.
#pragma once

#include <thread>

namespace vkx::app {

class TSessionBusAhead {
public:
  // Starts the connection; made before the core's load begins (see the program block).
  TSessionBusAhead();
  // Waits for the connection attempt to end: the program never ends with it at work.
  ~TSessionBusAhead();
  TSessionBusAhead(const TSessionBusAhead&) = delete;
  TSessionBusAhead& operator=(const TSessionBusAhead&) = delete;

private:
  std::thread thread_;
};

} // namespace vkx::app
