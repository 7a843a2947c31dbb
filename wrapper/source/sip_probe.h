// The account probe: finds out whether a set of account settings can register at all, and
// over which transport (TLS, then TCP, then UDP), then removes the binding it made. Its
// progress reaches the main program as probe events through the SIP manager's queue.
//
// Everything but construction runs on the SIP thread: the manager hands Start to it as a
// command, and the outcome callbacks arrive there.
#pragma once

#include "appl_event_queue.h"
#include "dialog_usage_manager.h"
#include "handles.h"
#include "profile.h"
#include "uri.h"
#include "vkx_reg_app_dialog_set.h"

#include <functional>
#include <memory>
#include <string>

enum SipProbeState {
  ProbeIdle = 0,
  ProbeConfigCheck = 1,
  ProbeTestTLS = 2,
  ProbeTestTCP = 3,
  ProbeTestUDP = 4,
  ProbeUnregister = 5,
  ProbeReady = 6,
  ProbeError = 7,
};

// The name of a probe state as the log writes it ("Unknown" for any other value).
const char* SipProbeStateName(int state);

class SipProbeDialogSet;

class SipProbe {
public:
  // Called on the SIP thread when the probe is done with itself (after Ready, after Error,
  // or when its un-REGISTER cannot be made); the owner frees it.
  using Release = std::function<void(SipProbe&)>;
  // Asked before the TLS attempt: checks the TLS server at host:port (the verification the
  // TLS transport does not report) and answers later, on the SIP thread, through
  // OnTlsChecked of the probe with this id. Without a gate the TLS attempt goes out at once.
  using TlsGate = std::function<void(int probeId, const std::string& host, int port)>;

  SipProbe(resip::DialogUsageManager* dum, std::shared_ptr<resip::MasterProfile> baseProfile,
           ApplEventQueue* eventQueue, const std::string& domain, const std::string& proxy,
           const std::string& user, const std::string& authUser, const std::string& password,
           Release release);
  ~SipProbe();
  SipProbe(const SipProbe&) = delete;
  SipProbe& operator=(const SipProbe&) = delete;

  int id() const { return id_; }
  int state() const { return state_; }

  // 0, or -2 when the probe is not Idle.
  int Start();
  // Clears the current dialog set's link to this probe; 0 or -2.
  int Detach();
  void SetTlsGate(TlsGate gate) { tlsGate_ = std::move(gate); }
  // The answer of the TLS gate: a usable server gets the TLS REGISTER; a refused one counts
  // as a failed TLS attempt and the probe goes on with TCP.
  void OnTlsChecked(bool usable);

  // Outcomes of the current REGISTER, through its dialog set.
  void OnSuccess(const resip::ClientRegistrationHandle& handle);
  void OnFailure(const resip::SipMessage& response);
  void OnRemoved();
  int OnRequestRetry();
  void OnDialogSetEnded();

private:
  int CheckConfig();
  void ProbeTls();
  void ProbeTcp();
  void ProbeUdp();
  void ProbeTransport(int transport, SipProbeState state, const char* logLine, int eventState);
  void SetTransport(int transport);
  int SendRegistration();
  int Unregister();
  int Fail(int index);
  int Error(const resip::SipMessage& response);
  void SetState(int state);
  void SelfDestruct();

  resip::DialogUsageManager* dum_;
  std::shared_ptr<resip::MasterProfile> baseProfile_;
  std::shared_ptr<resip::UserProfile> profile_;
  std::shared_ptr<resip::Uri> proxyUri_;
  std::shared_ptr<resip::NameAddr> aor_;
  SipProbeDialogSet* dialogSet_ = nullptr; // valid while set: the set tells us when it ends
  resip::ClientRegistrationHandle registrationHandle_;
  int state_ = ProbeIdle;
  ApplEventQueue* eventQueue_;
  int id_;
  std::string domain_, proxy_, user_, authUser_, password_;
  Release release_;
  TlsGate tlsGate_;
  bool tlsCheckPending_ = false;
  bool released_ = false;
};

// The dialog set of one REGISTER attempt of a probe. The dialog usage manager owns it and
// destroys it on the SIP thread when the attempt's registration has ended; that is the
// probe's cue to move on.
class SipProbeDialogSet final : public VkxRegAppDialogSet {
public:
  SipProbeDialogSet(resip::DialogUsageManager& dum, SipProbe* probe);
  ~SipProbeDialogSet() override;

  const char* className() const { return "SipProbeDialogSet"; }
  void ResetProbe();

  void onSuccess(resip::ClientRegistrationHandle, const resip::SipMessage& response) override;
  void onRemoved(resip::ClientRegistrationHandle, const resip::SipMessage& response) override;
  int onRequestRetry(resip::ClientRegistrationHandle, int retrySeconds,
                     const resip::SipMessage& response) override;
  void onFailure(resip::ClientRegistrationHandle, const resip::SipMessage& response) override;

private:
  SipProbe* probe_;
};
