/*
 * Runs non-blocking AF_UNIX stream sockets, with poll supplying the waits. Listen, Connect and
 * Accept hand out an owning object and report failure as one holding -1. SendAll and ReceiveByte
 * try the transfer first and turn to WaitFor only when it would block. WaitFor and Connect fix a
 * steady-clock deadline at entry, so an interrupted wait resumes with the time left.
 */
#include "local_socket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>

namespace vkx::app {

namespace {

using Clock = std::chrono::steady_clock;

bool AddressOf(const QByteArray& path, sockaddr_un& address) {
  address = sockaddr_un{};
  address.sun_family = AF_UNIX;
  // The strict bound keeps a zero byte after the path: a 108-byte sun_path takes at most 107. An
  // empty path gets the same errno.
  if (path.isEmpty() || static_cast<std::size_t>(path.size()) >= sizeof address.sun_path) {
    errno = ENAMETOOLONG;
    return false;
  }
  std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
  return true;
}

int NewSocket() {
  return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

int MillisecondsLeft(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // Clamped because poll takes a negative timeout as endless. Fractions are cut, so 0.6 ms left
  // counts as 0.
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
}

} // namespace

TLocalSocket::~TLocalSocket() {
  Close();
}

TLocalSocket::TLocalSocket(TLocalSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TLocalSocket& TLocalSocket::operator=(TLocalSocket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void TLocalSocket::Close() {
  // The descriptor is set to -1 as it is closed, so a second Close does nothing.
  if (fd_ >= 0) {
    ::close(std::exchange(fd_, -1));
  }
}

TLocalSocket TLocalSocket::Listen(const QByteArray& path, int backlog) {
  sockaddr_un address{};
  if (!AddressOf(path, address)) {
    return {};
  }
  TLocalSocket listener(NewSocket());
  if (!listener.Valid() ||
      bind(listener.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // A failed bind leaves the path alone, since the file there may belong to another socket.
    return {};
  }
  // Bound but not yet listening, nobody can connect: the mode is in place before anyone can.
  if (chmod(path.constData(), 0600) != 0 || listen(listener.fd_, backlog) != 0) {
    // unlink may overwrite errno, which must still tell the caller why chmod or listen failed.
    const int error = errno;
    unlink(path.constData());
    errno = error;
    return {};
  }
  return listener;
}

TLocalSocket TLocalSocket::Connect(const QByteArray& path, int timeoutMs) {
  sockaddr_un address{};
  if (!AddressOf(path, address)) {
    return {};
  }
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    TLocalSocket connection(NewSocket());
    if (!connection.Valid()) {
      return {};
    }
    if (connect(connection.fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      return connection;
    }
    if (errno == EINPROGRESS) {
      int error = 0;
      socklen_t length = sizeof error;
      // A failed connection also wakes the poll, so SO_ERROR decides whether it was made.
      if (connection.WaitFor(POLLOUT, MillisecondsLeft(deadline)) &&
          getsockopt(connection.fd_, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
        return connection;
      }
      return {};
    }
    // Each pause lasts at most 10 ms and the last one shrinks: with 14 left it sleeps 10, then
    // about 4. A timeoutMs of 0 gives one attempt.
    const int left = MillisecondsLeft(deadline);
    if ((errno != EAGAIN && errno != EINTR) || left == 0) {
      return {}; // nobody listens there (or the wait ran out while the queue stayed full)
    }
    // The listener's queue is full: it is asked again shortly.
    poll(nullptr, 0, std::min(left, 10));
  }
}

TLocalSocket TLocalSocket::Accept() const {
  for (;;) {
    // Accepted sockets don't inherit the listener's flags on Linux, so both are asked for again.
    const int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      return TLocalSocket(fd);
    }
    // ECONNABORTED concerns one client that gave up; the next in the queue is tried.
    if (errno != EINTR && errno != ECONNABORTED) {
      return {};
    }
  }
}

long TLocalSocket::PeerUid() const {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (fd_ < 0 || getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 ||
      length != sizeof cred) {
    return kUnknownUid;
  }
  return static_cast<long>(cred.uid);
}

bool TLocalSocket::WaitFor(short events, int timeoutMs) const {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  pollfd entry{fd_, events, 0};
  for (;;) {
    const int n = poll(&entry, 1, MillisecondsLeft(deadline));
    if (n > 0) {
      // Hang-up and error count as ready, so the caller's next send or recv meets the outcome
      // itself.
      return (entry.revents & (events | POLLHUP | POLLERR)) != 0;
    }
    if (n == 0 || errno != EINTR) {
      return false;
    }
  }
}

// False may follow a partial send, and the count is not reported.
bool TLocalSocket::SendAll(const QByteArray& data, int timeoutMs) const {
  qsizetype sent = 0;
  while (sent < data.size()) {
    const ssize_t n = send(fd_, data.constData() + sent,
                           static_cast<std::size_t>(data.size() - sent), MSG_NOSIGNAL);
    if (n > 0) {
      sent += n;
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFor(POLLOUT, timeoutMs)) {
        return false;
      }
    } else {
      return false;
    }
  }
  return true;
}

// A zero timeout makes WaitFor check once without blocking.
bool TLocalSocket::SendNow(const QByteArray& data) const {
  return SendAll(data, 0);
}

bool TLocalSocket::ReceiveByte(char& byte, int timeoutMs) const {
  for (;;) {
    const ssize_t n = recv(fd_, &byte, 1, 0);
    if (n == 1) {
      return true;
    }
    if (n == 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) {
      return false;
    }
    // An interrupted recv is simply repeated; only an empty socket leads to a wait.
    if (errno != EINTR && !WaitFor(POLLIN, timeoutMs)) {
      return false;
    }
  }
}

// Needs `most` above 0, since a zero-length recv returns 0, which reads as closed here. With 5
// bytes held, `most` 100 and 20 received, the array grows to 105 and is cut to 25.
qsizetype TLocalSocket::ReceiveSome(QByteArray& into, qsizetype most) const {
  const qsizetype before = into.size();
  into.resize(before + most);
  ssize_t n = 0;
  do {
    n = recv(fd_, into.data() + before, static_cast<std::size_t>(most), 0);
  } while (n < 0 && errno == EINTR);
  // Kept before the resize, which may change errno.
  const int error = errno;
  into.resize(before + std::max<ssize_t>(n, 0));
  if (n > 0) {
    return n;
  }
  return n < 0 && (error == EAGAIN || error == EWOULDBLOCK) ? 0 : -1;
}

} // namespace vkx::app
