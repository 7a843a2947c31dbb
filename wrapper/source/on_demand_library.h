// A shared library the core loads on first use instead of linking it: a library that only a
// call, a codec or a document needs (and what it links in turn) would otherwise be mapped,
// relocated and partly written in every start, and kept by an idle program for nothing.
//
// Each file that hands a library's functions on lists their names once (an X-macro list) and
// defines the functions the core calls under the library's own names, each passing its call to
// the library's function through Pass or PassVoid. The library is opened privately with the
// first call from any thread, once; its functions are looked up through its own handle, so they
// are the library's, never the definitions of the same names in the core. Either every listed
// function is found or none is: a library that is missing, or lacks one of them, counts as not
// loaded, its owner hears the reason once (the core logs "<what> library not loaded : <reason>",
// on_demand_log.h), and every call answers what its caller already handles as the library
// failing (no handle, an error code).
//
// A loader is made once and never destroyed: the core's own objects may call the library while
// the process exits, after statics made later than the loader are gone.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

// One entry of a library's list: its index, then its name, in the list's order.
#define VKX_ON_DEMAND_INDEX(name) k_##name,
#define VKX_ON_DEMAND_NAME(name) #name,

// Defines k_<name>, the index of each function that `list` names, and `accessor()`, the
// library's one loader, made with the first call; what follows `list` is passed on to its
// constructor after the names.
#define VKX_ON_DEMAND_LIBRARY(accessor, file, list, ...)                                           \
  enum : std::size_t { list(VKX_ON_DEMAND_INDEX) };                                                \
  const ::vkx::OnDemandLibrary& accessor() {                                                       \
    static const auto& library =                                                                   \
        *new ::vkx::OnDemandLibrary(file, {list(VKX_ON_DEMAND_NAME)} __VA_OPT__(, ) __VA_ARGS__);  \
    return library;                                                                                \
  }

namespace vkx {

class OnDemandLibrary {
public:
  // Says once why the library could not be loaded (the reason as the loader gives it).
  using NotLoaded = std::function<void(const std::string& reason)>;

  // `file` is what the loader opens ("libsrtp2.so.1"); `names` are the functions the callers
  // use, all required; `notLoaded` hears the reason when the library cannot be used.
  OnDemandLibrary(std::string file, std::initializer_list<const char*> names,
                  NotLoaded notLoaded = {});
  OnDemandLibrary(const OnDemandLibrary&) = delete;
  OnDemandLibrary& operator=(const OnDemandLibrary&) = delete;

  // True once the library and every one of its functions were found; the first caller loads.
  bool Loaded() const;

  // The function at `index` of the list, with the type of the function it stands for; only
  // after Loaded() answered true.
  template <typename Function> Function Get(std::size_t index) const {
    return reinterpret_cast<Function>(symbols_[index]);
  }

  // One call handed to the library, or `failed` when it could not be loaded.
  template <typename Function, typename... Arguments>
  auto Pass(std::size_t index, std::invoke_result_t<Function, Arguments...> failed,
            Arguments&&... arguments) const {
    return Loaded() ? Get<Function>(index)(std::forward<Arguments>(arguments)...) : failed;
  }
  template <typename Function, typename... Arguments>
  void PassVoid(std::size_t index, Arguments&&... arguments) const {
    if (Loaded()) {
      Get<Function>(index)(std::forward<Arguments>(arguments)...);
    }
  }

private:
  struct Closer {
    void operator()(void* handle) const;
  };
  void Load() const;

  const std::string file_;
  const NotLoaded notLoaded_;
  const std::vector<const char*> names_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<void, Closer> handle_;
  mutable std::vector<void*> symbols_;
  mutable bool loaded_ = false;
};

} // namespace vkx
