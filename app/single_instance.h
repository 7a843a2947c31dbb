// TInstanceGuard: one running program per user. The first instance listens on a local socket
// private to the user; a second start connects, hands its command-line arguments over one
// message each (a 4-byte big-endian length and UTF-8 text, acknowledged by one byte) and ends.
// A socket left behind by a crashed instance is removed.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <map>
#include <memory>

class QLocalServer;
class QLocalSocket;

namespace vkx::app {

class TInstanceGuard : public QObject {
  Q_OBJECT
public:
  // The socket's path: $XDG_RUNTIME_DIR/mervak-nimbalo, else a per-user name in the temp folder.
  static QString DefaultSocketPath();

  explicit TInstanceGuard(QString socketPath = DefaultSocketPath());
  ~TInstanceGuard() override;

  // True when this process is the first instance (it then listens); false when another runs.
  bool Acquire();

  // Second instance: hands the arguments over in order; stops at the first one the running
  // instance does not acknowledge. Answers how many were delivered.
  int HandOver(const QStringList& arguments, int timeoutMs = 5000) const;

  // First instance: called on the GUI thread with each argument handed over.
  std::function<void(const QString& argument)> OnArgument;

  const QString& SocketPath() const { return path_; }

  static constexpr quint32 kMaxMessageBytes = 64 * 1024;
  static constexpr char kAck = 0x06;

private:
  bool AnotherInstanceAnswers() const;
  void OnNewConnection();
  void OnReadyRead(QLocalSocket* socket);

  QString path_;
  std::unique_ptr<QLocalServer> server_;
  std::map<QLocalSocket*, QByteArray> pending_;
};

} // namespace vkx::app
