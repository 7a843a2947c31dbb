// Queued invocation: work from any thread, or from inside a core handler, handed to the GUI
// thread's event loop and run there later.
#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <functional>

namespace vkx::ui {

// Runs `fn` on the thread of `context` (the GUI thread for widgets) from its event loop. Dropped
// when `context` is destroyed first.
inline void Queue(QObject* context, std::function<void()> fn) {
  QMetaObject::invokeMethod(context, std::move(fn), Qt::QueuedConnection);
}

// Runs `fn` on the GUI thread from its event loop.
inline void Queue(std::function<void()> fn) {
  Queue(QCoreApplication::instance(), std::move(fn));
}

// Runs `fn` on the thread of `context` and waits for it (never call from that thread).
inline void Synchronize(QObject* context, std::function<void()> fn) {
  QMetaObject::invokeMethod(context, std::move(fn), Qt::BlockingQueuedConnection);
}

} // namespace vkx::ui
