// The event dispatcher: events fired anywhere (inside the core's poll among them) reach the
// automation clients only later, from the event loop, in the order they were fired.
#include "automation_events.h"
#include "call.h"

#include <QCoreApplication>
#include <gtest/gtest.h>

namespace vkx::app {
namespace {

TEST(AutomationEvents, DeliveredFromTheEventLoopInOrder) {
  TNimbaloAPIEventDispatcher& dispatcher = TNimbaloAPIEventDispatcher::Instance();
  QStringList seen;
  const int id = dispatcher.AddSink([&seen](const QString& event, const QVariantList& args) {
    seen << event + ":" + (args.isEmpty() ? QString() : args.front().toString());
  });
  dispatcher.FireLineStateEvent(0, lsDialing, "office", 0, "100", 0);
  dispatcher.FireLineHoldEvent(0, true);
  dispatcher.FireExternalDialEvent("555");
  EXPECT_TRUE(seen.isEmpty()) << "nothing runs inside the firing code";
  // No event loop runs in the test by itself, so the queued deliveries happen only in this call.
  QCoreApplication::processEvents();
  EXPECT_EQ(seen,
            (QStringList{"OnLineStateEvent:0", "OnLineHoldEvent:0", "OnExternalDialEvent:555"}));
  // The dispatcher is a shared instance and the sink holds a reference to the local list, so the
  // sink has to go before the test returns.
  dispatcher.RemoveSink(id);
  dispatcher.FireLineChangedEvent();
  QCoreApplication::processEvents();
  // A delivery to the removed sink would have made this 4.
  EXPECT_EQ(seen.size(), 3);
}

TEST(AutomationEvents, CallStatesMapToLineStates) {
  // Early media is the one state here whose line state has another name, and -1 stands for call
  // states without a line state.
  const std::pair<TCallState, int> table[] = {{TCallState::Down, lsDown},
                                              {TCallState::Ringing, lsRinging},
                                              {TCallState::WaitForAnswer, lsWaitForAnswer},
                                              {TCallState::EarlyMedia, lsActive},
                                              {TCallState::Up, lsUp},
                                              {TCallState::Dialing, lsDialing},
                                              {TCallState::ResolvingPort, lsResolvingPort},
                                              {TCallState::Fax, -1},
                                              {TCallState::PrepareImage, -1}};
  for (const auto& [call, line] : table) {
    EXPECT_EQ(TNimbaloAPIEventDispatcher::LineStateOf(static_cast<int>(call)), line)
        << static_cast<int>(call);
  }
}

} // namespace
} // namespace vkx::app
