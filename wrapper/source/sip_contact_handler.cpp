#include "sip_contact_handler.h"

#include "base_exception.h"
#include "contents.h"
#include "core_clock.h"
#include "core_events.h"
#include "dialog_usage_manager.h"
#include "error_registry.h"
#include "is_composing_contents.h"
#include "log.h"
#include "object_id.h"
#include "pidf.h"
#include "vkx_app_dialogs.h"

#include <algorithm>
#include <cctype>

namespace {
constexpr const char* kLog = "sip_contacts";
// How long a contact counts as composing after an active notice.
constexpr double kComposingIdleMs = 120000.0;
constexpr int kComposingRefresh = 120;

double NowMs() {
  return vkx::GetCoreTime() * 1000.0;
}

std::string LowerCase(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}
} // namespace

void SipContactHandler::IsComposingRecvTimer::Fire(double) {
  owner_.onIsComposingRecvTimeout(contactId_);
}

SipContactHandler::SipContactHandler(ApplEventQueue& queue) : SipClientSubHelper(queue) {
  acceptTypes_.push_back("application/pidf+xml");
}

void SipContactHandler::SetDum(resip::DialogUsageManager* dum) {
  SipClientSubHelper::SetDum(dum);
  std::lock_guard lock(dumMutex_);
  dum_ = dum;
}

void SipContactHandler::SetAccountOfRequest(AccountOfRequest finder) {
  std::lock_guard lock(contactMutex_);
  accountOf_ = std::move(finder);
}

void SipContactHandler::ProcessTimers(double nowMs) {
  SipClientSubHelper::ProcessTimers(nowMs);
  std::lock_guard lock(timerMutex_);
  timers_.Process(nowMs);
}

double SipContactHandler::NextTimerDueMs() {
  const double retry = SipClientSubHelper::NextTimerDueMs();
  std::lock_guard lock(timerMutex_);
  return std::min(retry, timers_.NextDue());
}

void SipContactHandler::Erase(int contactId) {
  std::lock_guard lock(contactMutex_);
  auto it = contacts_.find(contactId);
  if (it == contacts_.end()) {
    return;
  }
  ClosePager(*it->second);
  contacts_.erase(it);
}

int SipContactHandler::AddContact(int userId, int* contactId, int expiry,
                                  const std::shared_ptr<resip::UserProfile>& profile,
                                  const resip::NameAddr& address) {
  auto contact =
      std::make_shared<SipContact>(userId, profile, vkx::NextObjectId(), address, expiry);
  {
    std::lock_guard lock(contactMutex_);
    contacts_[contact->contactId] = contact;
    if (contactId) {
      *contactId = contact->contactId;
    }
  }
  // The subscription starts outside the contact mutex: the stack's callbacks take the
  // subscription state first and the contact mutex second.
  if (expiry > 0) {
    StartSubscription(contact);
  }
  VKX_DEBUG(kLog, "AddContact: succcess, aor= " << address.uri().getAor()
                                                << " id= " << contact->contactId);
  return 0;
}

int SipContactHandler::RemoveContact(int contactId) {
  VKX_DEBUG(kLog, "RemoveContact: id= " << contactId);
  std::shared_ptr<SipContact> contact;
  {
    std::lock_guard lock(contactMutex_);
    auto it = contacts_.find(contactId);
    if (it == contacts_.end()) {
      return -2;
    }
    contact = it->second;
    ClosePager(*contact);
    if (contact->removing) {
      VKX_DEBUG(kLog, "RemoveContact: already terminating");
      return 0;
    }
    contact->removing = true;
    if (contact->expiry <= 0) {
      // Without a subscription nothing of the contact is pending: it goes at once.
      contacts_.erase(it);
      return 0;
    }
  }
  // The subscription ends (an unsubscribing SUBSCRIBE when one is held); the contact goes
  // when the stack reports the end, or at once when only a local retry was waiting.
  StopSubscription(contact);
  return 0;
}

void SipContactHandler::RemoveAll() {
  std::vector<int> ids;
  {
    std::lock_guard lock(contactMutex_);
    for (const auto& [id, contact] : contacts_) {
      ids.push_back(id);
    }
  }
  VKX_DEBUG(kLog, "RemoveAll: " << ids.size() << " contacts");
  for (int id : ids) {
    RemoveContact(id);
  }
}

int SipContactHandler::RefreshContact(int contactId) {
  VKX_DEBUG(kLog, "RefreshContact: id= " << contactId);
  std::shared_ptr<SipContact> contact;
  {
    std::lock_guard lock(contactMutex_);
    auto it = contacts_.find(contactId);
    if (it == contacts_.end()) {
      return -2;
    }
    contact = it->second;
    if (contact->removing) {
      VKX_DEBUG(kLog, "RefreshContact: already terminating");
      return 0;
    }
  }
  if (contact->expiry > 0) {
    RefreshSubscription(contact);
  }
  return 0;
}

// ---- presence subscription events (state mutex held) ----

void SipContactHandler::OnRealPending(const std::shared_ptr<ClientSub>& sub) {
  auto contact = std::dynamic_pointer_cast<SipContact>(sub);
  if (!contact) {
    return;
  }
  // A contact that has not granted the subscription yet is shown offline.
  VKX_DEBUG(kLog, "onUpdatePending: sending offline notification");
  queue_.PostEvent(new vkx::CContactStatus(contact->userId, contact->contactId, 0, ""));
}

void SipContactHandler::OnRealUpdate(const std::shared_ptr<ClientSub>& sub,
                                     const resip::SipMessage& notify, bool) {
  auto contact = std::dynamic_pointer_cast<SipContact>(sub);
  if (!contact) {
    return;
  }
  const std::string aor = contact->address.uri().getAor();
  if (notify.body().empty()) {
    VKX_DEBUG(kLog, "onUpdateActive: contact " << aor << " sent empty update");
    return;
  }
  const std::string type = LowerCase(notify.contentType());
  if (type.rfind("application/pidf+xml", 0) != 0) {
    VKX_DEBUG(kLog, "onUpdateActive: contact " << aor << " sent unsupported type "
                                               << notify.contentType());
    return;
  }
  bool open = false;
  std::string note;
  try {
    resip::Pidf::readFirstTuple(notify.body(), open, note);
  } catch (const resip::BaseException& e) {
    VKX_DEBUG(kLog, "onUpdateActive: contact " << aor << " sent a broken document: " << e.what());
    return;
  }
  {
    std::lock_guard lock(contactMutex_);
    contact->note = note;
  }
  VKX_DEBUG(kLog,
            "onUpdateActive: contact " << aor << " state= " << (open ? 1 : 0) << " note= " << note);
  queue_.PostEvent(
      new vkx::CContactStatus(contact->userId, contact->contactId, open ? 1 : 0, note.c_str()));
}

void SipContactHandler::OnRealRetry(const std::shared_ptr<ClientSub>& sub) {
  auto contact = std::dynamic_pointer_cast<SipContact>(sub);
  if (!contact) {
    return;
  }
  queue_.PostEvent(new vkx::CContactRetrying(contact->userId, contact->contactId));
}

void SipContactHandler::OnRealStopped(const std::shared_ptr<ClientSub>& sub, int oldState) {
  auto contact = std::dynamic_pointer_cast<SipContact>(sub);
  if (contact && oldState == 4) {
    // Only a local retry was waiting: nothing will report an end.
    VKX_DEBUG(kLog, "RemoveContact: ending local retries immediately");
    Erase(contact->contactId);
  }
}

void SipContactHandler::OnRealTerminated(const std::shared_ptr<ClientSub>& sub,
                                         bool endedNormally) {
  auto contact = std::dynamic_pointer_cast<SipContact>(sub);
  if (!contact) {
    return;
  }
  bool removing = false;
  {
    std::lock_guard lock(contactMutex_);
    removing = contact->removing;
  }
  if (!removing && contact->state != 5) {
    VKX_DEBUG(kLog, "onTerminated: normal rej= " << (endedNormally ? 1 : 0));
    queue_.PostEvent(
        new vkx::CContactTerminated(contact->userId, contact->contactId, endedNormally ? 1 : 0));
  } else {
    VKX_DEBUG(kLog, "onTerminated: confirming termination");
  }
  Erase(contact->contactId);
}

// ---- pager ----

int SipContactHandler::SendPage(SipContact& contact, std::shared_ptr<resip::Contents> body) {
  resip::DialogUsageManager* dum = nullptr;
  {
    std::lock_guard lock(dumMutex_);
    dum = dum_;
  }
  if (!dum) {
    return -2;
  }
  if (contact.pagerState == 0) {
    contact.pager = dum->makePagerMessage(contact.address, contact.profile);
    contact.pagerState = 1;
    pagers_[contact.pager.id()] = contact.contactId;
  } else if (contact.pagerState != 1) {
    return -2;
  }
  dum->post(new vkx::ClientPagerPageCommand(contact.pager, std::move(body)));
  return 0;
}

void SipContactHandler::ClosePager(SipContact& contact) {
  if (contact.pagerState == 1) {
    pagers_.erase(contact.pager.id());
    resip::DialogUsageManager* dum = nullptr;
    {
      std::lock_guard lock(dumMutex_);
      dum = dum_;
    }
    if (dum && contact.pager.isValid()) {
      const resip::ClientPagerMessageHandle pager = contact.pager;
      dum->post([pager] {
        if (auto usage = pager.lock()) {
          usage->end();
        }
      });
    }
  }
  // No entry of the table may outlive its contact (a later pager could take its place).
  for (auto it = pagers_.begin(); it != pagers_.end();) {
    it = it->second == contact.contactId ? pagers_.erase(it) : std::next(it);
  }
  contact.pagerState = 2;
  contact.pager = resip::ClientPagerMessageHandle();
}

int SipContactHandler::SendMessage(int contactId, const char* text, int length, int* outMessageId) {
  if (!text || length < 0 || !outMessageId) {
    return -2;
  }
  std::lock_guard lock(contactMutex_);
  auto it = contacts_.find(contactId);
  if (it == contacts_.end()) {
    VKX_DEBUG(kLog, "SendMessage: no contact " << contactId);
    return -2;
  }
  SipContact& contact = *it->second;
  // A sent message ends the user's composing state (no idle notice goes out).
  contact.localComposing = false;
  std::string bytes(text, static_cast<std::size_t>(length));
  const int result = SendPage(contact, std::make_shared<resip::PlainContents>(bytes));
  if (result == 0) {
    const int id = vkx::NextObjectId();
    *outMessageId = id;
    contact.pending.push_back({false, id, std::move(bytes)});
  }
  return result;
}

int SipContactHandler::SetMessageComposingState(int contactId, int state) {
  std::lock_guard lock(contactMutex_);
  auto it = contacts_.find(contactId);
  if (it == contacts_.end()) {
    return -2;
  }
  SipContact& contact = *it->second;
  const bool active = state != 0;
  if (active == contact.localComposing) {
    VKX_DEBUG(kLog,
              "SetMessageComposingState: skipping redundant notification for state " << state);
    return -2;
  }
  auto body = std::make_shared<resip::IsComposingContents>(
      active ? resip::IsComposingContents::Active : resip::IsComposingContents::Idle);
  const int result = SendPage(contact, std::move(body));
  if (result == 0) {
    contact.localComposing = active;
    // The notice's own answer must not be taken for a text message's delivery report.
    contact.pending.push_back({true, -1, std::string()});
  }
  return result;
}

void SipContactHandler::onSuccess(resip::ClientPagerMessageHandle h,
                                  const resip::SipMessage& response) {
  NotifyForMessage(h, false, response);
}

void SipContactHandler::onFailure(resip::ClientPagerMessageHandle h,
                                  const resip::SipMessage& response,
                                  std::unique_ptr<resip::Contents>) {
  NotifyForMessage(h, true, response);
}

void SipContactHandler::NotifyForMessage(const resip::ClientPagerMessageHandle& h, bool failed,
                                         const resip::SipMessage& response) {
  std::lock_guard lock(contactMutex_);
  auto pager = pagers_.find(h.id());
  if (pager == pagers_.end()) {
    return;
  }
  auto it = contacts_.find(pager->second);
  if (it == contacts_.end() || it->second->pending.empty()) {
    return;
  }
  SipContact& contact = *it->second;
  const SipContact::Page page = std::move(contact.pending.front());
  contact.pending.pop_front();
  const int messageId = page.messageId;
  const std::string& text = page.text;
  if (page.notice) {
    VKX_DEBUG(kLog, "NotifyForMessage: is-composing notice answered " << response.statusCode());
    return;
  }
  if (!failed) {
    queue_.PostEvent(new vkx::CMessageSent(contact.userId, contact.contactId, messageId,
                                           text.data(), static_cast<int>(text.size())));
    return;
  }
  vkx::SipFailure failure;
  failure.isResponse = response.statusCode() != 0;
  failure.fromNetwork = response.isFromWire();
  failure.status = response.statusCode();
  failure.reason = response.reason();
  const int error = vkx::ReportSipResponseError("SipContactHandler::NotifyForMessage", failure,
                                                vkx::kScopeMessage, messageId, __FILE__, __LINE__);
  queue_.PostEvent(new vkx::CMessageFailed(contact.userId, contact.contactId, messageId,
                                           text.data(), static_cast<int>(text.size()), error));
}

bool SipContactHandler::SameAddress(const resip::Uri& contact, const resip::Uri& sender) {
  auto port = [](const resip::Uri& uri) { return uri.port() > 0 ? uri.port() : 5060; };
  return contact.user() == sender.user() && LowerCase(contact.host()) == LowerCase(sender.host()) &&
         port(contact) == port(sender);
}

void SipContactHandler::onMessageArrived(resip::ServerPagerMessageHandle,
                                         const resip::SipMessage& message) {
  VKX_DEBUG(kLog, "onMessageArrived for: " << message.requestUri().getAor());
  AccountOfRequest accountOf;
  {
    std::lock_guard lock(contactMutex_);
    accountOf = accountOf_;
  }
  const int userId = accountOf ? accountOf(message) : -1;
  if (userId < 0) {
    VKX_DEBUG(kLog, "onMessageArrived: can't match a local user");
  }
  const resip::Uri& from = message.from().uri();
  const std::string user = from.user();
  const std::string display = message.from().displayName();
  const std::string type = message.contentType();
  const bool isNotice =
      resip::isEqualNoCase(type.substr(0, type.find(';')), "application/im-iscomposing+xml");
  bool noticeActive = false;
  std::string noticeType;
  std::string noticeLastActive;
  bool noticeValid = false;
  if (isNotice) {
    try {
      const resip::IsComposingContents notice =
          resip::IsComposingContents::received(message.body());
      noticeActive = notice.state() == resip::IsComposingContents::Active;
      noticeType = notice.contentType();
      noticeLastActive = notice.lastActive();
      noticeValid = true;
    } catch (const resip::BaseException&) {
      VKX_DEBUG(kLog, "onMessageArrived: invalid im-iscomposing+xml");
    }
  }
  const bool hasText = !isNotice && !message.body().empty();
  int contactId = -1;
  bool consumed = false;
  if (userId >= 0) {
    std::lock_guard timers(timerMutex_);
    std::lock_guard lock(contactMutex_);
    for (const auto& [id, contact] : contacts_) {
      // The whole address: a sender of another domain with the same user name is not the
      // contact.
      if (contact->userId != userId || contact->removing ||
          !SameAddress(contact->address.uri(), from)) {
        continue;
      }
      contactId = id;
      VKX_DEBUG(kLog, "onMessageArrived: matched contact= " << id << " aor= "
                                                            << contact->address.uri().getAor());
      if (contact->receiveTimer) {
        timers_.Remove(contact->receiveTimer);
        contact->receiveTimer = nullptr;
      }
      if (noticeValid) {
        if (noticeActive != contact->remoteComposing) {
          contact->remoteComposing = noticeActive;
          if (noticeActive) {
            contact->receiveTimer = new IsComposingRecvTimer(NowMs() + kComposingIdleMs, *this, id);
            timers_.Add(contact->receiveTimer);
          }
          queue_.PostEvent(new vkx::CContactIsComposing(userId, id, user.c_str(), display.c_str(),
                                                        noticeType.c_str(), noticeActive ? 1 : 0,
                                                        noticeLastActive.c_str()));
          consumed = true;
        }
      } else if (hasText && contact->remoteComposing) {
        contact->remoteComposing = false;
        queue_.PostEvent(
            new vkx::CContactIsComposing(userId, id, contact->address.uri().user().c_str(),
                                         contact->address.displayName().c_str(), "", 0, ""));
      }
      break;
    }
  }
  if (noticeValid && !consumed) {
    queue_.PostEvent(new vkx::CContactIsComposing(userId, contactId, user.c_str(), display.c_str(),
                                                  noticeType.c_str(), noticeActive ? 1 : 0,
                                                  noticeLastActive.c_str()));
  } else if (hasText) {
    const std::string mime = type.substr(0, type.find(';'));
    queue_.PostEvent(new vkx::CMessageReceived(userId, contactId, user.c_str(), display.c_str(),
                                               mime.c_str(), message.body().data(),
                                               static_cast<int>(message.body().size())));
  } else if (!noticeValid) {
    VKX_DEBUG(kLog, "onMessageArrived: can't handle message");
  }
  // The dialog usage manager answers 200 once this returns.
}

void SipContactHandler::onIsComposingRecvTimeout(int contactId) {
  std::lock_guard lock(contactMutex_);
  auto it = contacts_.find(contactId);
  if (it == contacts_.end()) {
    return;
  }
  SipContact& contact = *it->second;
  contact.receiveTimer = nullptr; // the queue deletes it after this call
  if (!contact.remoteComposing) {
    return;
  }
  VKX_DEBUG(kLog, "onIsComposingRecvTimeout: idle timeout id= " << contactId << " aor= "
                                                                << contact.address.uri().getAor());
  contact.remoteComposing = false;
  queue_.PostEvent(new vkx::CContactIsComposing(contact.userId, contactId,
                                                contact.address.uri().user().c_str(),
                                                contact.address.displayName().c_str(), "", 0, ""));
}
