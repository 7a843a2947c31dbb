// TNameTable: names to objects (not owned), compared without regard to case, kept in the order
// of insertion.
#pragma once

#include <QString>
#include <utility>
#include <vector>

namespace vkx::skin {

template <typename T> class TNameTable {
public:
  void Add(const QString& name, T* object) { entries_.emplace_back(name, object); }
  T* Find(const QString& name) const {
    for (const auto& [key, object] : entries_) {
      if (key.compare(name, Qt::CaseInsensitive) == 0) {
        return object;
      }
    }
    return nullptr;
  }
  int Count() const { return static_cast<int>(entries_.size()); }
  const std::vector<std::pair<QString, T*>>& Entries() const { return entries_; }

private:
  std::vector<std::pair<QString, T*>> entries_;
};

} // namespace vkx::skin
