#include "peer_transport_param.h"

#include <arpa/inet.h>
#include <cstdio>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

void PeerTransportParam::Reset() {
  name.clear();
  addressText = "255.255.255.255";
  address = 0xFFFFFFFF;
  portText = "0";
  port = 0;
}

int PeerTransportParam::SetAddress(const std::string& text) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1 || a.s_addr == 0xFFFFFFFF) {
    return -2;
  }
  address = ntohl(a.s_addr);
  addressText = text;
  return 0;
}

int PeerTransportParam::SetAddressNumeric(std::uint32_t hostOrderAddress) {
  char text[16];
  std::snprintf(text, sizeof text, "%d.%d.%d.%d", static_cast<int>(hostOrderAddress >> 24),
                static_cast<int>((hostOrderAddress >> 16) & 255),
                static_cast<int>((hostOrderAddress >> 8) & 255),
                static_cast<int>(hostOrderAddress & 255));
  address = hostOrderAddress;
  addressText = text;
  return 0;
}

int PeerTransportParam::SetPort(std::uint16_t value) {
  port = value;
  portText = std::to_string(value);
  return 0;
}

std::uint32_t GetLocalAddressFor(std::uint32_t destination, std::uint16_t destinationPort,
                                 std::uint16_t /*localPort*/) {
  // The route the kernel would take: a connected UDP socket sends nothing but is given the
  // source address of the interface that faces the destination.
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = destination;
    sa.sin_port = htons(destinationPort);
    std::uint32_t result = 0;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
      sockaddr_in local{};
      socklen_t len = sizeof local;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        result = local.sin_addr.s_addr;
      }
    }
    close(fd);
    if (result != 0) {
      return result;
    }
  }
  // No route: the address of the first interface that is up and not loopback. The host's
  // own name is not looked up, which could make the calling thread (the SIP thread) wait
  // for a name server.
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    return 0;
  }
  std::uint32_t found = 0;
  for (const ifaddrs* entry = list; entry && found == 0; entry = entry->ifa_next) {
    if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET && (entry->ifa_flags & IFF_UP) &&
        !(entry->ifa_flags & IFF_LOOPBACK)) {
      found = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr;
    }
  }
  freeifaddrs(list);
  return found;
}
