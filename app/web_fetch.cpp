#include "web_fetch.h"

#include "core_binding.h"

#include <QLibrary>

namespace vkx::app {

TWebFetchEntry WebFetchEntry(QString& error) {
  // Loaded once and never unloaded: replies under way run the module's code.
  static TWebFetchEntry entry = nullptr;
  if (entry) {
    return entry;
  }
  const std::string folder = LibraryFolderOf(ExecutableFolder());
  QLibrary module(QString::fromStdString(folder) + QLatin1String(kWebFetchModule));
  entry = reinterpret_cast<TWebFetchEntry>(module.resolve(kWebFetchSymbol));
  if (!entry) {
    error = module.errorString();
  }
  return entry;
}

} // namespace vkx::app
