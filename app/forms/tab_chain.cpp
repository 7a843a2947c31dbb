#include "forms/tab_chain.h"

#include "skin/kv_bitmap_button.h"

#include <algorithm>

namespace vkx::app {

namespace {

// The children of `parent` that show, by rows: a child whose top lies above the middle of the
// row's first (topmost) child stands in its row; each row goes left to right.
std::vector<QWidget*> ChildrenByRows(QWidget* parent) {
  std::vector<QWidget*> children;
  for (QObject* object : parent->children()) {
    auto* child = qobject_cast<QWidget*>(object);
    if (child && !child->isWindow() && !child->isHidden()) {
      children.push_back(child);
    }
  }
  std::stable_sort(children.begin(), children.end(),
                   [](const QWidget* a, const QWidget* b) { return a->y() < b->y(); });
  std::vector<QWidget*> ordered;
  ordered.reserve(children.size());
  for (std::size_t begin = 0; begin < children.size();) {
    const QWidget* first = children[begin];
    const int middle = first->y() + first->height() / 2;
    std::size_t end = begin + 1;
    while (end < children.size() && children[end]->y() < std::max(middle, first->y() + 1)) {
      ++end;
    }
    std::stable_sort(children.begin() + static_cast<std::ptrdiff_t>(begin),
                     children.begin() + static_cast<std::ptrdiff_t>(end),
                     [](const QWidget* a, const QWidget* b) { return a->x() < b->x(); });
    ordered.insert(ordered.end(), children.begin() + static_cast<std::ptrdiff_t>(begin),
                   children.begin() + static_cast<std::ptrdiff_t>(end));
    begin = end;
  }
  return ordered;
}

void Collect(QWidget* widget, std::vector<QWidget*>& out) {
  out.push_back(widget);
  for (QWidget* child : ChildrenByRows(widget)) {
    Collect(child, out);
  }
}

bool Inside(const QWidget* widget, const QWidget* container) {
  for (const QWidget* w = widget; w; w = w->parentWidget()) {
    if (w == container) {
      return true;
    }
  }
  return false;
}

} // namespace

std::vector<QWidget*> TTabChain::ReadingOrder(QWidget* root) {
  std::vector<QWidget*> out;
  if (root) {
    Collect(root, out);
  }
  return out;
}

bool TTabChain::TakesTab(const QWidget* widget) {
  if ((widget->focusPolicy() & Qt::TabFocus) != Qt::TabFocus || widget->focusProxy() ||
      !widget->isEnabled() || !widget->isVisibleTo(widget->window())) {
    return false;
  }
  const auto* button = qobject_cast<const skin::TKvBitmapButton*>(widget);
  return !button || button->Enabled();
}

void TTabChain::Add(const std::vector<QWidget*>& widgets,
                    const std::function<bool(const QWidget*)>& held) {
  const std::size_t first = places_.size();
  for (QWidget* widget : widgets) {
    if (!held || !held(widget)) {
      places_.push_back({widget, TakesTab(widget)});
    }
  }
  // A container (an options page) that takes Tab itself is no stop while a control inside it
  // is one: the focus would rest on nothing the user sees.
  for (std::size_t i = first; i < places_.size(); ++i) {
    if (!places_[i].Stop) {
      continue;
    }
    for (std::size_t j = i + 1; j < places_.size() && Inside(places_[j].Widget, places_[i].Widget);
         ++j) {
      if (places_[j].Stop) {
        places_[i].Stop = false;
        break;
      }
    }
  }
}

QWidget* TTabChain::Next(const QWidget* from, bool forward) const {
  const auto count = static_cast<std::ptrdiff_t>(places_.size());
  if (count == 0) {
    return nullptr;
  }
  // The place of `from`, else of the nearest container of it that has one.
  std::ptrdiff_t at = -1;
  for (const QWidget* w = from; w && at < 0; w = w->parentWidget()) {
    for (std::ptrdiff_t i = 0; i < count; ++i) {
      if (places_[static_cast<std::size_t>(i)].Widget == w) {
        at = i;
        break;
      }
    }
  }
  if (at < 0) {
    at = forward ? count - 1 : 0; // from nowhere: the first stop, or the last
  }
  const std::ptrdiff_t step = forward ? 1 : -1;
  for (std::ptrdiff_t n = 1; n <= count; ++n) {
    const std::ptrdiff_t i = ((at + step * n) % count + count) % count;
    if (places_[static_cast<std::size_t>(i)].Stop) {
      return places_[static_cast<std::size_t>(i)].Widget;
    }
  }
  return nullptr;
}

} // namespace vkx::app
