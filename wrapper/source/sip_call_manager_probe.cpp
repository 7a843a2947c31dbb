// The SIP manager's side of the account probe: starting probes and owning them until they
// are done.
#include "log.h"
#include "sip_call_manager.h"
#include "sip_probe.h"

namespace {
constexpr const char* kLog = "sip_call_manager";

std::string Text(const char* text) {
  return text ? std::string(text) : std::string();
}
} // namespace

int SipCallManager::StartProbe(const char* domain, const char* proxy, const char* user,
                               const char* authUser, const char* password, int* outId) {
  // A done probe is freed by a later command, never inside its own callbacks.
  auto release = [this](SipProbe& probe) {
    const int id = probe.id();
    dum_->post([this, id] { probes_.erase(id); });
  };
  auto probe =
      std::make_shared<SipProbe>(dum_.get(), masterProfile_, &queue_, Text(domain), Text(proxy),
                                 Text(user), Text(authUser), Text(password), release);
  const int id = probe->id();
  OpenTlsTransportWhenPrepared(); // the probe tries TLS first
  if (tlsTransport_) {
    // The TLS attempt waits for the check of the server's certificate.
    probe->SetTlsGate([this](int probeId, const std::string& host, int port) {
      std::string agent;
      {
        std::lock_guard names(tlsChecksMutex_);
        agent = tlsAgentName_;
      }
      CheckTlsServer(host, port, agent, [this, probeId](bool usable, int) {
        auto it = probes_.find(probeId);
        if (it != probes_.end()) {
          it->second->OnTlsChecked(usable);
        }
      });
    });
  }
  // The probe touches the stack and its own state only on the SIP thread, like every
  // outcome that follows.
  dum_->post([this, probe] {
    probes_[probe->id()] = probe;
    if (probe->Start() != 0) {
      probes_.erase(probe->id());
    }
  });
  VKX_DEBUG(kLog, "StartProbe: id= " << id);
  if (outId) {
    *outId = id;
  }
  return 0;
}

void SipCallManager::DropProbes() {
  for (auto& [id, probe] : probes_) {
    probe->Detach();
  }
  probes_.clear();
}
