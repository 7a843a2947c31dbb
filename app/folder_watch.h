// TFolderWatch: calls a handler on the GUI thread when a folder's list of files changes (a file
// made, removed, moved in or out, its attributes changed, or the folder itself gone), as
// QFileSystemWatcher's directoryChanged does, through the program's read watch so that the idle
// GUI thread does not poll the notice descriptor on each timer tick.
#pragma once

#include <QObject>
#include <QString>
#include <functional>
#include <memory>

namespace vkx::app {

class TReadWatch;

class TFolderWatch {
public:
  // `context`, which must outlive the watch, names the thread the handler runs on.
  TFolderWatch(const QString& folder, QObject* context, std::function<void()> onChanged);
  ~TFolderWatch();
  TFolderWatch(const TFolderWatch&) = delete;
  TFolderWatch& operator=(const TFolderWatch&) = delete;

  // False when the system gave no notices for the folder (then changes go unnoticed).
  bool Watching() const { return watch_ != nullptr; }

private:
  void Read();

  int fd_ = -1;
  std::function<void()> on_changed_;
  // Declared after the descriptor: gone before it closes.
  std::unique_ptr<TReadWatch> watch_;
};

} // namespace vkx::app
