#include "on_demand_library.h"

#include <dlfcn.h>

#include <utility>

namespace vkx {

OnDemandLibrary::OnDemandLibrary(std::string file, std::initializer_list<const char*> names,
                                 NotLoaded notLoaded)
    : file_(std::move(file)), notLoaded_(std::move(notLoaded)), names_(names) {}

void OnDemandLibrary::Closer::operator()(void* handle) const {
  dlclose(handle);
}

bool OnDemandLibrary::Loaded() const {
  std::call_once(once_, [this] { Load(); });
  return loaded_;
}

void OnDemandLibrary::Load() const {
  std::unique_ptr<void, Closer> handle(dlopen(file_.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!handle) {
    const char* reason = dlerror();
    if (notLoaded_) {
      notLoaded_(reason ? reason : file_);
    }
    return;
  }
  std::vector<void*> symbols;
  symbols.reserve(names_.size());
  for (const char* name : names_) {
    void* symbol = dlsym(handle.get(), name);
    if (!symbol) {
      if (notLoaded_) {
        notLoaded_(file_ + " lacks the function " + name);
      }
      return;
    }
    symbols.push_back(symbol);
  }
  symbols_ = std::move(symbols);
  handle_ = std::move(handle);
  loaded_ = true;
}

} // namespace vkx
