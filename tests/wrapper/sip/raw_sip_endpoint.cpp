#include "raw_sip_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <vector>

namespace sipharness {

namespace {

sockaddr_in CoreAddress() {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(kRawCorePort);
  return to;
}

} // namespace

std::string Header(const std::string& message, const std::string& name) {
  std::istringstream in(message.substr(0, message.find("\r\n\r\n")));
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    const std::size_t colon = line.find(':');
    if (colon != std::string::npos && colon == name.size() &&
        strncasecmp(line.c_str(), name.c_str(), name.size()) == 0) {
      return line.substr(line.find_first_not_of(' ', colon + 1));
    }
  }
  return {};
}

int StatusOf(const std::string& message) {
  return message.rfind("SIP/2.0 ", 0) == 0 ? std::atoi(message.c_str() + 8) : 0;
}

RawEndpoint::RawEndpoint(const std::string& ip, int type, int port) : ip_(ip) {
  fd_ = socket(AF_INET, type, 0);
  const int on = 1;
  setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t len = sizeof a;
  ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0;
  port_ = ntohs(a.sin_port);
  if (ok_ && type == SOCK_STREAM) {
    sockaddr_in to = CoreAddress();
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
}

void RawEndpoint::Close() {
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

void RawEndpoint::Send(const std::string& text) {
  sockaddr_in to = CoreAddress();
  sendto(fd_, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

std::optional<std::string> RawEndpoint::Receive(int timeoutMs) {
  const auto end = RawClock::now() + std::chrono::milliseconds(timeoutMs);
  while (RawClock::now() < end) {
    if (auto message = TakeBuffered()) {
      return message;
    }
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) {
      continue;
    }
    char buf[65536];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      continue;
    }
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
  return TakeBuffered();
}

std::optional<std::string> RawEndpoint::ReceiveNow() {
  if (auto message = TakeBuffered()) {
    return message;
  }
  char buf[65536];
  const ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
  if (n > 0) {
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
  return TakeBuffered();
}

std::optional<std::string>
RawEndpoint::ReceiveUntil(const std::function<bool(const std::string&)>& want, int timeoutMs) {
  const auto end = RawClock::now() + std::chrono::milliseconds(timeoutMs);
  while (RawClock::now() < end) {
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(end - RawClock::now()).count());
    std::optional<std::string> message = Receive(std::max(left, 1));
    if (!message) {
      return std::nullopt;
    }
    if (want(*message)) {
      return message;
    }
    if (StatusOf(*message) == 0) {
      Send(Answer(*message, 200, "OK"));
    }
  }
  return std::nullopt;
}

std::string RawEndpoint::Answer(const std::string& request, int status, const char* phrase) {
  std::ostringstream out;
  out << "SIP/2.0 " << status << " " << phrase << "\r\nVia: " << Header(request, "Via")
      << "\r\nFrom: " << Header(request, "From") << "\r\nTo: " << Header(request, "To")
      << "\r\nCall-ID: " << Header(request, "Call-ID") << "\r\nCSeq: " << Header(request, "CSeq")
      << "\r\nContent-Length: 0\r\n\r\n";
  return out.str();
}

std::optional<std::string> RawEndpoint::TakeBuffered() {
  const std::size_t end = buffer_.find("\r\n\r\n");
  if (end == std::string::npos) {
    return std::nullopt;
  }
  const std::size_t length =
      end + 4 + static_cast<std::size_t>(std::atoi(Header(buffer_, "Content-Length").c_str()));
  if (buffer_.size() < length) {
    return std::nullopt;
  }
  std::string message = buffer_.substr(0, length);
  buffer_.erase(0, length);
  return message;
}

std::string RawRequest(const std::string& method, const std::string& user, const RawEndpoint& from,
                       const std::string& callId, int cseq, const std::string& extra,
                       const std::string& contentType, const std::string& body,
                       const std::string& transport) {
  std::ostringstream out;
  const std::string host = from.ip() + ":" + std::to_string(from.port());
  out << method << " sip:" << user << "@127.0.0.1:" << kRawCorePort << " SIP/2.0\r\n"
      << "Via: SIP/2.0/" << transport << " " << host << ";branch=z9hG4bK" << callId << cseq
      << ";rport\r\n"
      << "From: <sip:stranger@" << host << ">;tag=" << callId << "\r\n"
      << "To: <sip:" << user << "@127.0.0.1:" << kRawCorePort << ">\r\n"
      << "Call-ID: " << callId << "\r\n"
      << "CSeq: " << cseq << " " << method << "\r\n"
      << "Contact: <sip:stranger@" << host << ";transport=" << transport << ">\r\n"
      << "Max-Forwards: 70\r\n"
      << extra;
  if (!contentType.empty()) {
    out << "Content-Type: " << contentType << "\r\n";
  }
  out << "Content-Length: " << body.size() << "\r\n\r\n" << body;
  return out.str();
}

std::string BurstInvite(const RawEndpoint& from, int serial, InviteForm form) {
  const std::string callId = "burst" + std::to_string(serial);
  std::string text = RawRequest("INVITE", "scan" + std::to_string(serial), from, callId, 1);
  switch (form) {
  case InviteForm::Plain:
    break;
  case InviteForm::SameBranch: {
    const std::string branch = "branch=z9hG4bK" + callId + "1";
    text.replace(text.find(branch), branch.size(), "branch=z9hG4bKone");
    break;
  }
  case InviteForm::LeadingCrlf:
    text.insert(0, "\r\n");
    break;
  case InviteForm::TabAfterMethod:
    text[text.find(' ')] = '\t';
    break;
  }
  return text;
}

void SendInviteBurst(int addresses, int count, InviteForm form) {
  std::vector<std::unique_ptr<RawEndpoint>> senders;
  for (int i = 0; i < addresses; ++i) {
    senders.push_back(std::make_unique<RawEndpoint>("127.0.1." + std::to_string(1 + i)));
  }
  for (int i = 0; i < count; ++i) {
    RawEndpoint& from = *senders[static_cast<std::size_t>(i % addresses)];
    from.Send(BurstInvite(from, i, form));
  }
}

OptionsProbe::OptionsProbe(int patienceMs, std::string ip, int retransmitMs)
    : patienceMs_(patienceMs), ip_(std::move(ip)), retransmitMs_(retransmitMs) {
  thread_ = std::thread([this] { Run(); });
}

void OptionsProbe::Stop() {
  stop_ = true;
  if (thread_.joinable()) {
    thread_.join();
  }
}

void OptionsProbe::Run() {
  RawEndpoint socket(ip_);
  for (int n = 1; !stop_; ++n) {
    const auto start = RawClock::now();
    const auto deadline = start + std::chrono::milliseconds(patienceMs_);
    const std::string callId = "probe" + std::to_string(n);
    const std::string request = RawRequest("OPTIONS", "alice", socket, callId, n);
    socket.Send(request);
    ++sent_;
    int interval = retransmitMs_;
    auto resend = start + std::chrono::milliseconds(interval > 0 ? interval : patienceMs_);
    std::optional<std::string> answer;
    for (auto now = start; !answer && now < deadline; now = RawClock::now()) {
      const auto until = std::min(resend, deadline);
      answer = socket.ReceiveUntil(
          [&](const std::string& m) {
            return StatusOf(m) >= 200 && Header(m, "Call-ID") == callId;
          },
          std::max(
              1, static_cast<int>(
                     std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count())));
      if (!answer && interval > 0 && RawClock::now() >= resend) {
        socket.Send(request);
        interval *= 2;
        resend += std::chrono::milliseconds(interval);
      }
    }
    if (!answer) {
      ++lost_;
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(250));
  }
}

} // namespace sipharness
