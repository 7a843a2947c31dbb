#include "sip_presence_watcher.h"

#include "core_events.h"
#include "log.h"
#include "profile.h"
#include "watcherinfo_contents.h"

namespace {
constexpr const char* kLog = "sip_presence_watcher";

resip::Uri WithoutParams(resip::Uri uri) {
  uri.params().clear();
  return uri;
}
} // namespace

resip::NameAddr SipPresenceWatcher::Presence::GetTarget() const {
  return profile ? profile->getDefaultFrom() : resip::NameAddr();
}

SipPresenceWatcher::SipPresenceWatcher(ApplEventQueue& queue)
    : SipClientSubHelper(queue), presences_(*this, kLog) {
  acceptTypes_.push_back("application/watcherinfo+xml");
}

int SipPresenceWatcher::AddPresence(int userId,
                                    const std::shared_ptr<resip::UserProfile>& profile) {
  VKX_DEBUG(kLog, "AddPresence: user "
                      << userId
                      << " aor= " << (profile ? profile->getDefaultFrom().uri().getAor() : ""));
  std::lock_guard lock(presences_.Mutex());
  if (presences_.Has(userId)) {
    VKX_DEBUG(kLog, "AddPresence: user " << userId << " already added");
    return -2;
  }
  presences_.Start(std::make_shared<Presence>(userId, profile));
  return 0;
}

int SipPresenceWatcher::RemovePresence(int userId) {
  VKX_DEBUG(kLog, "RemovePresence: userId= " << userId);
  std::lock_guard lock(presences_.Mutex());
  std::shared_ptr<Presence> presence = presences_.Take(userId);
  if (!presence) {
    VKX_DEBUG(kLog, "RemovePresence: user " << userId << " not added");
    return -2;
  }
  StopSubscription(presence);
  return 0;
}

void SipPresenceWatcher::RemoveAll() {
  presences_.StopAll();
}

void SipPresenceWatcher::OnRealUpdate(const std::shared_ptr<ClientSub>& sub,
                                      const resip::SipMessage& notify, bool) {
  auto presence = std::dynamic_pointer_cast<Presence>(sub);
  if (!presence) {
    VKX_DEBUG(kLog, "OnRealUpdate: incompatible subscription");
    EndHandle(sub->handle);
    return;
  }
  const resip::Contents* body = notify.getContents();
  if (!body) {
    VKX_DEBUG(kLog, "OnRealUpdate: empty update");
    return;
  }
  const auto* document = dynamic_cast<const resip::WatcherinfoContents*>(body);
  if (!document) {
    VKX_DEBUG(kLog, "OnRealUpdate: incompatible contents");
    return;
  }
  ApplyDocument(*presence, *document);
}

void SipPresenceWatcher::ApplyDocument(Presence& presence,
                                       const resip::WatcherinfoContents& document) {
  int version = 0;
  try {
    version = document.version();
    VKX_DEBUG(kLog, "OnRealUpdate: state= " << static_cast<int>(document.state())
                                            << " version= " << version);
    (void)document.watcherLists();
  } catch (const resip::BaseException&) {
    VKX_DEBUG(kLog, "OnRealUpdate: invalid watcherinfo contents");
    return;
  }
  // A body whose reading failed once reads without error later but may be incomplete.
  if (version >= 1 && version <= presence.lastVersion) {
    VKX_DEBUG(kLog, "OnRealUpdate: ignoring older version, ours= " << presence.lastVersion);
    return;
  }
  presence.lastVersion = version;
  const resip::Uri ours = WithoutParams(presence.GetTarget().uri());
  const resip::WatcherinfoContents::WatcherList* list = nullptr;
  for (const auto& candidate : document.watcherLists()) {
    const resip::Uri resource = WithoutParams(candidate.resource);
    VKX_DEBUG(kLog, "OnRealUpdate: checking package= " << candidate.package
                                                       << " resource= " << resource.toString());
    if (candidate.package == "presence" && resource == ours) {
      VKX_DEBUG(kLog, "OnRealUpdate: found watcher list for us: package= "
                          << candidate.package << " resource= " << resource.toString());
      list = &candidate;
      break;
    }
  }
  if (!list) {
    VKX_DEBUG(kLog, "OnRealUpdate: can't find update for us (" << ours.toString() << ")");
    return;
  }
  std::map<std::string, std::shared_ptr<Presence::Watcher>> fresh;
  for (const auto& w : list->watchers) {
    auto watcher = std::make_shared<Presence::Watcher>();
    watcher->uri = w.uri;
    watcher->status = static_cast<int>(w.status);
    watcher->event = static_cast<int>(w.event);
    fresh.emplace(w.id, watcher); // the first of one id stays
  }
  if (document.state() == resip::WatcherinfoContents::State::Full) {
    for (auto it = presence.watchers.begin(); it != presence.watchers.end();) {
      if (fresh.count(it->first)) {
        ++it;
        continue;
      }
      VKX_DEBUG(kLog, "OnRealUpdate: watcher "
                          << it->second->uri.toString() << " status= " << it->second->status
                          << " event= " << it->second->event << " id= " << it->first
                          << " went away");
      it = presence.watchers.erase(it);
    }
  }
  for (const auto& [id, watcher] : fresh) {
    auto known = presence.watchers.find(id);
    if (known == presence.watchers.end()) {
      VKX_DEBUG(kLog, "OnRealUpdate: new id= " << id << " uri= " << watcher->uri.toString()
                                               << " event= " << watcher->event
                                               << " status= " << watcher->status);
      presence.watchers[id] = watcher;
      if (watcher->status == 0 || watcher->status == 2) {
        RaiseRequest(presence, *watcher);
      }
      continue;
    }
    const Presence::Watcher& old = *known->second;
    if (old.status == watcher->status && old.event == watcher->event && old.uri == watcher->uri) {
      VKX_DEBUG(kLog, "OnRealUpdate: unmodified id= " << id << " uri= " << watcher->uri.toString());
      continue;
    }
    VKX_DEBUG(kLog, "OnRealUpdate: updating id= "
                        << id << " old=( " << old.uri.toString() << " event= " << old.event
                        << " status= " << old.status << " ) new=( " << watcher->uri.toString()
                        << " event= " << watcher->event << " status= " << watcher->status << " )");
    known->second = watcher;
    if (watcher->status == 0) {
      RaiseRequest(presence, *watcher);
    }
  }
}

void SipPresenceWatcher::RaiseRequest(const Presence& presence, const Presence::Watcher& watcher) {
  const std::string uri = watcher.uri.toString();
  VKX_DEBUG(kLog, "OnRealUpdate: got a pending/waiting request from " << uri);
  // There is no incoming subscription of ours to accept or refuse: the subscriber id is -1.
  queue_.PostEvent(new vkx::CSubscriptionRequest(-1, presence.userId, watcher.uri.user().c_str(),
                                                 "", uri.c_str()));
}

void SipPresenceWatcher::OnRealRetry(const std::shared_ptr<ClientSub>& sub) {
  presences_.Retry(sub, "subscription");
}

void SipPresenceWatcher::OnRealTerminated(const std::shared_ptr<ClientSub>& sub, bool) {
  presences_.Terminated(sub);
}
