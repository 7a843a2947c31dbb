// The test's word to a SIPp far end during a call of ours: a request of the test's own (OPTIONS)
// within the call, for a scenario that waits for it (<recv request="OPTIONS"/>) where a fixed
// pause would race a test held up on a loaded machine. During ringing our core sends the far end
// nothing the test controls, so the test speaks for itself. Nothing answers the word; a scenario
// that answers the INVITE after it keeps the INVITE's headers for that answer.
#pragma once

#include "core_library.h"
#include "sip_call_manager.h"

#include <arpa/inet.h>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace calltest {

// The Call-ID of our call `callId`; empty when there is no such call.
inline std::string CallIdTextOf(int callId) {
  SipCallManager* sip = CoreLibrary::Instance().sipManager();
  std::lock_guard lock(sip->callsMutex());
  const SipCall* call = sip->FindCall(callId);
  return call ? call->callIdText : std::string();
}

// Sends the word to the far end on 127.0.0.1:`port` within our call `callId`.
inline bool SendWordToSipp(int port, int callId) {
  const std::string callIdText = CallIdTextOf(callId);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (callIdText.empty() || fd < 0) {
    if (fd >= 0) {
      close(fd);
    }
    return false;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string target = "sip:peer@127.0.0.1:" + std::to_string(port);
  const std::string word = "OPTIONS " + target +
                           " SIP/2.0\r\n"
                           "Via: SIP/2.0/UDP 127.0.0.1:9;branch=z9hG4bK-test-word\r\n"
                           "From: <sip:test@127.0.0.1>;tag=test-word\r\n"
                           "To: <" +
                           target +
                           ">\r\n"
                           "Call-ID: " +
                           callIdText +
                           "\r\n"
                           "CSeq: 1 OPTIONS\r\n"
                           "Max-Forwards: 70\r\n"
                           "Content-Length: 0\r\n\r\n";
  const bool sent = sendto(fd, word.data(), word.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                           sizeof to) == static_cast<ssize_t>(word.size());
  close(fd);
  return sent;
}

} // namespace calltest
