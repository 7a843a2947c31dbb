#include "wakeup_socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace VkxMedia {

void WakeupSocket::Reset(int& handle) {
  Close(handle);
  handle = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (handle < 0) {
    return;
  }
  ::fcntl(handle, F_SETFL, ::fcntl(handle, F_GETFL, 0) | O_NONBLOCK);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (::bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::connect(handle, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    Close(handle);
  }
}

void WakeupSocket::Signal(int& handle) {
  const unsigned char zeros[4] = {};
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (handle >= 0 && ::send(handle, zeros, sizeof zeros, MSG_NOSIGNAL) >= 0) {
      continue;
    }
    if (handle >= 0 && (errno == EWOULDBLOCK || errno == EAGAIN)) {
      return; // a wake-up is already pending
    }
    Reset(handle);
  }
}

void WakeupSocket::Close(int& handle) {
  if (handle >= 0) {
    ::close(handle);
  }
  handle = -1;
}

bool WakeupSocket::Drain(int handle) {
  unsigned char buffer[4];
  return handle >= 0 && ::recv(handle, buffer, sizeof buffer, MSG_DONTWAIT) >= 0;
}

} // namespace VkxMedia
