// A SIP account: address of record, credentials, per-account SIP options, the user profile
// that carries them into every request, and the account's registration. Also the record of
// an incoming presence subscription (SipSubscriber).
#pragma once

#include "handles.h"
#include "profile.h"
#include "sip_message.h"
#include "user.h"

#include <list>
#include <map>
#include <memory>
#include <string>

namespace resip {
class DialogUsageManager;
class MasterProfile;
} // namespace resip

class VkxAppDialogSet;
class StunServer;

enum SipUserState {
  Unregistered = 0,
  Registering = 1,
  Registered = 2,
  Refreshing = 3,
  Unregistering = 4,
  UnregisterPending = 5,
  Rebinding = 6,
  RebindRegistering = 7,
  RegistrationFailed = 8,
};

// Names of the two device feature tags of the REGISTER contact.
extern const std::string kCiscoDeviceNameTag;
extern const std::string kCiscoModelTag;

class SipUser : public User {
public:
  // The user profile of the account's requests; carries the account id so stack callbacks
  // that only see a profile can find the account.
  class Profile : public resip::UserProfile {
  public:
    Profile(std::shared_ptr<resip::Profile> base, int userId)
        : resip::UserProfile(std::move(base)), userId_(userId) {}
    ~Profile() override = default;
    int userId() const { return userId_; }

  private:
    int userId_;
  };

  SipUser(resip::DialogUsageManager* dum, std::shared_ptr<resip::MasterProfile> baseProfile,
          const std::string& userName, const std::string& password, const std::string& proxy,
          const std::string& domain, const std::string& displayName, bool enabled);
  SipUser(const SipUser& other);
  ~SipUser() override;

  int Register() override;
  int Unregister() override;
  // Beside a TLS transport: gives a UDP or TCP account's REGISTER Contact the account's own
  // transport, address and port (see the definition).
  void NameOwnContact(resip::NameAddr& contact) const;

  std::shared_ptr<Profile> MakeProfile();
  void UpdateProfile();
  void SetRportAddress(const std::string& address, int port);
  void SetAuthUsername(const std::string& name);
  void SetCiscoDevice(const std::string& name, int model);
  // 3 UDP, 2 TCP, 1 TLS.
  void SetTransport(int transport);

  resip::DialogUsageManager* dum = nullptr;
  VkxAppDialogSet* registrationDialogSet = nullptr;
  resip::ClientRegistrationHandle registration;
  StunServer* stunServer = nullptr;
  bool useRport = false;
  bool useRportMedia = false;
  std::shared_ptr<Profile> profile;
  std::shared_ptr<resip::MasterProfile> baseProfile;
  std::string registrationCallId;
  int transport = 3;
  std::string authUsername;
  std::string faxStationId = "00001111";
  std::string scheme = "sip";
  int srtp = 0;
  resip::NameAddr aor;
  resip::Tuple registrationFlow;
  std::string receivedAddress;
  int receivedPort = 0;
  std::uint32_t receivedAddressValue = 0;
  int keepAliveSeconds = -1;
  bool useKpml = false;
  bool forceRfc3264 = false;
  bool publishOption = true;
  bool callOption1 = false;
  bool callOption2 = false;
  bool ciscoTagsEnabled = false;
  std::string ciscoDeviceName;
  int ciscoModel = 30016;
  bool registrationOption = false;
  std::map<std::string, std::list<std::string>> customHeaders;
  std::string contactRinstance;

private:
  const char* TransportName() const;
  resip::Uri ProxyUri() const;
};

// An incoming presence subscription matched to an account.
class SipSubscriber {
public:
  virtual ~SipSubscriber() = default;
  resip::ServerSubscriptionHandle handle;
  int id = 0;
  int userId = 0;
  resip::NameAddr watcher;
  resip::NameAddr presentity;
  int state = 0;
};
