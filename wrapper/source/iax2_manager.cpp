#include "iax2_manager.h"

#include "call_manager.h"
#include "log.h"

#include <arpa/inet.h>
#include <netinet/ip.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace vkx {
namespace {
constexpr const char* kLog = "iax2";
} // namespace

Iax2Manager::Iax2Manager(CallManager* callManager, ApplEventQueue* events,
                         std::shared_ptr<User2> defaultUser)
    : callManager_(callManager), events_(events), dispatcher_(std::make_unique<Iax2Dispatcher>()),
      defaultUser_(std::move(defaultUser)) {
  VKX_DEBUG(kLog, "Iax2Manager::Iax2Manager");
}

Iax2Manager::~Iax2Manager() {
  VKX_DEBUG(kLog, "Iax2Manager::~Iax2Manager");
  Destroy();
}

int Iax2Manager::Init(int port) {
  std::unique_lock lock(mutex_);
  if (state_ != 0) {
    VKX_DEBUG(kLog, "Iax2Manager::Init: invalid state");
    return -2;
  }
  net_ = iax2_net_create(static_cast<std::uint16_t>(port));
  if (!net_) {
    VKX_DEBUG(kLog, "Iax2Manager::Init: port already in use; using random port");
    net_ = iax2_net_create(0);
    if (!net_) {
      VKX_DEBUG(kLog, "Iax2Manager::Init: failed");
      return -2;
    }
  }
  port_ = iax2_net_port(net_);
  VKX_DEBUG(kLog, "Iax2Manager::Init: reader initialized on 0.0.0.0:" << port_);
  state_ = 1;
  reader_ = std::thread([this] { ReaderThread(); });
  dst0Queue_ = dispatcher_->CreateQueue(this, nullptr);
  if (!dst0Queue_) {
    VKX_DEBUG(kLog, "Iax2Manager::Init: failed to create destination 0 rx queue");
    return 0;
  }
  dst0Client_ = std::make_shared<Iax2Client>(*this, Iax2Client::kModeDst0, dst0Queue_);
  lock.unlock(); // the client asks for the user-agent text under the manager's mutex
  if (dst0Client_->DoDst0(net_) != 0) {
    VKX_DEBUG(kLog, "Iax2Manager::Init: failed to run destination 0 client");
  }
  return 0;
}

void Iax2Manager::ReaderThread() {
  {
    std::lock_guard lock(mutex_);
    if (state_ != 1 || !net_) {
      VKX_DEBUG(kLog, "Iax2Manager::thread: invalid state");
      return;
    }
    state_ = 2;
    VKX_DEBUG(kLog, "Iax2Manager::thread: running reader");
  }
  for (;;) {
    iax2_net_receive_loop(net_);
    if (net_->lastError == 0) {
      break;
    }
    if (net_->lastError != ENOTCONN && net_->lastError != EBADF) {
      continue;
    }
    VKX_DEBUG(kLog, "Iax2Manager::thread: reader socket went away");
    int fd = iax2_net_rebind(net_, static_cast<std::uint16_t>(port_));
    if (fd < 0) {
      VKX_DEBUG(kLog, "Iax2Manager::thread: failed to reset reader on the same port, asking "
                      "the system for a free port");
      fd = iax2_net_rebind(net_, 0);
    }
    if (fd < 0) {
      VKX_DEBUG(kLog, "Iax2Manager::thread: failed to reset reader on a free port");
      break;
    }
    port_ = iax2_net_port(net_);
    VKX_DEBUG(kLog, "Iax2Manager::thread: reader socket reset to " << fd << " port= " << port_);
  }
  VKX_DEBUG(kLog, "Iax2Manager::thread: reader exited");
  std::lock_guard lock(mutex_);
  state_ = 1;
}

int Iax2Manager::CreateUser(const char*, const char*, const char*, const char*, const char*, int,
                            std::shared_ptr<User2>& out) {
  // IAX2 accounts are not part of this library yet.
  out.reset();
  VKX_DEBUG(kLog, "Iax2Manager::CreateUser: IAX2 accounts are not available");
  return -2;
}

std::shared_ptr<User2> Iax2Manager::GetDefaultUser() {
  std::lock_guard lock(mutex_);
  return defaultUser_;
}

void Iax2Manager::SetMediaDscp(int) {}

void Iax2Manager::SetSignalingDscp(int dscp) {
  if (dscp < 0) {
    return;
  }
  std::lock_guard lock(mutex_);
  if (!net_ || net_->fd < 0) {
    return;
  }
  const int tos = dscp << 2;
  if (setsockopt(net_->fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) {
    VKX_DEBUG(kLog, "DSCP: error: " << errno);
  }
}

void Iax2Manager::SetUserAgent(const std::string& text) {
  std::lock_guard lock(mutex_);
  userAgent_ = text;
}

std::string Iax2Manager::UserAgent() {
  std::lock_guard lock(mutex_);
  return userAgent_;
}

int Iax2Manager::GetPort() {
  std::lock_guard lock(mutex_);
  return port_;
}

Iax2Net* Iax2Manager::Network() {
  return net_;
}

int Iax2Manager::state() {
  std::lock_guard lock(mutex_);
  return state_;
}

void Iax2Manager::Shutdown() {
  VKX_DEBUG(kLog, "Iax2Manager::Shutdown: closing dst0");
  std::shared_ptr<Iax2Client> client;
  {
    std::lock_guard lock(mutex_);
    if (dst0Queue_) {
      dst0Queue_->SetHandler(nullptr, nullptr);
      dispatcher_->RemoveQueue(dst0Queue_);
    }
    dst0Queue_.reset();
    client = std::move(dst0Client_);
  }
  client.reset(); // stops destination 0
}

void Iax2Manager::Destroy() {
  VKX_DEBUG(kLog, "Iax2Manager::Destroy");
  dispatcher_->Stop();
  {
    std::lock_guard lock(mutex_);
    if (net_) {
      net_->stop = true;
    }
  }
  if (reader_.joinable()) {
    VKX_DEBUG(kLog, "Iax2Manager::Destroy: terminating reader");
    reader_.join();
  }
  Shutdown();
  std::lock_guard lock(mutex_);
  if (net_) {
    iax2_net_free(net_);
    net_ = nullptr;
  }
}

std::shared_ptr<Iax2Queue> Iax2Manager::CreateQueue(Iax2QueueHandler* handler,
                                                    std::shared_ptr<void> owner, bool fast) {
  if (fast) {
    dispatcher_->ChangeFastCount(1);
  }
  return dispatcher_->CreateQueue(handler, std::move(owner));
}

void Iax2Manager::RemoveQueue(const std::shared_ptr<Iax2Queue>& queue, bool fast) {
  dispatcher_->RemoveQueue(queue);
  if (fast) {
    dispatcher_->ChangeFastCount(-1);
  }
}

void Iax2Manager::SetIncomingCallHandler(IncomingCallHandler handler) {
  std::lock_guard lock(mutex_);
  incoming_ = std::move(handler);
}

void Iax2Manager::GiveBack(const Iax2Datum& datum) {
  std::shared_ptr<Iax2Client> dst0;
  {
    std::lock_guard lock(mutex_);
    dst0 = dst0Client_;
  }
  if (dst0 && datum.payload && datum.length >= kIax2FullHeader) {
    dst0->RemoveNew(datum.payload, datum.length);
  }
}

void Iax2Manager::HandleIax2Event(Iax2Datum& datum) {
  // The handler builds clients that ask this manager for its user-agent text: it runs without
  // the manager's mutex.
  IncomingCallHandler incoming;
  {
    std::lock_guard lock(mutex_);
    incoming = incoming_;
  }
  if (datum.type == kIax2Normal) {
    VKX_DEBUG(kLog, "Iax2Manager::HandleIax2Event: NORMAL len= " << datum.length
                                                                 << " ts= " << datum.time);
    return;
  }
  if (datum.type != kIax2Ctrl) {
    VKX_DEBUG(kLog, "Iax2Manager::HandleIax2Event: unhandled type " << datum.type);
    return;
  }
  VKX_DEBUG(kLog, "Iax2Manager::HandleIax2Event: CTRL " << iax2_event_name(datum.event));
  if (datum.event == QUITCMD) {
    VKX_DEBUG(kLog, "Iax2Manager::HandleIax2Event: destination 0 client exited (no more "
                    "incoming calls)");
    return;
  }
  if (datum.event != NEW) {
    VKX_DEBUG(kLog, "Iax2Manager::HandleIax2Event: unhandled control");
    return;
  }
  if (!datum.cdsc || !datum.clock) {
    VKX_DEBUG(kLog, "Iax2Manager::HandleIax2Event: missing client descriptor/timestamp object");
    GiveBack(datum);
    return;
  }
  VKX_DEBUG(kLog, "Iax2Manager::HandleIax2Event: CTRL NEW from "
                      << inet_ntoa(datum.cdsc->addr.sin_addr) << ":"
                      << ntohs(datum.cdsc->addr.sin_port));
  Iax2NewCall call{};
  if (!iax2_parse_new_ies(datum.payload, datum.length, &call)) {
    VKX_DEBUG(kLog, "Iax2Manager::HandleIax2Event: can't process NEW");
    GiveBack(datum);
    return;
  }
  if (!call.hasCallingName && call.username[0]) {
    call.hasCallingName = true;
    std::memcpy(call.callingName, call.username, sizeof call.callingName);
  }
  if (!call.hasFormat) {
    VKX_DEBUG(kLog, "  no codecs in the offer");
    GiveBack(datum);
    return;
  }
  // Calls of accounts come with the accounts; until then an installed handler takes them.
  if (!incoming || !incoming(call, datum)) {
    VKX_DEBUG(kLog, "  failed to create call");
    GiveBack(datum);
  }
}

} // namespace vkx
