// TNameTable: names to objects (not owned), compared without regard to case, kept in the order
// of insertion. An object may be added with a filler, which makes it on the first Find that
// returns it (a picture made only once a window asks for it).
#pragma once

#include <QString>
#include <functional>
#include <utility>
#include <vector>

namespace vkx::skin {

template <typename T> class TNameTable {
public:
  void Add(const QString& name, T* object, std::function<void(T&)> fill = {}) {
    entries_.push_back({name, object, std::move(fill)});
  }
  T* Find(const QString& name) const {
    for (Entry& entry : entries_) {
      if (entry.Name.compare(name, Qt::CaseInsensitive) == 0) {
        if (entry.Fill) {
          std::exchange(entry.Fill, {})(*entry.Object);
        }
        return entry.Object;
      }
    }
    return nullptr;
  }
  // Gives `name`'s entry the filler `fill`, which the next Find that returns it runs.
  void Refill(const QString& name, std::function<void(T&)> fill) {
    for (Entry& entry : entries_) {
      if (entry.Name.compare(name, Qt::CaseInsensitive) == 0) {
        entry.Fill = std::move(fill);
      }
    }
  }
  int Count() const { return static_cast<int>(entries_.size()); }

private:
  struct Entry {
    QString Name;
    T* Object;
    std::function<void(T&)> Fill;
  };
  // Find runs a filler once and drops it.
  mutable std::vector<Entry> entries_;
};

} // namespace vkx::skin
