// TNimbaloAPIEventDispatcher: hands the program's events to the automation clients. The
// program's units fire an event wherever it happens (often inside the core's poll); the
// dispatcher only records it and delivers it later from the event loop, so no client can block
// the GUI thread or run code inside the core's poll. Delivery keeps the order of firing.
#pragma once

#include <QObject>
#include <QString>
#include <QVariantList>
#include <functional>
#include <utility>
#include <vector>

namespace vkx::app {

class TCall;

// The automation line states (their values are part of the automation contract).
enum TLineState : int {
  lsUp = 0,
  lsDown = 1,
  lsRinging = 2,
  lsWaitForAnswer = 3,
  lsActive = 4,
  lsDialing = 5,
  lsResolvingPort = 6
};
enum TRegistrationResult : int { rrRejected = 0, rrAknowledged = 1, rrTimeout = 2 };

// One SIP header field list of an event: name and values, in the order received.
using TSipHeaderFields = std::vector<std::pair<QString, QStringList>>;

class TNimbaloAPIEventDispatcher : public QObject {
  Q_OBJECT
public:
  // Created on first use on the GUI thread; lives as long as the process.
  static TNimbaloAPIEventDispatcher& Instance();

  // A receiver of delivered events: the event's member name and its arguments in order.
  using TSink = std::function<void(const QString& event, const QVariantList& arguments)>;
  // Answers an id for RemoveSink.
  int AddSink(TSink sink);
  void RemoveSink(int id);
  bool HasSinks() const { return !sinks_.empty(); }

  void FireRegistrationEvent(const QString& account, int result, int newMessages, int oldMessages);
  void FireUnregistrationEvent(const QString& account, int result);
  void FireLineStateEvent(int line, int state, const QString& account, int format,
                          const QString& callerId, int releaseCause);
  void FireTextReceiveEvent(int line, const QString& text);
  void FireURLReceiveEvent(int line, const QString& url);
  void FireAudioLevelsEvent(int input, int output);
  void FireExternalDialEvent(const QString& extension);
  void FireRecordingStartedEvent(int line, const QString& file);
  void FireRecordingFailedEvent(int line, const QString& file);
  void FireRecordingFinishedEvent(int line, const QString& file);
  void FireTransferSuccessEvent(int line);
  void FireTransferFailedEvent(int line, int releaseCause);
  void FireExit(int exitCode, const QString& description);
  void FireLineChangedEvent();
  void FireLineHoldEvent(int line, bool held);
  void FirePlaybackFinished();
  void FireSIPCallHeaderEvent(int line, const TSipHeaderFields& header);
  void FireSIPAccountHeaderEvent(const QString& account, const TSipHeaderFields& header);

  // Delivers what is waiting now (shutdown: OnExit must reach the clients before the end).
  void Flush();

  // The line state a call state gives; -1 for the states that raise no event.
  static int LineStateOf(int callState);
  // Fires the line-state event of a line's current call.
  void FireLineState(int line, const TCall& call, int releaseCause);

private:
  TNimbaloAPIEventDispatcher() = default;
  void Fire(const char* event, QVariantList arguments);

  std::vector<std::pair<int, TSink>> sinks_;
  std::vector<std::pair<QString, QVariantList>> queue_;
  int next_id_ = 1;
  bool scheduled_ = false;
};

} // namespace vkx::app
