// TLocalSocket: one local (AF_UNIX stream) socket descriptor, closed with its owner, and the few
// calls the single-instance hand-off makes on it: listen at a path, accept, connect and exchange
// bytes with a bound on every wait, and the uid of the process at the other end.
//
// Rule kept here: every descriptor is close-on-exec (the program starts browsers and helpers)
// and nothing sent raises SIGPIPE when the other end has gone; that shows as a failed send.
#pragma once

#include <QByteArray>
#include <cstddef>

namespace vkx::app {

class TLocalSocket {
public:
  TLocalSocket() = default;
  ~TLocalSocket();
  TLocalSocket(TLocalSocket&& other) noexcept;
  TLocalSocket& operator=(TLocalSocket&& other) noexcept;
  TLocalSocket(const TLocalSocket&) = delete;
  TLocalSocket& operator=(const TLocalSocket&) = delete;

  static constexpr long kUnknownUid = -1;

  // A listening socket at `path`, non-blocking, its file open to this user alone (mode 0600, set
  // before anyone can connect). Invalid on failure, with errno set.
  static TLocalSocket Listen(const QByteArray& path, int backlog);
  // A connection to the socket at `path`, waiting up to `timeoutMs` while the listener's queue
  // is full. Invalid when nobody listens there or the wait ran out.
  static TLocalSocket Connect(const QByteArray& path, int timeoutMs);

  // The next connection waiting on a listening socket (non-blocking); invalid when none waits.
  TLocalSocket Accept() const;

  bool Valid() const { return fd_ >= 0; }
  int Descriptor() const { return fd_; }
  // The uid of the process at the other end, as the kernel saw it when the connection was made.
  long PeerUid() const;

  // Sends all of `data`, waiting up to `timeoutMs` for room each time the socket is full.
  bool SendAll(const QByteArray& data, int timeoutMs) const;
  // Sends what fits now without waiting; true when all of it left.
  bool SendNow(const QByteArray& data) const;
  // Waits up to `timeoutMs` for one byte; false when none came (the other end closed, or the
  // wait ran out).
  bool ReceiveByte(char& byte, int timeoutMs) const;
  // Appends to `into` at most `most` bytes of what can be read now, without waiting: how many,
  // 0 when nothing waits, -1 once the other end has closed (or the connection failed).
  qsizetype ReceiveSome(QByteArray& into, qsizetype most) const;

  void Close();

private:
  explicit TLocalSocket(int fd) : fd_(fd) {}
  bool WaitFor(short events, int timeoutMs) const;

  int fd_ = -1;
};

} // namespace vkx::app
