#include "rtp_udpv4_transmitter.h"

#include "log.h"
#include "rtp_errors.h"
#include "rtp_port_manager.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vkx {
namespace {

constexpr const char* kLog = "RTP";

// What the wait reports: which of the three descriptors is ready.
enum : std::uint32_t { kRtpReady = 0, kRtcpReady = 1, kAbortReady = 2 };

sockaddr_in ToSockaddr(std::uint32_t ip, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(ip);
  sa.sin_port = htons(port);
  return sa;
}

int OpenSocket(std::uint32_t ip, std::uint16_t port, int sendBuf, int recvBuf) {
  // A port the port manager handed out is still bound by it (on every address): that socket
  // is ours, with whatever the peer sent to it already.
  int fd = VkxAudio::RtpPortManager::Instance()->TakeReservedSocket(port);
  if (fd >= 0) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) {
      close(fd);
      return -1;
    }
  } else {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      return -1;
    }
    const sockaddr_in sa = ToSockaddr(ip, port);
    if (bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
      close(fd);
      return -1;
    }
  }
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuf, sizeof sendBuf);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recvBuf, sizeof recvBuf);
  return fd;
}

// How long ago the kernel took in a datagram, from its arrival stamp (0 without one, and for
// a stamp that the wall clock's steps make look implausible).
vkxrtp::RTPTime ArrivalAge(const msghdr& message, const timespec& wallNow) {
  for (const cmsghdr* c = CMSG_FIRSTHDR(&message); c;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&message), const_cast<cmsghdr*>(c))) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
      timespec arrived{};
      std::memcpy(&arrived, CMSG_DATA(c), sizeof arrived);
      const double age =
          double(wallNow.tv_sec - arrived.tv_sec) + double(wallNow.tv_nsec - arrived.tv_nsec) / 1e9;
      return vkxrtp::RTPTime(age > 0 && age < 10 ? age : 0.0);
    }
  }
  return vkxrtp::RTPTime(0.0);
}

} // namespace

RTPUDPv4Transmitter::~RTPUDPv4Transmitter() {
  Destroy();
}

int RTPUDPv4Transmitter::Create(const RTPUDPv4TransmissionParams& params) {
  std::lock_guard lock(mutex_);
  if (created_) {
    return vkxrtp::kRtpErrAlreadyCreated;
  }
  if (params.portBase % 2 != 0 || params.portBase == 0 || params.portBase == 65534) {
    return vkxrtp::kRtpErrBadArgument;
  }
  params_ = params;
  // No address reuse: a port held by another session makes this bind fail instead of
  // splitting that session's traffic between two sockets.
  rtpFd_ =
      OpenSocket(params.bindIp, params.portBase, params.rtpSendBuffer, params.rtpReceiveBuffer);
  if (rtpFd_ < 0) {
    return vkxrtp::kRtpErrSocket;
  }
  // Each RTP datagram carries the time the kernel took it in: a reader that takes the
  // datagrams on its own clock (the audio clock's tick) still stamps each with its arrival,
  // which the interarrival jitter and the source's last-heard time are made of.
  const int stamp = 1;
  setsockopt(rtpFd_, SOL_SOCKET, SO_TIMESTAMPNS, &stamp, sizeof stamp);
  rtcpFd_ = OpenSocket(params.bindIp, static_cast<std::uint16_t>(params.portBase + 1),
                       params.rtcpSendBuffer, params.rtcpReceiveBuffer);
  if (rtcpFd_ < 0) {
    close(rtpFd_);
    rtpFd_ = -1;
    return vkxrtp::kRtpErrSocket;
  }
  abortFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  rtpWatched_ = true;
  // The wait's set is made once here: a wait costs no registration of the three descriptors
  // on every pass (the poll thread waits once per packet received).
  epollFd_ = epoll_create1(EPOLL_CLOEXEC);
  const int fds[] = {rtpFd_, rtcpFd_, abortFd_};
  for (std::uint32_t i = 0; i < 3; ++i) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = i;
    if (epollFd_ < 0 || fds[i] < 0 || epoll_ctl(epollFd_, EPOLL_CTL_ADD, fds[i], &ev) != 0) {
      for (int fd : {rtpFd_, rtcpFd_, abortFd_, epollFd_}) {
        if (fd >= 0) {
          close(fd);
        }
      }
      rtpFd_ = rtcpFd_ = abortFd_ = epollFd_ = -1;
      return vkxrtp::kRtpErrSocket;
    }
  }
  if (!receiveBuffer_) {
    // Left uninitialised: only the bytes of datagrams that arrive are ever touched.
    receiveBuffer_.reset(new std::uint8_t[kReceiveBatch * kDatagramMax]);
  }
  localIps_.clear();
  if (params.bindIp != 0) {
    localIps_.push_back(params.bindIp);
  } else {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) == 0) {
      for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET) {
          localIps_.push_back(
              ntohl(reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr));
        }
      }
      freeifaddrs(list);
    }
    localIps_.push_back(INADDR_LOOPBACK);
  }
  created_ = true;
  return vkxrtp::kRtpOk;
}

void RTPUDPv4Transmitter::Destroy() {
  std::lock_guard lock(mutex_);
  if (!created_) {
    return;
  }
  close(rtpFd_);
  close(rtcpFd_);
  if (abortFd_ >= 0) {
    close(abortFd_);
  }
  if (epollFd_ >= 0) {
    close(epollFd_);
  }
  rtpFd_ = rtcpFd_ = abortFd_ = epollFd_ = -1;
  destinations_.clear();
  acceptList_.clear();
  ignoreList_.clear();
  outboundSrtp_.reset();
  inboundSrtp_.reset();
  srtpRequired_ = false;
  created_ = false;
}

int RTPUDPv4Transmitter::CreateSrtpSessions(std::uint32_t ownSsrc, const std::uint8_t* receiveKey,
                                            const std::uint8_t* sendKey, int tagLength) {
  std::lock_guard lock(mutex_);
  outboundSrtp_ = SrtpSession::Create(SrtpSession::Direction::Outbound, sendKey, tagLength);
  inboundSrtp_ = SrtpSession::Create(SrtpSession::Direction::Inbound, receiveKey, tagLength);
  srtpRequired_ = true;
  if (!outboundSrtp_ || !inboundSrtp_) {
    VKX_DEBUG(kLog, "CreateSrtpSessions: cannot create SRTP sessions for SSRC " << ownSsrc);
    return -1;
  }
  return 0;
}

int RTPUDPv4Transmitter::SetRtpTos(int value) {
  std::lock_guard lock(mutex_);
  if (value < 0 || !created_) {
    return -1;
  }
  return setsockopt(rtpFd_, IPPROTO_IP, IP_TOS, &value, sizeof value) == 0 ? 0 : -1;
}

int RTPUDPv4Transmitter::SetRtcpTos(int value) {
  std::lock_guard lock(mutex_);
  if (!created_) {
    return -1;
  }
  return setsockopt(rtcpFd_, IPPROTO_IP, IP_TOS, &value, sizeof value) == 0 ? 0 : -1;
}

int RTPUDPv4Transmitter::SendTo(int fd, const std::uint8_t* data, std::size_t length, bool rtcp) {
  int result = vkxrtp::kRtpOk;
  if (destinations_.empty()) {
    return vkxrtp::kRtpErrNoDestination;
  }
  for (const auto& d : destinations_) {
    const sockaddr_in sa = ToSockaddr(d.ip, static_cast<std::uint16_t>(d.port + (rtcp ? 1 : 0)));
    if (sendto(fd, data, length, 0, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) < 0) {
      result = vkxrtp::kRtpErrSend;
    }
  }
  return result;
}

int RTPUDPv4Transmitter::SendProtected(const void* data, std::size_t length, bool rtcp) {
  if (!srtpRequired_) {
    return SendTo(rtcp ? rtcpFd_ : rtpFd_, static_cast<const std::uint8_t*>(data), length, rtcp);
  }
  // Protected once, so every destination receives the same bytes; a packet that cannot be
  // protected is not sent at all.
  std::uint8_t buffer[65536];
  if (length > sizeof buffer - SrtpSession::kMaxTrailer) {
    return vkxrtp::kRtpErrPacketTooBig;
  }
  std::copy_n(static_cast<const std::uint8_t*>(data), length, buffer);
  int protectedLength = static_cast<int>(length);
  const bool ok = outboundSrtp_ && (rtcp ? outboundSrtp_->ProtectRtcp(buffer, &protectedLength)
                                         : outboundSrtp_->Protect(buffer, &protectedLength));
  if (!ok) {
    ++droppedUnprotectable_;
    return vkxrtp::kRtpErrProtect;
  }
  return SendTo(rtcp ? rtcpFd_ : rtpFd_, buffer, static_cast<std::size_t>(protectedLength), rtcp);
}

int RTPUDPv4Transmitter::SendRTPData(const void* data, std::size_t length) {
  std::lock_guard lock(mutex_);
  if (!created_) {
    return vkxrtp::kRtpErrNotCreated;
  }
  if (length > params_.maximumPacketSize) {
    return vkxrtp::kRtpErrPacketTooBig;
  }
  return SendProtected(data, length, false);
}

int RTPUDPv4Transmitter::SendRTCPData(const void* data, std::size_t length) {
  std::lock_guard lock(mutex_);
  if (!created_) {
    return vkxrtp::kRtpErrNotCreated;
  }
  return SendProtected(data, length, true);
}

int RTPUDPv4Transmitter::AddDestination(const vkxrtp::RTPIPv4Address& rtpAddress) {
  std::lock_guard lock(mutex_);
  if (!created_) {
    return vkxrtp::kRtpErrNotCreated;
  }
  if (std::find(destinations_.begin(), destinations_.end(), rtpAddress) == destinations_.end()) {
    destinations_.push_back(rtpAddress);
  }
  return vkxrtp::kRtpOk;
}

void RTPUDPv4Transmitter::ClearDestinations() {
  std::lock_guard lock(mutex_);
  destinations_.clear();
}

bool RTPUDPv4Transmitter::Admits(const vkxrtp::RTPIPv4Address& sender) const {
  switch (mode_) {
  case vkxrtp::RTPReceiveMode::AcceptAll:
    return true;
  case vkxrtp::RTPReceiveMode::AcceptSome:
    return std::find(acceptList_.begin(), acceptList_.end(), sender) != acceptList_.end();
  case vkxrtp::RTPReceiveMode::IgnoreSome:
    return std::find(ignoreList_.begin(), ignoreList_.end(), sender) == ignoreList_.end();
  }
  return false;
}

int RTPUDPv4Transmitter::ReceiveBatch(bool isRtp, int* kept) {
  *kept = 0;
  if (!created_) {
    return -1;
  }
  // One call takes every datagram that waits (up to a batch) and, when it took fewer, also
  // says that nothing more waits: a read per datagram needed one more read that found nothing.
  mmsghdr messages[kReceiveBatch];
  iovec parts[kReceiveBatch];
  sockaddr_in from[kReceiveBatch];
  union Control {
    cmsghdr header;
    char bytes[CMSG_SPACE(sizeof(timespec))];
  } control[kReceiveBatch];
  for (int i = 0; i < kReceiveBatch; ++i) {
    parts[i] = {receiveBuffer_.get() + i * kDatagramMax, kDatagramMax};
    messages[i] = {};
    messages[i].msg_hdr.msg_name = &from[i];
    messages[i].msg_hdr.msg_namelen = sizeof from[i];
    messages[i].msg_hdr.msg_iov = &parts[i];
    messages[i].msg_hdr.msg_iovlen = 1;
    messages[i].msg_hdr.msg_control = control[i].bytes;
    messages[i].msg_hdr.msg_controllen = sizeof control[i].bytes;
  }
  receiveCalls_.fetch_add(1, std::memory_order_relaxed);
  const int count =
      recvmmsg(isRtp ? rtpFd_ : rtcpFd_, messages, kReceiveBatch, MSG_DONTWAIT, nullptr);
  if (count <= 0) {
    return 0; // EAGAIN: nothing more waits (other errors end this pass too)
  }
  const vkxrtp::RTPTime now = vkxrtp::RTPTime::CurrentTime();
  timespec wallNow{};
  clock_gettime(CLOCK_REALTIME, &wallNow);
  for (int i = 0; i < count; ++i) {
    std::uint8_t* buffer = receiveBuffer_.get() + i * kDatagramMax;
    const vkxrtp::RTPIPv4Address sender(ntohl(from[i].sin_addr.s_addr), ntohs(from[i].sin_port));
    if (!Admits(sender)) {
      continue;
    }
    int length = static_cast<int>(messages[i].msg_len);
    // With SRTP on, RTP and RTCP alike must authenticate (SRTCP, RFC 3711 3.4); a datagram
    // too short to be an RTP packet is left to the RTP layer, which drops it.
    if (srtpRequired_ && (!isRtp || length >= 12)) {
      const bool ok = inboundSrtp_ && (isRtp ? inboundSrtp_->Unprotect(buffer, &length)
                                             : inboundSrtp_->UnprotectRtcp(buffer, &length));
      if (!ok) {
        ++droppedUnauthenticated_;
        continue;
      }
    }
    vkxrtp::RTPRawPacket& raw = batch_[*kept];
    raw.data = buffer;
    raw.length = static_cast<std::size_t>(length);
    raw.sender = sender;
    raw.isRtp = isRtp;
    raw.receiveTime = now - ArrivalAge(messages[i].msg_hdr, wallNow);
    ++*kept;
  }
  return count;
}

int RTPUDPv4Transmitter::Drain(bool isRtp, vkxrtp::RTPRawPacketSink& sink) {
  for (bool more = true; more;) {
    int kept = 0;
    int count = 0;
    {
      std::lock_guard lock(mutex_);
      count = ReceiveBatch(isRtp, &kept);
    }
    if (count < 0) {
      return vkxrtp::kRtpErrNotCreated; // never created, or destroyed meanwhile
    }
    if (kept > 0) {
      sink.OnRawPackets(batch_, static_cast<std::size_t>(kept));
    }
    // A full batch may leave more waiting: read again.
    more = count == kReceiveBatch;
  }
  return vkxrtp::kRtpOk;
}

int RTPUDPv4Transmitter::Poll(vkxrtp::RTPRawPacketSink& sink) {
  std::lock_guard reader(readerMutex_);
  const bool readable[2] = {rtpReadable_.exchange(true, std::memory_order_relaxed),
                            rtcpReadable_.exchange(true, std::memory_order_relaxed)};
  for (int socket = 0; socket < 2; ++socket) {
    if (readable[socket]) {
      if (const int rc = Drain(socket == 0, sink); rc != vkxrtp::kRtpOk) {
        return rc;
      }
    }
  }
  return vkxrtp::kRtpOk;
}

int RTPUDPv4Transmitter::PollRtp(vkxrtp::RTPRawPacketSink& sink) {
  std::lock_guard reader(readerMutex_);
  return Drain(true, sink);
}

int RTPUDPv4Transmitter::WaitForIncomingData(const vkxrtp::RTPTime& delay) {
  int epollFd = -1;
  {
    std::lock_guard lock(mutex_);
    if (!created_) {
      return vkxrtp::kRtpErrNotCreated;
    }
    epollFd = epollFd_;
  }
  const int timeoutMs = static_cast<int>((delay.GetTotalMicroSeconds() + 999) / 1000);
  epoll_event ready[3];
  const int rc = epoll_wait(epollFd, ready, 3, std::max(0, timeoutMs));
  bool rtp = false;
  bool rtcp = false;
  for (int i = 0; i < rc; ++i) {
    // Errors and hang-ups count as readable: the read reports them.
    switch (ready[i].data.u32) {
    case kRtpReady:
      rtp = true;
      break;
    case kRtcpReady:
      rtcp = true;
      break;
    default: {
      std::uint64_t v;
      [[maybe_unused]] const ssize_t r = read(abortFd_, &v, sizeof v);
      break;
    }
    }
  }
  rtpReadable_.store(rc < 0 || rtp, std::memory_order_relaxed);
  rtcpReadable_.store(rc < 0 || rtcp, std::memory_order_relaxed);
  return vkxrtp::kRtpOk;
}

void RTPUDPv4Transmitter::WatchRtp(bool on) {
  std::lock_guard lock(mutex_);
  if (!created_ || rtpWatched_ == on) {
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u32 = kRtpReady;
  if (epoll_ctl(epollFd_, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, rtpFd_, &ev) == 0) {
    rtpWatched_ = on;
  }
}

void RTPUDPv4Transmitter::AbortWait() {
  std::lock_guard lock(mutex_);
  if (abortFd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t r = write(abortFd_, &one, sizeof one);
  }
}

int RTPUDPv4Transmitter::SetReceiveMode(vkxrtp::RTPReceiveMode mode) {
  std::lock_guard lock(mutex_);
  mode_ = mode;
  return vkxrtp::kRtpOk;
}

int RTPUDPv4Transmitter::AddToAcceptList(const vkxrtp::RTPIPv4Address& address) {
  std::lock_guard lock(mutex_);
  acceptList_.push_back(address);
  return vkxrtp::kRtpOk;
}

int RTPUDPv4Transmitter::AddToIgnoreList(const vkxrtp::RTPIPv4Address& address) {
  std::lock_guard lock(mutex_);
  ignoreList_.push_back(address);
  return vkxrtp::kRtpOk;
}

void RTPUDPv4Transmitter::ClearAcceptList() {
  std::lock_guard lock(mutex_);
  acceptList_.clear();
}

void RTPUDPv4Transmitter::ClearIgnoreList() {
  std::lock_guard lock(mutex_);
  ignoreList_.clear();
}

bool RTPUDPv4Transmitter::ComesFromThisTransmitter(const vkxrtp::RTPIPv4Address& address) const {
  std::lock_guard lock(mutex_);
  if (address.port != params_.portBase && address.port != params_.portBase + 1) {
    return false;
  }
  return std::find(localIps_.begin(), localIps_.end(), address.ip) != localIps_.end();
}

std::string RTPUDPv4Transmitter::GetLocalHostName() const {
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) {
    return "localhost";
  }
  return host;
}

} // namespace vkx
