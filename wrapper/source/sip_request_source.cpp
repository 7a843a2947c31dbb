#include "sip_request_source.h"

#include "sip_user.h"

#include <arpa/inet.h>
#include <netdb.h>

namespace {

// The IPv4 address text of a host[:port] text; empty when it has none.
std::string AddressOf(std::string host) {
  if (host.rfind("sip:", 0) == 0) {
    host.erase(0, 4);
  }
  if (const auto at = host.find('@'); at != std::string::npos) {
    host.erase(0, at + 1);
  }
  if (const auto end = host.find_first_of(":;>"); end != std::string::npos) {
    host.erase(end);
  }
  if (host.empty()) {
    return {};
  }
  in_addr numeric{};
  if (inet_pton(AF_INET, host.c_str(), &numeric) == 1) {
    return host;
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || !list) {
    return {};
  }
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(list->ai_addr)->sin_addr, text,
            sizeof text);
  freeaddrinfo(list);
  return text;
}

} // namespace

bool FromAccountServer(const SipUser& user, const resip::Tuple& source) {
  if (source.address.empty()) {
    return false;
  }
  if (!user.registrationFlow.address.empty() && user.registrationFlow.address == source.address) {
    return true;
  }
  for (const std::string& server : {user.GetProxy(), user.GetDomain()}) {
    if (!server.empty() && AddressOf(server) == source.address) {
      return true;
    }
  }
  return false;
}

bool CallThroughAccountServer(const SipUser& user, const resip::Tuple& source) {
  const bool hasServer = !user.GetProxy().empty() || !user.GetDomain().empty() ||
                         !user.registrationFlow.address.empty();
  return !hasServer || FromAccountServer(user, source);
}
