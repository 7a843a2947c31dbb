#include "single_instance.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QtEndian>
#include <unistd.h>

namespace vkx::app {

QString TInstanceGuard::DefaultSocketPath() {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (!runtime.isEmpty() && runtime.startsWith('/')) {
    return QString::fromLocal8Bit(runtime) + QStringLiteral("/mervak-nimbalo");
  }
  return QDir::tempPath() + QStringLiteral("/mervak-nimbalo-%1").arg(getuid());
}

TInstanceGuard::TInstanceGuard(QString socketPath) : path_(std::move(socketPath)) {}

TInstanceGuard::~TInstanceGuard() {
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

bool TInstanceGuard::AnotherInstanceAnswers() const {
  QLocalSocket probe;
  probe.connectToServer(path_);
  const bool connected = probe.waitForConnected(1000);
  probe.abort();
  return connected;
}

bool TInstanceGuard::Acquire() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (AnotherInstanceAnswers()) {
      return false;
    }
    // Nobody answers: whatever socket file is there was left by a crashed instance.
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
    pending_[socket] = {};
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] { OnReadyRead(socket); });
    connect(socket, &QLocalSocket::disconnected, this, [this, socket] {
      pending_.erase(socket);
      socket->deleteLater();
    });
  }
}

void TInstanceGuard::OnReadyRead(QLocalSocket* socket) {
  const auto it = pending_.find(socket);
  if (it == pending_.end()) {
    return;
  }
  // Take every complete frame first: acknowledging may report the peer gone (which erases the
  // buffer) and the handler may do anything, so nothing below refers to the map.
  QByteArray& buffer = it->second;
  buffer += socket->readAll();
  QStringList arguments;
  while (buffer.size() >= 4) {
    const quint32 length = qFromBigEndian<quint32>(buffer.constData());
    if (length > kMaxMessageBytes) {
      // Not one of ours: drop the peer rather than buffer without bound.
      pending_.erase(it);
      socket->abort();
      return;
    }
    if (static_cast<quint32>(buffer.size()) < 4 + length) {
      break;
    }
    arguments << QString::fromUtf8(buffer.constData() + 4, static_cast<int>(length));
    buffer.remove(0, static_cast<int>(4 + length));
  }
  QPointer<QLocalSocket> peer(socket);
  for (const QString& argument : arguments) {
    if (peer) {
      peer->write(&kAck, 1);
      peer->flush();
    }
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
  int delivered = 0;
  for (const QString& argument : arguments) {
    const QByteArray text = argument.toUtf8();
    if (static_cast<quint32>(text.size()) > kMaxMessageBytes) {
      break;
    }
    QByteArray frame(4, '\0');
    qToBigEndian<quint32>(static_cast<quint32>(text.size()), frame.data());
    frame += text;
    socket.write(frame);
    if (!socket.waitForBytesWritten(timeoutMs)) {
      break;
    }
    while (socket.bytesAvailable() < 1 && socket.waitForReadyRead(timeoutMs)) {
    }
    char ack = 0;
    if (socket.read(&ack, 1) != 1 || ack != kAck) {
      break;
    }
    ++delivered;
  }
  socket.disconnectFromServer();
  return delivered;
}

} // namespace vkx::app
