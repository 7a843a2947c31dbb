// Dialog-state ("dialog") subscriptions to peers: the dialogs each watched peer reports, and
// the added, changed and removed events of those dialogs.
#pragma once

#include "dialog_contents.h"
#include "sip_client_sub_helper.h"
#include "uri.h"

#include <map>
#include <memory>
#include <mutex>

namespace resip {
class UserProfile;
}

class SipDialogHandler : public SipClientSubHelper {
public:
  struct Dialog {
    int number = 0;
    resip::DialogContents::Dialog dialog;
  };
  class Peer : public ClientSub {
  public:
    Peer(int userId, std::shared_ptr<resip::UserProfile> profile, resip::NameAddr target,
         int expires, int contactId, int peerId)
        : ClientSub(userId, std::move(profile)), target(std::move(target)), expires(expires),
          contactId(contactId), peerId(peerId) {}
    resip::NameAddr GetTarget() const override { return target; }
    int GetExpires() const override { return expires; }
    int ReportedId() const { return contactId != -1 ? contactId : peerId; }

    const resip::NameAddr target;
    const int expires;
    const int contactId;
    const int peerId;
    // SIP thread only: entity URI text -> dialog id -> dialog.
    std::map<std::string, std::map<std::string, std::shared_ptr<Dialog>>> entities;
  };

  explicit SipDialogHandler(ApplEventQueue& queue);
  const char* GetEventPackage() const override { return "dialog"; }

  // 0 and the new peer id, or -2 when the contact id (other than -1) has a peer already.
  int Add(int userId, int contactId, const resip::NameAddr& target, int expires,
          const std::shared_ptr<resip::UserProfile>& profile, int* peerId = nullptr);
  // 0, or -2 when no peer has that contact id.
  int RemoveByContact(int contactId);
  void RemoveAll();
  // Applies one dialog-info document to the peer (SIP thread); throws ParseException for a
  // body that does not read.
  static void ProcessUpdate(Peer& peer, const resip::DialogContents& body, ApplEventQueue& queue);

protected:
  void OnRealUpdate(const std::shared_ptr<ClientSub>& sub, const resip::SipMessage& notify,
                    bool outOfOrder) override;
  void OnRealRetry(const std::shared_ptr<ClientSub>& sub) override;
  void OnRealTerminated(const std::shared_ptr<ClientSub>& sub, bool endedNormally) override;

private:
  std::recursive_mutex tableMutex_;
  std::map<int, std::shared_ptr<Peer>> peersById_;
  std::map<int, std::shared_ptr<Peer>> peersByContact_;
};
