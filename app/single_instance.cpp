#include "single_instance.h"

#include "read_watch.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTimer>
#include <QtEndian>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

namespace vkx::app {

namespace {

constexpr long kUnknownUid = TLocalSocket::kUnknownUid;

// How much of a connection is read before what came is looked at.
constexpr qsizetype kReadChunk = 64 * 1024;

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

TInstanceGuard::TConnection::TConnection() = default;
TInstanceGuard::TConnection::~TConnection() = default;

TInstanceGuard::~TInstanceGuard() {
  // A process that ends before it has a log (a second start) still says what it refused.
  for (const QString& notice : notices_) {
    std::fprintf(stderr, "%s\n", notice.toLocal8Bit().constData());
  }
  pending_.clear(); // each connection's watch and timer go before its descriptor
  if (listener_.Valid()) {
    listener_watch_.reset();
    listener_.Close();
    unlink(QFile::encodeName(path_).constData());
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
  const TLocalSocket probe = TLocalSocket::Connect(QFile::encodeName(path_), 1000);
  if (!probe.Valid()) {
    return TPeer::None;
  }
  const long uid = probe.PeerUid();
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
  const QByteArray raw = QFile::encodeName(path_);
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (ProbeRunningInstance() == TPeer::Ours) {
      return false;
    }
    // Nobody of ours answers: whatever socket file is in our own folder was left by a crashed
    // instance, or put there by someone else; either way it is replaced.
    unlink(raw.constData());
    listener_ = TLocalSocket::Listen(raw, kBacklog);
    if (listener_.Valid()) {
      listener_watch_ =
          std::make_unique<TReadWatch>(listener_.Descriptor(), this, [this] { OnNewConnection(); });
      return true;
    }
    // another instance won the race; ask again
  }
  return false;
}

void TInstanceGuard::OnNewConnection() {
  for (TLocalSocket socket = listener_.Accept(); socket.Valid(); socket = listener_.Accept()) {
    if (const long uid = socket.PeerUid(); !IsOurs(uid)) {
      Notice(QStringLiteral("Single instance : a hand-over from ") + UidText(uid) +
             QStringLiteral(" refused"));
      continue; // closed unanswered
    }
    if (pending_.size() >= static_cast<std::size_t>(kMaxConnections)) {
      // A flood of connections is told once, not once each.
      if (!refusing_connections_) {
        Notice(QStringLiteral("Single instance : too many hand-overs at once; refusing more"));
        refusing_connections_ = true;
      }
      continue;
    }
    refusing_connections_ = false;
    auto held = std::make_unique<TConnection>();
    TConnection* connection = held.get();
    connection->Socket = std::move(socket);
    connection->Readable = std::make_unique<TReadWatch>(
        connection->Socket.Descriptor(), this, [this, connection] { OnReadable(connection); });
    connection->Idle = std::make_unique<QTimer>();
    connection->Idle->setSingleShot(true);
    connect(connection->Idle.get(), &QTimer::timeout, this, [this, connection] {
      // What arrived while the program did not run (stopped, busy) is read first: a batch whose
      // commit mark is there was reported done and is acted on.
      OnReadable(connection);
      Drop(connection);
    });
    connection->Idle->start(kIdleTimeoutMs);
    pending_.push_back(std::move(held));
  }
}

std::vector<std::unique_ptr<TInstanceGuard::TConnection>>::iterator
TInstanceGuard::Find(const TConnection* connection) {
  return std::find_if(pending_.begin(), pending_.end(),
                      [connection](const auto& held) { return held.get() == connection; });
}

void TInstanceGuard::Drop(const TConnection* connection) {
  const auto it = Find(connection);
  if (it == pending_.end()) {
    return;
  }
  std::unique_ptr<TConnection> dropped = std::move(*it);
  pending_.erase(it);
  // This may run inside the watch's or the timer's own handler: the watch may go at once, the
  // timer is silenced now and deleted once it has returned; the descriptor closes at once.
  dropped->Readable.reset();
  dropped->Idle->stop();
  dropped->Idle.release()->deleteLater();
}

bool TInstanceGuard::TakeFrames(TConnection& connection, QByteArray& answers,
                                QStringList& committed, bool& foreign) {
  while (connection.Buffer.size() >= 4) {
    const quint32 length = qFromBigEndian<quint32>(connection.Buffer.constData());
    if (length == kCommitMark) {
      committed = std::exchange(connection.Held, {});
      return true;
    }
    if (length > kMaxMessageBytes) {
      // Not one of ours: drop the peer rather than buffer without bound.
      foreign = true;
      return true;
    }
    if (static_cast<quint32>(connection.Buffer.size()) < 4 + length) {
      return false;
    }
    const QString argument =
        QString::fromUtf8(connection.Buffer.constData() + 4, static_cast<int>(length));
    connection.Buffer.remove(0, static_cast<int>(4 + length));
    const bool taking = OnArgument && (!Accepting || Accepting()) &&
                        connection.Held.size() < kMaxHeldArguments &&
                        connection.HeldBytes + length <= kMaxHeldBytes;
    if (!taking) {
      answers += kRefused;
      return true;
    }
    connection.Held << argument;
    connection.HeldBytes += length;
    answers += kAck;
  }
  return false;
}

void TInstanceGuard::OnReadable(TConnection* connection) {
  if (Find(connection) == pending_.end()) {
    return; // finished or refused: nothing more is taken from it
  }
  connection->Idle->start(kIdleTimeoutMs);
  QByteArray answers;
  QStringList committed;
  bool finished = false;
  bool foreign = false;
  bool closed = false;
  // Read a bounded piece at a time, each looked at before the next: what is buffered never
  // grows beyond one frame and one piece.
  while (!finished) {
    const qsizetype got = connection->Socket.ReceiveSome(connection->Buffer, kReadChunk);
    if (got == 0) {
      break;
    }
    if (got < 0) {
      closed = true; // whatever it held without a commit is dropped below
      break;
    }
    finished = TakeFrames(*connection, answers, committed, foreign);
  }
  // The answers leave before the connection closes; a peer that is gone gets none.
  if (!answers.isEmpty() && !foreign && !connection->Socket.SendNow(answers)) {
    closed = true;
  }
  if (finished || closed) {
    Drop(connection); // nothing more is taken from this peer
  }
  // Last: the handler may do anything, and nothing above refers to the connection any more.
  for (const QString& argument : committed) {
    if (OnArgument) {
      OnArgument(argument);
    }
  }
}

int TInstanceGuard::HandOver(const QStringList& arguments, int timeoutMs) const {
  // Closed on every way out: closed before the commit mark, the running program drops what it
  // held of this batch.
  const TLocalSocket socket = TLocalSocket::Connect(QFile::encodeName(path_), timeoutMs);
  if (!socket.Valid()) {
    return 0;
  }
  if (const long uid = socket.PeerUid(); !IsOurs(uid)) {
    Notice(QStringLiteral("Single instance : the socket ") + path_ +
           QStringLiteral(" is held by ") + UidText(uid) +
           QStringLiteral("; the arguments were not handed over"));
    return 0;
  }
  for (const QString& argument : arguments) {
    const QByteArray text = argument.toUtf8();
    if (static_cast<quint32>(text.size()) > kMaxMessageBytes) {
      Notice(QStringLiteral("Single instance : an argument is too long to hand over"));
      return 0;
    }
    QByteArray frame(4, '\0');
    qToBigEndian<quint32>(static_cast<quint32>(text.size()), frame.data());
    frame += text;
    char answer = 0;
    if (!socket.SendAll(frame, timeoutMs) || !socket.ReceiveByte(answer, timeoutMs) ||
        answer != kAck) {
      return 0;
    }
  }
  QByteArray commit(4, '\0');
  qToBigEndian<quint32>(kCommitMark, commit.data());
  if (!socket.SendAll(commit, timeoutMs)) {
    return 0; // the mark never left: nothing is acted on
  }
  return static_cast<int>(arguments.size());
}

} // namespace vkx::app
