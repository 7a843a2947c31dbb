/*
 * Queues the program's events and passes them to the registered sinks. Each typed Fire method
 * packs its arguments into a list in a fixed order and goes through Fire, which appends the event
 * and schedules a single Flush; Flush then calls every sink, in the order of registration, for one
 * event after the other. Line events pass through LineStateOf first, which turns a call state into
 * the automation number or suppresses the event. Nothing here takes a lock, so adding sinks,
 * firing and flushing belong on one thread.
 */
#include "automation_events.h"

#include "call.h"
#include "codec_system.h"

#include <QCoreApplication>
#include <QMetaObject>

namespace vkx::app {

// Allocated once and not deleted, so it can still be used while other static objects are destroyed
// at exit. The queued Flush runs in the thread that made the dispatcher, which is the thread of
// the first caller.
TNimbaloAPIEventDispatcher& TNimbaloAPIEventDispatcher::Instance() {
  static TNimbaloAPIEventDispatcher* dispatcher = new TNimbaloAPIEventDispatcher();
  return *dispatcher;
}

// Ids only count up, so a late RemoveSink with an old id cannot hit a newer sink.
int TNimbaloAPIEventDispatcher::AddSink(TSink sink) {
  const int id = next_id_++;
  sinks_.emplace_back(id, std::move(sink));
  return id;
}

// An unknown id changes nothing.
void TNimbaloAPIEventDispatcher::RemoveSink(int id) {
  std::erase_if(sinks_, [id](const auto& entry) { return entry.first == id; });
}

void TNimbaloAPIEventDispatcher::Fire(const char* event, QVariantList arguments) {
  // Nobody listening: nothing to keep.
  if (sinks_.empty()) {
    return;
  }
  queue_.emplace_back(QString::fromLatin1(event), std::move(arguments));
  // However many events one poll fires, a single Flush is posted: three events give three queue
  // entries and one queued call.
  if (!scheduled_) {
    scheduled_ = true;
    QMetaObject::invokeMethod(this, &TNimbaloAPIEventDispatcher::Flush, Qt::QueuedConnection);
  }
}

void TNimbaloAPIEventDispatcher::Flush() {
  // Cleared before the sinks run, so that an event fired by a sink posts a new Flush; cleared
  // afterwards, that event would sit in the queue until some later one came.
  scheduled_ = false;
  // A sink may fire again; those wait for the next round.
  std::vector<std::pair<QString, QVariantList>> events;
  events.swap(queue_);
  for (const auto& [event, arguments] : events) {
    const auto sinks = sinks_; // a sink may remove itself
    for (const auto& entry : sinks) {
      entry.second(event, arguments);
    }
  }
}

// Zero is a valid answer here (lsUp), so callers must test for a negative result, not for zero.
int TNimbaloAPIEventDispatcher::LineStateOf(int callState) {
  switch (static_cast<TCallState>(callState)) {
  case TCallState::Down:
    return lsDown;
  case TCallState::Ringing:
    return lsRinging;
  case TCallState::WaitForAnswer:
    return lsWaitForAnswer;
  case TCallState::EarlyMedia:
    return lsActive;
  case TCallState::Up:
    return lsUp;
  case TCallState::Dialing:
    return lsDialing;
  case TCallState::ResolvingPort:
    return lsResolvingPort;
  default:
    return -1;
  }
}

void TNimbaloAPIEventDispatcher::FireLineState(int line, const TCall& call, int releaseCause) {
  const int state = LineStateOf(static_cast<int>(call.State));
  if (state < 0) {
    return;
  }
  // Automation names the telephone-event entry 30; the codec table calls it 33.
  const int format = call.Format == kTelephoneEventCodec ? 30 : call.Format;
  // A release cause given with any state but lsDown is replaced by 0.
  FireLineStateEvent(line, state, call.AccountName(), format, call.GetCallerIdText(),
                     state == lsDown ? releaseCause : 0);
}

void TNimbaloAPIEventDispatcher::FireRegistrationEvent(const QString& account, int result,
                                                       int newMessages, int oldMessages) {
  Fire("OnRegistrationEvent", {account, result, newMessages, oldMessages});
}
void TNimbaloAPIEventDispatcher::FireUnregistrationEvent(const QString& account, int result) {
  Fire("OnUnregistrationEvent", {account, result});
}
void TNimbaloAPIEventDispatcher::FireLineStateEvent(int line, int state, const QString& account,
                                                    int format, const QString& callerId,
                                                    int releaseCause) {
  Fire("OnLineStateEvent", {line, state, account, format, callerId, releaseCause});
}
void TNimbaloAPIEventDispatcher::FireTextReceiveEvent(int line, const QString& text) {
  Fire("OnTextReceiveEvent", {line, text});
}
void TNimbaloAPIEventDispatcher::FireURLReceiveEvent(int line, const QString& url) {
  Fire("OnURLReceiveEvent", {line, url});
}
void TNimbaloAPIEventDispatcher::FireAudioLevelsEvent(int input, int output) {
  Fire("OnAudioLevelsEvent", {input, output});
}
void TNimbaloAPIEventDispatcher::FireExternalDialEvent(const QString& extension) {
  Fire("OnExternalDialEvent", {extension});
}
void TNimbaloAPIEventDispatcher::FireRecordingStartedEvent(int line, const QString& file) {
  Fire("OnRecordingStartedEvent", {line, file});
}
void TNimbaloAPIEventDispatcher::FireRecordingFailedEvent(int line, const QString& file) {
  Fire("OnRecordingFailedEvent", {line, file});
}
void TNimbaloAPIEventDispatcher::FireRecordingFinishedEvent(int line, const QString& file) {
  Fire("OnRecordingFinishedEvent", {line, file});
}
void TNimbaloAPIEventDispatcher::FireTransferSuccessEvent(int line) {
  Fire("OnTransferSuccessEvent", {line});
}
void TNimbaloAPIEventDispatcher::FireTransferFailedEvent(int line, int releaseCause) {
  Fire("OnTransferFailedEvent", {line, releaseCause});
}
void TNimbaloAPIEventDispatcher::FireExit(int exitCode, const QString& description) {
  Fire("OnExit", {exitCode, description});
}
void TNimbaloAPIEventDispatcher::FireLineChangedEvent() {
  Fire("OnLineChangedEvent", {});
}
void TNimbaloAPIEventDispatcher::FireLineHoldEvent(int line, bool held) {
  Fire("OnLineHoldEvent", {line, held});
}
void TNimbaloAPIEventDispatcher::FirePlaybackFinished() {
  Fire("OnPlaybackFinished", {});
}

namespace {
QVariantList HeaderArgument(const TSipHeaderFields& header) {
  QVariantList fields;
  for (const auto& [name, values] : header) {
    // The explicit QVariant keeps each name and its values together as one element; streaming the
    // bare list would append its two items to the outer list. A Via field with values a and b
    // becomes [Via, [a, b]].
    fields << QVariant(QVariantList{name, values});
  }
  return fields;
}
} // namespace

void TNimbaloAPIEventDispatcher::FireSIPCallHeaderEvent(int line, const TSipHeaderFields& header) {
  Fire("OnSIPCallHeaderEvent", {line, QVariant(HeaderArgument(header))});
}
void TNimbaloAPIEventDispatcher::FireSIPAccountHeaderEvent(const QString& account,
                                                           const TSipHeaderFields& header) {
  Fire("OnSIPAccountHeaderEvent", {account, QVariant(HeaderArgument(header))});
}

} // namespace vkx::app
