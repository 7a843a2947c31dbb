#include "forms/options/options_page_registry.h"

namespace vkx::app {

void TOptionsPageRegistry::Add(const char* id, std::function<TOptionsBaseFrame*()> create,
                               std::function<void(TOptionsSaveContext&)> activate) {
  kinds_[QLatin1String(id)] = TOptionsPageKind{std::move(create), std::move(activate)};
}

const TOptionsPageKind* TOptionsPageRegistry::Find(const QString& id) const {
  const auto it = kinds_.find(id);
  return it == kinds_.end() ? nullptr : &it->second;
}

} // namespace vkx::app
