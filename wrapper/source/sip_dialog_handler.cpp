#include "sip_dialog_handler.h"

#include "core_events.h"
#include "log.h"
#include "object_id.h"
#include "profile.h"

namespace {
constexpr const char* kLog = "sip_dialog_handler";
using DialogState = resip::DialogContents::DialogState;

int StateCode(DialogState state) {
  switch (state) {
  case DialogState::Trying:
    return 0;
  case DialogState::Proceeding:
    return 1;
  case DialogState::Early:
    return 2;
  case DialogState::Confirmed:
    return 3;
  default:
    return 255;
  }
}
} // namespace

SipDialogHandler::SipDialogHandler(ApplEventQueue& queue) : SipClientSubHelper(queue) {
  acceptTypes_.push_back("application/dialog-info+xml");
}

int SipDialogHandler::Add(int userId, int contactId, const resip::NameAddr& target, int expires,
                          const std::shared_ptr<resip::UserProfile>& profile, int* peerId) {
  VKX_DEBUG(kLog, "Add: user= " << userId << " from= "
                                << (profile ? profile->getDefaultFrom().uri().getAor() : "")
                                << " to= " << target.uri().getAor() << " contact= " << contactId);
  std::lock_guard lock(tableMutex_);
  if (contactId != -1 && peersByContact_.count(contactId)) {
    VKX_DEBUG(kLog, "Add: already present (contact id)");
    return -2;
  }
  const int id = vkx::NextObjectId();
  auto peer = std::make_shared<Peer>(userId, profile, target, expires, contactId, id);
  if (contactId != -1) {
    peersByContact_[contactId] = peer;
  }
  peersById_[id] = peer;
  if (peerId) {
    *peerId = id;
  }
  StartSubscription(peer);
  return 0;
}

int SipDialogHandler::RemoveByContact(int contactId) {
  VKX_DEBUG(kLog, "RemoveByContact: id = " << contactId);
  std::lock_guard lock(tableMutex_);
  auto it = peersByContact_.find(contactId);
  if (it == peersByContact_.end()) {
    VKX_DEBUG(kLog, "RemoveByContact: not present");
    return -2;
  }
  std::shared_ptr<Peer> peer = it->second;
  peersByContact_.erase(it);
  peersById_.erase(peer->peerId);
  StopSubscription(peer);
  return 0;
}

void SipDialogHandler::RemoveAll() {
  std::lock_guard lock(tableMutex_);
  VKX_DEBUG(kLog, "RemoveAll: size= " << peersById_.size());
  for (auto& [id, peer] : peersById_) {
    StopSubscription(peer);
  }
  peersById_.clear();
  peersByContact_.clear();
}

void SipDialogHandler::OnRealUpdate(const std::shared_ptr<ClientSub>& sub,
                                    const resip::SipMessage& notify, bool) {
  VKX_DEBUG(kLog, "Update: target= " << sub->GetTarget().uri().getAor());
  const resip::Contents* body = notify.getContents();
  if (!body) {
    VKX_DEBUG(kLog, "Update: no contents");
    return;
  }
  const auto* info = dynamic_cast<const resip::DialogContents*>(body);
  if (!info) {
    VKX_DEBUG(kLog, "Update: invalid content type");
    return;
  }
  auto peer = std::dynamic_pointer_cast<Peer>(sub);
  if (!peer) {
    VKX_DEBUG(kLog, "Update: invalid subscription");
    return;
  }
  try {
    ProcessUpdate(*peer, *info, queue_);
  } catch (const std::exception&) {
    VKX_DEBUG(kLog, "Update: parse error");
  }
}

void SipDialogHandler::ProcessUpdate(Peer& peer, const resip::DialogContents& body,
                                     ApplEventQueue& queue) {
  const auto& dialogs = body.dialogs(); // reads the body (may throw)
  if (!body.entity()) {
    VKX_DEBUG(kLog, "ProcessUpdate: no entity, ignoring");
    return;
  }
  const std::string entity = body.entity()->toString();
  auto found = peer.entities.find(entity);
  if (found == peer.entities.end()) {
    VKX_DEBUG(kLog, "ProcessUpdate: new entity: " << entity);
    found = peer.entities.emplace(entity, std::map<std::string, std::shared_ptr<Dialog>>()).first;
  }
  auto& known = found->second;
  const int reported = peer.ReportedId();
  if (body.state() == resip::DialogContents::State::Full) {
    for (auto it = known.begin(); it != known.end();) {
      if (dialogs.count(it->first)) {
        ++it;
        continue;
      }
      VKX_DEBUG(kLog, "ProcessUpdate: full update: dialog " << it->first << " went away");
      queue.PostEvent(new vkx::CPeerDialogRemoved(reported, it->second->number,
                                                  static_cast<int>(known.size()) - 1));
      it = known.erase(it);
    }
  }
  for (const auto& [id, dialog] : dialogs) {
    auto it = known.find(id);
    if (it == known.end()) {
      if (dialog.state == DialogState::Terminated) {
        VKX_DEBUG(kLog, "ProcessUpdate: ignoring new dialog in terminated state: " << id);
        continue;
      }
      VKX_DEBUG(kLog, "ProcessUpdate: new dialog " << id);
      auto record = std::make_shared<Dialog>();
      record->number = vkx::NextObjectId();
      record->dialog = dialog;
      queue.PostEvent(new vkx::CPeerDialogAdded(reported, record->number, id.c_str(),
                                                static_cast<int>(known.size()) + 1));
      known[id] = record;
      continue;
    }
    Dialog& stored = *it->second;
    if (stored.dialog.state != dialog.state) {
      VKX_DEBUG(kLog, "ProcessUpdate: dialog " << id << " state changed, "
                                               << stored.dialog.stateText << " -> "
                                               << dialog.stateText);
    }
    if (dialog.state == DialogState::Terminated) {
      VKX_DEBUG(kLog, "ProcessUpdate: dialog " << id << " removed");
      queue.PostEvent(
          new vkx::CPeerDialogRemoved(reported, stored.number, static_cast<int>(known.size()) - 1));
      known.erase(it);
      continue;
    }
    stored.dialog = dialog;
    queue.PostEvent(new vkx::CPeerDialogChanged(stored.number, StateCode(dialog.state)));
  }
}

void SipDialogHandler::OnRealRetry(const std::shared_ptr<ClientSub>& sub) {
  VKX_DEBUG(kLog, "Retry: target= " << sub->GetTarget().uri().getAor());
}

void SipDialogHandler::OnRealTerminated(const std::shared_ptr<ClientSub>& sub, bool) {
  VKX_DEBUG(kLog, "Terminated: target= " << sub->GetTarget().uri().getAor());
}
