#include "sip_request_source.h"

#include "sip_user.h"

#include <arpa/inet.h>

namespace {

// The IPv4 address text of a host[:port] text that names its host by address; empty for a
// name. Names are never looked up here: this runs on the SIP thread for strangers' requests.
std::string NumericAddressOf(std::string host) {
  if (host.rfind("sip:", 0) == 0) {
    host.erase(0, 4);
  }
  if (const auto at = host.find('@'); at != std::string::npos) {
    host.erase(0, at + 1);
  }
  if (const auto end = host.find_first_of(":;>"); end != std::string::npos) {
    host.erase(end);
  }
  in_addr numeric{};
  return !host.empty() && inet_pton(AF_INET, host.c_str(), &numeric) == 1 ? host : std::string();
}

} // namespace

bool FromAccountServer(const SipUser& user, const resip::Tuple& source) {
  if (source.address.empty()) {
    return false;
  }
  // Where the registration's answers come from: the address the stack's own lookup of the
  // registrar or proxy found, refreshed with every registration.
  if (!user.registrationFlow.address.empty() && user.registrationFlow.address == source.address) {
    return true;
  }
  // The next hop as the core's lookup (made when the account was added, off this thread)
  // found it.
  if (const int resolved = user.GetResolvedAddress(); resolved != 0) {
    in_addr address{};
    address.s_addr = static_cast<in_addr_t>(resolved);
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &address, text, sizeof text) && source.address == text) {
      return true;
    }
  }
  for (const std::string& server : {user.GetProxy(), user.GetDomain()}) {
    const std::string numeric = NumericAddressOf(server);
    if (!numeric.empty() && numeric == source.address) {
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
