#include "single_instance.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <QtEndian>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vkx::app {

namespace {

constexpr long kUnknownUid = -1;

// The uid of the process at the other end of a connected local socket, as the kernel saw it
// when the connection was made.
long PeerUid(const QLocalSocket& socket) {
  const qintptr fd = socket.socketDescriptor();
  ucred cred{};
  socklen_t length = sizeof cred;
  if (fd < 0 || getsockopt(static_cast<int>(fd), SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
      length != sizeof cred) {
    return kUnknownUid;
  }
  return static_cast<long>(cred.uid);
}

bool IsOurs(long uid) {
  return uid == static_cast<long>(getuid());
}

QString UidText(long uid) {
  return uid == kUnknownUid ? QStringLiteral("an unknown user") : QStringLiteral("uid %1").arg(uid);
}

} // namespace

QString TInstanceGuard::DefaultSocketFolder() {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && runtime.startsWith('/')) {
    return QString::fromLocal8Bit(runtime);
  }
  return QDir::tempPath() + QStringLiteral("/mervak-%1").arg(getuid());
}

QString TInstanceGuard::DefaultSocketPath() {
  return DefaultSocketFolder() + QStringLiteral("/mervak-nimbalo");
}

TInstanceGuard::TInstanceGuard(QString socketPath) : path_(std::move(socketPath)) {}

void TInstanceGuard::SetNoticeSink(std::function<void(const QString& notice)> sink) {
  notice_sink_ = std::move(sink);
  if (notice_sink_) {
    for (const QString& notice : std::exchange(notices_, {})) {
      notice_sink_(notice);
    }
  }
}

void TInstanceGuard::Notice(const QString& text) const {
  if (notice_sink_) {
    notice_sink_(text);
  } else {
    notices_ << text;
  }
}

TInstanceGuard::~TInstanceGuard() {
  // A process that ends before it has a log (a second start) still says what it refused.
  for (const QString& notice : notices_) {
    std::fprintf(stderr, "%s\n", notice.toLocal8Bit().constData());
  }
  if (server_) {
    // The connections die with the server; their handlers must not reach this half-destroyed
    // guard.
    for (QLocalSocket* socket : server_->findChildren<QLocalSocket*>()) {
      socket->disconnect(this);
    }
    server_->close(); // removes the socket file
    server_.reset();
  }
}

bool TInstanceGuard::PrepareFolder(QString& why) const {
  const QString folder = QFileInfo(path_).absolutePath();
  const QByteArray raw = QFile::encodeName(folder);
  if (mkdir(raw.constData(), 0700) != 0 && errno != EEXIST) {
    why = QStringLiteral("cannot create ") + folder + QStringLiteral(" : ") +
          QString::fromLocal8Bit(std::strerror(errno));
    return false;
  }
  struct stat st {};
  if (lstat(raw.constData(), &st) != 0) {
    why = QStringLiteral("cannot read ") + folder + QStringLiteral(" : ") +
          QString::fromLocal8Bit(std::strerror(errno));
    return false;
  }
  if (!S_ISDIR(st.st_mode)) {
    why = folder + QStringLiteral(" is not a folder");
  } else if (!IsOurs(static_cast<long>(st.st_uid))) {
    why = folder + QStringLiteral(" belongs to ") + UidText(static_cast<long>(st.st_uid));
  } else if ((st.st_mode & 077) != 0) {
    why = folder + QStringLiteral(" is open to other users (mode %1)")
                       .arg(st.st_mode & 0777, 3, 8, QLatin1Char('0'));
  } else {
    return true;
  }
  return false;
}

TInstanceGuard::TPeer TInstanceGuard::ProbeRunningInstance() const {
  QLocalSocket probe;
  probe.connectToServer(path_);
  if (!probe.waitForConnected(1000)) {
    return TPeer::None;
  }
  const long uid = PeerUid(probe);
  probe.abort();
  if (IsOurs(uid)) {
    return TPeer::Ours;
  }
  Notice(QStringLiteral("Single instance : the socket ") + path_ + QStringLiteral(" is held by ") +
         UidText(uid) + QStringLiteral(", not by this user; starting as the first instance"));
  return TPeer::Foreign;
}

bool TInstanceGuard::Acquire() {
  QString why;
  if (!PrepareFolder(why)) {
    Notice(QStringLiteral("Single instance : ") + why +
           QStringLiteral("; starting as the first instance without the hand-off socket"));
    return true;
  }
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (ProbeRunningInstance() == TPeer::Ours) {
      return false;
    }
    // Nobody of ours answers: whatever socket file is in our own folder was left by a crashed
    // instance, or put there by someone else; either way it is replaced.
    QLocalServer::removeServer(path_);
    server_ = std::make_unique<QLocalServer>();
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (server_->listen(path_)) {
      connect(server_.get(), &QLocalServer::newConnection, this, &TInstanceGuard::OnNewConnection);
      return true;
    }
    server_.reset(); // another instance won the race; ask again
  }
  return false;
}

void TInstanceGuard::OnNewConnection() {
  while (QLocalSocket* socket = server_->nextPendingConnection()) {
    if (const long uid = PeerUid(*socket); !IsOurs(uid)) {
      Notice(QStringLiteral("Single instance : a hand-over from ") + UidText(uid) +
             QStringLiteral(" refused"));
      socket->abort();
      socket->deleteLater();
      continue;
    }
    if (pending_.size() >= static_cast<std::size_t>(kMaxConnections)) {
      // A flood of connections is told once, not once each.
      if (!refusing_connections_) {
        Notice(QStringLiteral("Single instance : too many hand-overs at once; refusing more"));
        refusing_connections_ = true;
      }
      socket->abort();
      socket->deleteLater();
      continue;
    }
    refusing_connections_ = false;
    TConnection& connection = pending_[socket];
    connection.Idle = new QTimer(socket);
    connection.Idle->setSingleShot(true);
    connect(connection.Idle, &QTimer::timeout, socket, [this, socket] {
      // What arrived while the program did not run (stopped, busy) is read first: a batch whose
      // commit mark is there was reported done and is acted on.
      OnReadyRead(socket);
      if (pending_.count(socket) != 0) {
        socket->abort();
      }
    });
    connection.Idle->start(kIdleTimeoutMs);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { OnReadyRead(socket); });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
      if (socket->bytesAvailable() > 0) {
        OnReadyRead(socket);
      }
      // Whatever it held without a commit is dropped.
      pending_.erase(socket);
      socket->deleteLater();
    });
  }
}

void TInstanceGuard::OnReadyRead(QLocalSocket* socket) {
  const auto it = pending_.find(socket);
  if (it == pending_.end()) {
    socket->readAll(); // finished or refused: nothing more is taken from it
    return;
  }
  TConnection& connection = it->second;
  connection.Idle->start(kIdleTimeoutMs);
  connection.Buffer += socket->readAll();
  QByteArray answers;
  QStringList committed;
  bool finished = false;
  bool foreign = false;
  while (!finished && connection.Buffer.size() >= 4) {
    const quint32 length = qFromBigEndian<quint32>(connection.Buffer.constData());
    if (length == kCommitMark) {
      committed = std::exchange(connection.Held, {});
      finished = true;
      break;
    }
    if (length > kMaxMessageBytes) {
      // Not one of ours: drop the peer rather than buffer without bound.
      foreign = true;
      finished = true;
      break;
    }
    if (static_cast<quint32>(connection.Buffer.size()) < 4 + length) {
      break;
    }
    const QString argument =
        QString::fromUtf8(connection.Buffer.constData() + 4, static_cast<int>(length));
    connection.Buffer.remove(0, static_cast<int>(4 + length));
    const bool taking = OnArgument && (!Accepting || Accepting()) &&
                        connection.Held.size() < kMaxHeldArguments &&
                        connection.HeldBytes + length <= kMaxHeldBytes;
    if (!taking) {
      answers += kRefused;
      finished = true;
      break;
    }
    connection.Held << argument;
    connection.HeldBytes += length;
    answers += kAck;
  }
  if (!answers.isEmpty()) {
    socket->write(answers);
  }
  if (finished) {
    // Nothing more is taken from this peer; the answers leave before the connection closes.
    pending_.erase(it);
    if (foreign) {
      socket->abort();
    } else {
      socket->disconnectFromServer();
    }
  }
  // Last: the handler may do anything, and nothing above refers to the connection any more.
  for (const QString& argument : committed) {
    if (OnArgument) {
      OnArgument(argument);
    }
  }
}

int TInstanceGuard::HandOver(const QStringList& arguments, int timeoutMs) const {
  QLocalSocket socket;
  socket.connectToServer(path_);
  if (!socket.waitForConnected(timeoutMs)) {
    return 0;
  }
  if (const long uid = PeerUid(socket); !IsOurs(uid)) {
    Notice(QStringLiteral("Single instance : the socket ") + path_ +
           QStringLiteral(" is held by ") + UidText(uid) +
           QStringLiteral("; the arguments were not handed over"));
    socket.abort();
    return 0;
  }
  for (const QString& argument : arguments) {
    const QByteArray text = argument.toUtf8();
    if (static_cast<quint32>(text.size()) > kMaxMessageBytes) {
      Notice(QStringLiteral("Single instance : an argument is too long to hand over"));
      socket.abort();
      return 0;
    }
    QByteArray frame(4, '\0');
    qToBigEndian<quint32>(static_cast<quint32>(text.size()), frame.data());
    frame += text;
    socket.write(frame);
    if (!socket.waitForBytesWritten(timeoutMs)) {
      socket.abort();
      return 0;
    }
    while (socket.bytesAvailable() < 1 && socket.waitForReadyRead(timeoutMs)) {
    }
    char answer = 0;
    if (socket.read(&answer, 1) != 1 || answer != kAck) {
      // Closed without the commit mark: the running program drops what it held of this batch.
      socket.abort();
      return 0;
    }
  }
  QByteArray commit(4, '\0');
  qToBigEndian<quint32>(kCommitMark, commit.data());
  socket.write(commit);
  if (!socket.waitForBytesWritten(timeoutMs)) {
    socket.abort(); // the mark never left: nothing is acted on
    return 0;
  }
  socket.disconnectFromServer();
  return static_cast<int>(arguments.size());
}

} // namespace vkx::app
