#include "sip_mwi_handler.h"

#include "core_events.h"
#include "log.h"
#include "message_waiting_contents.h"
#include "profile.h"

namespace {
constexpr const char* kLog = "sip_mwi_handler";
}

resip::NameAddr SipMwiHandler::Mailbox::GetTarget() const {
  return profile ? profile->getDefaultFrom() : resip::NameAddr();
}

SipMwiHandler::SipMwiHandler(ApplEventQueue& queue)
    : SipClientSubHelper(queue), mailboxes_(*this, kLog) {
  acceptTypes_.push_back("application/simple-message-summary");
}

int SipMwiHandler::Add(int userId, int expires,
                       const std::shared_ptr<resip::UserProfile>& profile) {
  if (!HasDum()) {
    VKX_DEBUG(kLog, "Add: no DUM");
    return -2;
  }
  VKX_DEBUG(kLog, "Add: user " << userId << " aor= "
                               << (profile ? profile->getDefaultFrom().uri().getAor() : ""));
  std::lock_guard lock(mailboxes_.Mutex());
  if (mailboxes_.Has(userId)) {
    VKX_DEBUG(kLog, "Add: user already has a subscription (remove first)");
    return -2;
  }
  auto mailbox = std::make_shared<Mailbox>(userId, expires, profile);
  VKX_DEBUG(kLog, "Add: sub= " << mailbox->Describe());
  mailboxes_.Start(mailbox);
  return 0;
}

int SipMwiHandler::Remove(int userId) {
  VKX_DEBUG(kLog, "Remove: user= " << userId);
  std::lock_guard lock(mailboxes_.Mutex());
  std::shared_ptr<Mailbox> mailbox = mailboxes_.Take(userId);
  if (!mailbox) {
    VKX_DEBUG(kLog, "Remove: user " << userId << "'s mailbox not monitored");
    return -2;
  }
  VKX_DEBUG(kLog, "Remove: removing mailbox subscription for user id= "
                      << userId << " aor= " << mailbox->GetTarget().uri().getAor());
  StopSubscription(mailbox);
  return 0;
}

void SipMwiHandler::RemoveAll() {
  VKX_DEBUG(kLog, "RemoveAll: removing all mailbox subscriptions");
  mailboxes_.StopAll();
}

void SipMwiHandler::OnRealUpdate(const std::shared_ptr<ClientSub>& sub,
                                 const resip::SipMessage& notify, bool) {
  if (!std::dynamic_pointer_cast<Mailbox>(sub)) {
    VKX_DEBUG(kLog, "OnRealUpdate: incompatible subscription");
    EndHandle(sub->handle);
    return;
  }
  const resip::Contents* body = notify.getContents();
  if (!body) {
    VKX_DEBUG(kLog, "OnRealUpdate: empty update");
    return;
  }
  if (!dynamic_cast<const resip::MessageWaitingContents*>(body)) {
    VKX_DEBUG(kLog, "OnRealUpdate: incompatible contents");
    return;
  }
  ParseMwiSendEvent(body, sub->userId, queue_);
}

int SipMwiHandler::ParseMwiSendEvent(const resip::Contents* body, int userId,
                                     ApplEventQueue& queue) {
  const auto* summary = dynamic_cast<const resip::MessageWaitingContents*>(body);
  if (!summary) {
    VKX_DEBUG(kLog, "ParseMwiSendEvent: parse error");
    return -2;
  }
  try {
    const int has = summary->hasMessages() ? 1 : 0;
    int newCount = -1;
    int oldCount = -1;
    int urgentNew = -1;
    int urgentOld = -1;
    if (const auto* voice = summary->counts("voice-message")) {
      newCount = voice->newCount;
      oldCount = voice->oldCount;
      if (voice->hasUrgent) {
        urgentNew = voice->urgentNew;
        urgentOld = voice->urgentOld;
      }
    }
    std::string account;
    if (summary->account()) {
      account = summary->account()->user();
    }
    VKX_DEBUG(kLog, "ParseMwiSendEvent: has= "
                        << has << " new= " << newCount << " old= " << oldCount << " urgent new= "
                        << urgentNew << " urgent old= " << urgentOld << " acc= " << account);
    queue.PostEvent(new vkx::CMessagesWaiting(userId, has, newCount, oldCount, urgentNew, urgentOld,
                                              account.c_str()));
    return 0;
  } catch (const resip::BaseException& e) {
    VKX_DEBUG(kLog, "ParseMwiSendEvent: parse error");
    return -2;
  }
}

void SipMwiHandler::OnRealRetry(const std::shared_ptr<ClientSub>& sub) {
  mailboxes_.Retry(sub, "mailbox subscription");
}

void SipMwiHandler::OnRealTerminated(const std::shared_ptr<ClientSub>& sub, bool) {
  mailboxes_.Terminated(sub);
}
