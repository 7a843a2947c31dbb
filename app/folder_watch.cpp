#include "folder_watch.h"

#include "read_watch.h"

#include <QFile>
#include <sys/inotify.h>
#include <unistd.h>

namespace vkx::app {

TFolderWatch::TFolderWatch(const QString& folder, QObject* context, std::function<void()> onChanged)
    : on_changed_(std::move(onChanged)) {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd_ < 0) {
    return;
  }
  constexpr std::uint32_t kListChanges =
      IN_ATTRIB | IN_MOVE | IN_CREATE | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF;
  if (inotify_add_watch(fd_, QFile::encodeName(folder).constData(), kListChanges) < 0) {
    close(fd_);
    fd_ = -1;
    return;
  }
  watch_ = std::make_unique<TReadWatch>(fd_, context, [this] { Read(); });
}

TFolderWatch::~TFolderWatch() {
  watch_.reset();
  if (fd_ >= 0) {
    close(fd_);
  }
}

void TFolderWatch::Read() {
  // Every notice waiting is taken; the handler looks at the folder once for all of them.
  alignas(inotify_event) char buffer[4096];
  bool changed = false;
  while (read(fd_, buffer, sizeof buffer) > 0) {
    changed = true;
  }
  if (changed && on_changed_) {
    on_changed_();
  }
}

} // namespace vkx::app
