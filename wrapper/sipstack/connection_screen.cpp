#include "connection_screen.h"

#include "datagram_screen.h"
#include "log.h"
#include "registration_answer.h"

#include <sofia-sip/msg.h>
#include <sofia-sip/msg_addr.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/su.h>
#include <sofia-sip/su_alloc.h>
#include <sofia-sip/tport.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <cstring>
#include <vector>

// The transport's own functions that the screen calls or stands in for; they are exported by
// the library but declared in a header that Debian does not ship.
extern "C" {
struct tport_primary;
struct tls_s;
void tport_close(tport_t* self);
int tport_has_queued(tport_t const* self);
}

namespace resip {

namespace {

constexpr const char* kLog = "sofia";
constexpr std::chrono::seconds kReportEvery{5};

// The library's definition of a function this file stands in for.
template <typename Function> Function LibraryDefinition(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

ConnectionScreen* ActiveConnections() {
  DatagramScreen* screen = *vkx_active_datagram_screen();
  return screen ? &screen->connections() : nullptr;
}

// The head of the transport's connection object as this build of the library lays it out: its
// memory home, then a word of flags. A connection the transport half closed carries its
// "stop reading" or "stop writing" marks without the "closed" mark, and the transport's close
// takes any of those marks for "already closed" and does nothing. Those marks are taken off
// before the close, so that it runs in full; where the flags are not as this expects (another
// build of the library), nothing is touched.
struct ConnectionHead {
  su_home_t home[1];
  unsigned flags;
};
constexpr unsigned kClosedMark = 1u << 4;
constexpr unsigned kHalfClosedMarks = (3u << 5) | (3u << 7);

bool OpenForClosing(tport_t* connection) {
  if (!tport_is_closed(connection)) {
    return true;
  }
  unsigned flags = 0;
  unsigned char* at =
      reinterpret_cast<unsigned char*>(connection) + offsetof(ConnectionHead, flags);
  std::memcpy(&flags, at, sizeof flags);
  if ((flags & kClosedMark) != 0 || (flags & kHalfClosedMarks) == 0) {
    return false;
  }
  const unsigned open = flags & ~kHalfClosedMarks;
  std::memcpy(at, &open, sizeof open);
  if (tport_is_closed(connection)) {
    std::memcpy(at, &flags, sizeof flags);
    return false;
  }
  return true;
}

} // namespace

std::size_t ConnectionScreen::from(std::uint32_t address) const {
  const auto found = perAddress_.find(address);
  return found == perAddress_.end() ? 0 : found->second;
}

bool ConnectionScreen::admit(int fd, Clock::time_point now) {
  forget(fd); // a number the screen missed the close of
  sockaddr_in peer{};
  socklen_t length = sizeof peer;
  std::uint32_t address = 0;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
      peer.sin_family == AF_INET) {
    address = peer.sin_addr.s_addr;
  }
  const bool server = isServer_ && isServer_(address);
  const std::size_t own = from(address);
  if (server ? own >= kMaxPerServer : own >= kMaxPerStranger || strangers_ >= kMaxStrangers) {
    ++refusedUnreported_;
    if (now - lastReport_ >= kReportEvery) {
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
      VKX_WARN(kLog, "SipStack: refused "
                         << refusedUnreported_
                         << " connection(s) beyond their senders' bound, the last from " << text);
      refusedUnreported_ = 0;
      lastReport_ = now;
    }
    return false;
  }
  byFd_[fd] = Entry{address, server, nullptr, now, std::nullopt};
  ++perAddress_[address];
  strangers_ += server ? 0 : 1;
  return true;
}

void ConnectionScreen::attach(int fd, tport_s* connection) {
  const auto found = byFd_.find(fd);
  if (found != byFd_.end()) {
    found->second.connection = connection;
    byConnection_[connection] = fd;
  }
}

void ConnectionScreen::forget(int fd) {
  const auto found = byFd_.find(fd);
  if (found == byFd_.end()) {
    return;
  }
  const Entry& entry = found->second;
  if (entry.connection) {
    byConnection_.erase(entry.connection);
  }
  if (const auto count = perAddress_.find(entry.address);
      count != perAddress_.end() && --count->second == 0) {
    perAddress_.erase(count);
  }
  strangers_ -= entry.server ? 0 : 1;
  byFd_.erase(found);
}

void ConnectionScreen::noteMessage(tport_s* connection, Clock::time_point now) {
  if (const auto found = byConnection_.find(connection); found != byConnection_.end()) {
    byFd_[found->second].lastMessage = now;
  }
}

void ConnectionScreen::clear() {
  byFd_.clear();
  byConnection_.clear();
  perAddress_.clear();
  strangers_ = 0;
}

void ConnectionScreen::sweep(Clock::time_point now) {
  if (byFd_.empty() || now - lastSweep_ < kSweepEvery) {
    return;
  }
  lastSweep_ = now;
  // Which peers have gone (their end shut, reset or hung up), in one look at all sockets.
  std::vector<pollfd> sockets;
  sockets.reserve(byFd_.size());
  for (const auto& [fd, entry] : byFd_) {
    if (entry.connection) {
      sockets.push_back({fd, POLLRDHUP, 0});
    }
  }
  if (poll(sockets.data(), sockets.size(), 0) < 0) {
    return;
  }
  std::vector<std::pair<int, tport_t*>> closing;
  for (const pollfd& socket : sockets) {
    Entry& entry = byFd_[socket.fd];
    tport_t* connection = entry.connection;
    // Only the transport's own reference left: no transaction waits on the connection.
    const bool unused = su_home_refcount(reinterpret_cast<su_home_t*>(connection)) <= 1 &&
                        !tport_has_queued(connection);
    // The transport closes a connection's socket when it closes the connection: one still
    // open and marked closed was only half closed, and nothing more will be read from it.
    const bool halfClosed = tport_is_closed(connection) != 0;
    // A peer that has gone is left to the transport for one sweep, which may still read what
    // it sent and close on its own; a connection it stopped reading stays behind.
    const bool gone = (socket.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
    if (!gone) {
      entry.goneSince.reset();
    } else if (!entry.goneSince) {
      entry.goneSince = now;
    }
    const bool goneAWhile = entry.goneSince && now - *entry.goneSince >= kSweepEvery;
    const bool idle = now - entry.lastMessage >= kIdle;
    if ((unused && (halfClosed || goneAWhile || idle)) || (halfClosed && idle)) {
      closing.emplace_back(socket.fd, connection);
    }
  }
  for (const auto& [fd, connection] : closing) {
    if (!OpenForClosing(connection)) {
      VKX_WARN(kLog, "SipStack: cannot close a connection the transport left half closed");
      byFd_[fd].connection = nullptr; // not tried again
      byConnection_.erase(connection);
      continue;
    }
    tport_close(connection);
    forget(fd); // closed, whether or not its socket's close passed through here
  }
}

} // namespace resip

using resip::ConnectionScreen;

// The transport's allocation of a connection object for a socket it accepted or connected.
// An accepted socket beyond the screen's bounds is closed at once, as the transport closes one
// it cannot take.
extern "C" __attribute__((visibility("default"))) tport_t*
tport_alloc_secondary(tport_primary* primary, int socket, int accepted, char const** reason) {
  using Function = tport_t* (*)(tport_primary*, int, int, char const**);
  static const Function library = resip::LibraryDefinition<Function>("tport_alloc_secondary");
  ConnectionScreen* screen = accepted ? resip::ActiveConnections() : nullptr;
  if (!library || (screen && !screen->admit(socket, ConnectionScreen::Clock::now()))) {
    su_close(socket);
    if (reason) {
      *reason = library ? "too many connections" : "no transport";
    }
    return nullptr;
  }
  tport_t* connection = library(primary, socket, accepted, reason);
  if (screen) {
    if (connection) {
      screen->attach(socket, connection);
    } else {
      screen->forget(socket);
    }
  }
  return connection;
}

// The library's close of a socket: the screen forgets an accepted one.
extern "C" __attribute__((visibility("default"))) int su_close(su_socket_t socket) {
  using Function = int (*)(su_socket_t);
  static const Function library = resip::LibraryDefinition<Function>("su_close");
  if (ConnectionScreen* screen = resip::ActiveConnections()) {
    screen->forget(socket);
  }
  return library ? library(socket) : -1;
}

// The transport's hand-over of a whole message it read to the stack. From a connection, an
// INVITE beyond its sender's budget is dropped here as the datagram screen drops one that came
// over UDP, and every message counts as the connection's sign of life. From any transport, a
// transfer's NOTIFY that the stack would refuse as out of order is answered here (see
// ReferNotifyScreen), and the times of a registration's answer are bounded (see
// RegistrationAnswer).
extern "C" __attribute__((visibility("default"))) void tport_deliver(tport_t* self, msg_t* msg,
                                                                     msg_t* next,
                                                                     tport_compressor_t* compressor,
                                                                     su_time_t now) {
  using Function = void (*)(tport_t*, msg_t*, msg_t*, tport_compressor_t*, su_time_t);
  static const Function library = resip::LibraryDefinition<Function>("tport_deliver");
  resip::DatagramScreen* screen = *vkx_active_datagram_screen();
  // A transfer's late NOTIFY, over any transport, is answered here rather than refused.
  if (screen && self && msg &&
      screen->referNotifies().take(self, msg, resip::ReferNotifyScreen::Clock::now())) {
    msg_destroy(msg);
    return;
  }
  // A registration's times are bounded before the stack schedules its refresh from them.
  if (msg) {
    resip::RegistrationAnswer::Bound(msg);
  }
  if (screen && self && msg && tport_is_stream(self)) {
    const auto clock = ConnectionScreen::Clock::now();
    screen->connections().noteMessage(self, clock);
    if (!screen->admitStreamMessage(msg, clock)) {
      msg_destroy(msg);
      return;
    }
  }
  if (library) {
    library(self, msg, next, compressor, now);
  } else {
    msg_destroy(msg);
  }
}

// The library's release of a connection's TLS state. The library's own release shuts the
// connection's SSL object down but never frees it, nor the buffers and handshake state behind
// it (some 24 kB per handshake, more for a broken one): every TLS connection would keep them
// for the life of the process. Here the SSL object is freed, which frees the socket's BIO
// with it (the SSL object owns it) and drops the SSL object's own reference to the shared
// context; the library then releases the rest, with the fields it would free twice cleared.
// The fields read here are checked against the SSL object itself first; where they do not agree
// (another build of the library), the library's release runs as it is.
namespace {
struct TlsHead {
  su_home_t home[1];
  SSL_CTX* context;
  SSL* connection;
  BIO* socket;
};
} // namespace

extern "C" __attribute__((visibility("default"))) void tls_free(tls_s* tls) {
  using Function = void (*)(tls_s*);
  static const Function library = resip::LibraryDefinition<Function>("tls_free");
  auto* head = reinterpret_cast<TlsHead*>(tls);
  // A connection's state has its socket's BIO; the transport's shared state has none.
  if (head && head->socket) {
    if (head->connection && SSL_get_SSL_CTX(head->connection) == head->context &&
        SSL_get_rbio(head->connection) == head->socket) {
      // A close notice ends an established session; before the handshake there is none.
      if (SSL_is_init_finished(head->connection)) {
        SSL_shutdown(head->connection);
      }
      SSL_free(head->connection);
      ERR_clear_error();
      head->connection = nullptr;
      head->socket = nullptr;
      head->context = nullptr;
    } else if (!head->connection) {
      // No SSL object was made: the BIO is the connection's alone, and the context was never
      // referenced by it (the library would release the shared one).
      BIO_free(head->socket);
      head->socket = nullptr;
      head->context = nullptr;
    }
  }
  if (library) {
    library(tls);
  }
}
