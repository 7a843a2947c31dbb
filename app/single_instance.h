// TInstanceGuard: one running program per user. The first instance listens on a local socket
// private to the user; a second start connects, hands its command-line arguments over one
// message each (a 4-byte big-endian length and UTF-8 text, answered by one byte: taken or
// refused), confirms the whole batch with a commit mark (a length of 0xFFFFFFFF) and ends.
// A socket left behind by a crashed instance is removed.
//
// Rule kept here: a hand-over is done entirely or not at all, and the second start's answer
// says which. The running program holds the arguments it took and acts on them only at the
// commit mark; a connection that ends (or idles out) before it is dropped with everything it
// held. So a second start that gave up waiting (the running program stopped, busy or ending)
// and reported failure never sees its arguments acted on later. The running program holds few
// connections at a time, each for a bounded time and size.
//
// Rule kept here: the arguments may carry a password, and a hand-over makes the second start
// end, so both ends must be this user. The socket lives in a folder only the user owns (mode
// 0700, checked before use), and each side takes the other only when the kernel reports the
// peer's uid (SO_PEERCRED) as ours. Where the folder cannot be trusted the program starts as
// the first instance, without a hand-off socket, and says why.
#pragma once

#include "local_socket.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

class QTimer;

namespace vkx::app {

class TReadWatch;

class TInstanceGuard : public QObject {
  Q_OBJECT
public:
  // The socket's folder: $XDG_RUNTIME_DIR, else "mervak-<uid>" in the temp folder.
  static QString DefaultSocketFolder();
  // The socket's path: "mervak-nimbalo" in that folder.
  static QString DefaultSocketPath();

  explicit TInstanceGuard(QString socketPath = DefaultSocketPath());
  ~TInstanceGuard() override;

  // True when this process is the first instance (it then listens, unless the socket's folder
  // cannot be trusted); false when another instance of this user runs.
  bool Acquire();

  // Second instance: hands the arguments over in order as one batch, waiting up to `timeoutMs`
  // for each answer. Answers how many were delivered: all of them, or none (refused, no answer
  // in time, another user's socket).
  int HandOver(const QStringList& arguments, int timeoutMs = 5000) const;

  // First instance: called on the GUI thread with each argument of a committed batch.
  std::function<void(const QString& argument)> OnArgument;
  // First instance: whether hand-overs are taken now (not while the program ends); unset means
  // yes. Asked for each argument before it is answered.
  std::function<bool()> Accepting;

  // Receives each notice of a refused folder or peer; notices from before it was set are
  // handed over when it is set.
  void SetNoticeSink(std::function<void(const QString& notice)> sink);

  const QString& SocketPath() const { return path_; }
  bool Listening() const { return listener_.Valid(); }

  static constexpr quint32 kMaxMessageBytes = 64 * 1024;
  static constexpr quint32 kCommitMark = 0xFFFFFFFF;
  static constexpr char kAck = 0x06;
  static constexpr char kRefused = 0x15;
  // Bounds of what the running program holds for second starts.
  static constexpr int kMaxConnections = 16;
  static constexpr int kMaxHeldArguments = 1024;
  static constexpr qsizetype kMaxHeldBytes = 1024 * 1024;
  static constexpr int kIdleTimeoutMs = 10000;
  // The listener's queue of connections not yet taken.
  static constexpr int kBacklog = 50;

  // How many hand-over connections are held now.
  int HeldConnections() const { return static_cast<int>(pending_.size()); }

private:
  struct TConnection {
    TConnection();
    ~TConnection();
    TLocalSocket Socket;
    // Declared after the socket: gone before its descriptor closes.
    std::unique_ptr<TReadWatch> Readable;
    std::unique_ptr<QTimer> Idle;
    QByteArray Buffer;
    QStringList Held;
    qsizetype HeldBytes = 0;
  };
  enum class TPeer { None, Ours, Foreign };
  TPeer ProbeRunningInstance() const;
  bool PrepareFolder(QString& why) const;
  void Notice(const QString& text) const;
  void OnNewConnection();
  void OnReadable(TConnection* connection);
  // Whether the frames buffered so far finish the connection; takes what they carry.
  bool TakeFrames(TConnection& connection, QByteArray& answers, QStringList& committed,
                  bool& foreign);
  std::vector<std::unique_ptr<TConnection>>::iterator Find(const TConnection* connection);
  // Closes a held connection, dropping whatever it held; safe from its own handlers.
  void Drop(const TConnection* connection);

  QString path_;
  TLocalSocket listener_;
  std::unique_ptr<TReadWatch> listener_watch_;
  std::vector<std::unique_ptr<TConnection>> pending_;
  bool refusing_connections_ = false;
  std::function<void(const QString&)> notice_sink_;
  mutable QStringList notices_;
};

} // namespace vkx::app
