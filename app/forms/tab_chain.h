// TTabChain: the order in which Tab and Shift+Tab go through a window's controls. The controls
// are taken as a reader takes the window: each container's children by rows, top to bottom,
// and each row left to right, every container finished before the next. Only what the user can
// work takes the focus: shown, enabled, a tab stop, and no container whose own controls take
// it; hidden parts (a page not chosen, a group folded away) are never reached.
#pragma once

#include <QPointer>
#include <QWidget>
#include <functional>
#include <vector>

namespace vkx::app {

class TTabChain {
public:
  // The shown widgets below `root` (`root` first), in reading order; windows of their own (a
  // drop-down's list) are left out.
  static std::vector<QWidget*> ReadingOrder(QWidget* root);
  // A stop of its own: takes Tab focus, shows, is enabled (a painted button by its own flag as
  // well) and passes the focus to nobody.
  static bool TakesTab(const QWidget* widget);

  // Appends `widgets` in their order; `held` ones are left out (they are appended by a later
  // call). A container that holds stops of its own is a place in the chain, not a stop.
  void Add(const std::vector<QWidget*>& widgets,
           const std::function<bool(const QWidget*)>& held = {});
  // The stop after (`forward`) or before `from`, round the chain; `from` need not be a stop
  // (its place, or its nearest container's, counts). Null when the chain has no stop.
  QWidget* Next(const QWidget* from, bool forward) const;

private:
  struct TPlace {
    QWidget* Widget;
    bool Stop;
  };
  std::vector<TPlace> places_;
};

} // namespace vkx::app
