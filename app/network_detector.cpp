/*
 * Listens on a netlink socket for IPv4 and IPv6 route and address changes and reports them by a
 * queued call to the context object's thread. The constructor opens the socket and a wake pipe,
 * then starts the thread. Run blocks in poll on both until the destructor writes to the pipe; the
 * descriptors are closed only after the join, while nothing polls them any more.
 */
#include "network_detector.h"

#include <QMetaObject>
#include <QPointer>
#include <fcntl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vkx::app {

TNetworkDetector::TNetworkDetector(QObject* context, std::function<void()> onChange)
    : context_(context), on_change_(std::move(onChange)) {
  socket_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (socket_ < 0) {
    return;
  }
  sockaddr_nl address{};
  address.nl_family = AF_NETLINK;
  address.nl_groups =
      RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0) {
    ::close(socket_);
    // With -1 here Running() reports false, and as no thread was started the destructor skips the
    // join.
    socket_ = -1;
    return;
  }
  thread_ = std::thread([this] { Run(); });
}

TNetworkDetector::~TNetworkDetector() {
  if (thread_.joinable()) {
    const char stop = 1;
    (void)!::write(wake_[1], &stop, 1);
    thread_.join();
  }
  for (int fd : {socket_, wake_[0], wake_[1]}) {
    if (fd >= 0) {
      ::close(fd);
    }
  }
}

void TNetworkDetector::Run() {
  // Named for diagnostics (top -H, wake-up counts per thread).
  pthread_setname_np(pthread_self(), "vkx-network");
  char buffer[8192];
  for (;;) {
    pollfd fds[2] = {{socket_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      continue;
    }
    // Checked before the socket, so a stop request wins over notifications still waiting.
    if (fds[1].revents) {
      return;
    }
    if (!(fds[0].revents & POLLIN)) {
      continue;
    }
    bool changed = false;
    // Drain everything that is queued so a burst of route updates makes one change.
    for (;;) {
      // MSG_DONTWAIT ends the loop once the queue is empty; a blocking read would keep the thread
      // from seeing the wake pipe.
      const ssize_t received = ::recv(socket_, buffer, sizeof buffer, MSG_DONTWAIT);
      if (received <= 0) {
        break;
      }
      int n = static_cast<int>(received);
      // One read can hold several messages; NLMSG_NEXT takes each one's aligned length off n until
      // NLMSG_OK fails.
      for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, n); h = NLMSG_NEXT(h, n)) {
        switch (h->nlmsg_type) {
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
        case RTM_NEWADDR:
        case RTM_DELADDR:
          changed = true;
          break;
        default:
          break;
        }
      }
    }
    if (changed) {
      // The queued call may run after this detector is gone, so it carries its own copy of the
      // callback and a pointer that turns null with the context.
      QPointer<QObject> context(context_);
      auto onChange = on_change_;
      QMetaObject::invokeMethod(
          context_,
          [context, onChange] {
            if (context && onChange) {
              onChange();
            }
          },
          Qt::QueuedConnection);
    }
  }
}

} // namespace vkx::app
