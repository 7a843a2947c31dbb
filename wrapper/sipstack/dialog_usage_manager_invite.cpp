// The dialog usage manager's INVITE sessions: making and sending our INVITEs, taking the
// peer's new INVITEs, and finding and retiring sessions.
#include "dialog_usage_manager.h"

#include "log.h"

#include <sofia-sip/nua.h>
#include <sofia-sip/nua_tag.h>

#include <cctype>
#include <random>

namespace resip {

namespace {
constexpr const char* kLog = "dum";

// The engine is thread_local, so threads that make requests at the same time need no lock here.
// The bounds 0 and 35 are inclusive and match the 36 characters of digits; they must change
// together.
std::string RandomToken(std::size_t length) {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  static const char digits[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  std::uniform_int_distribution<int> pick(0, 35);
  std::string out;
  for (std::size_t i = 0; i < length; ++i) {
    out += digits[pick(engine)];
  }
  return out;
}
} // namespace

// Builds the first request of a call without sending it. The profile, set and offer go into made_
// under the Call-ID, in the Made form that startInvite later takes. The offer is copied both into
// the body and into the record, so the caller's object is not needed after the return. A null
// profile leaves an empty From, and a null offer gives an INVITE without a body.
SipMessage DialogUsageManager::makeInviteSession(const NameAddr& target,
                                                 const std::shared_ptr<UserProfile>& profile,
                                                 const SdpContents* offer,
                                                 AppDialogSet* appDialogSet) {
  SipMessage request = SipMessage::makeRequest("INVITE", target.uri());
  request.from() = profile ? profile->getDefaultFrom() : NameAddr();
  request.from().params().clear();
  NameAddr to = target;
  // A tag in To marks a request as belonging to an existing dialog, so parameters that came with
  // the target must not reach a new INVITE.
  to.params().clear();
  request.setTo(to);
  request.setCallId(RandomToken(24));
  request.setCSeq(1);
  NameAddr contact;
  contact.uri().scheme() = "sip";
  // Reads the user from the request's From, so From has to be filled in first.
  contact.uri().user() = request.from().uri().user();
  request.contacts().push_back(contact);
  if (offer) {
    request.setBody("application/sdp", offer->getBodyData());
  }
  std::lock_guard lock(commandsMutex_);
  made_[request.callId()] =
      Made{profile, appDialogSet, offer ? std::make_shared<SdpContents>(*offer) : nullptr, {}};
  return request;
}

namespace {
// Gives 0 to 15, or -1 for a character that is not a hex digit: 'F' is lowered to 'f' and yields 5
// + 10 = 15. The cast to unsigned char is needed because tolower is undefined for negative char
// values.
int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Undoes the %XX escapes of a URI header value.
std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must lie inside the text. "%3B" becomes 3 * 16 + 11 = 59, a semicolon, while an
    // incomplete or non-hex escape such as "%4" or "%zz" is copied unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = HexValue(text[i + 1]);
      const int lo = HexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}
} // namespace

// Turns a received REFER into an INVITE through makeInviteSession, then adds Replaces, Referred-By
// and the referrer. The checks that throw all come before that call, so a refused REFER leaves no
// record in made_.
SipMessage DialogUsageManager::makeInviteSessionFromRefer(
    const SipMessage& refer, const InviteSessionHandle& referrer,
    const std::shared_ptr<UserProfile>& profile, const SdpContents* offer,
    AppDialogSet* appDialogSet) {
  const auto referTo = refer.header("Refer-To");
  if (referTo.empty()) {
    throw ParseException("REFER without Refer-To", __FILE__, __LINE__);
  }
  NameAddr target(referTo.front());
  const std::string scheme = toLower(target.uri().scheme());
  if ((scheme != "sip" && scheme != "sips") || target.uri().host().empty()) {
    throw ParseException("Refer-To is not a SIP address", __FILE__, __LINE__);
  }
  // Of the header fields that the Refer-To names, only Replaces is taken (attended transfer).
  std::string replaces;
  const std::string& headers = target.uri().headers();
  std::size_t pos = 0;
  // Walks the items between '&' signs. In "Replaces=a%3Bb&X=1" the first item is cut at index 14,
  // its value unescapes to "a;b", and X is passed over. If Replaces occurs twice, the last one
  // wins.
  while (pos < headers.size()) {
    std::size_t end = headers.find('&', pos);
    if (end == std::string::npos) {
      end = headers.size();
    }
    const std::string item = headers.substr(pos, end - pos);
    const std::size_t eq = item.find('=');
    if (eq != std::string::npos && isEqualNoCase(item.substr(0, eq), "Replaces")) {
      replaces = Unescape(item.substr(eq + 1));
    }
    pos = end + 1;
  }
  // Tested after unescaping, because %0D, %0A and %00 only become control characters there, and a
  // line break would end the header field early. The explicit length 3 keeps the NUL in the search
  // set.
  if (replaces.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    throw ParseException("Replaces with a line break", __FILE__, __LINE__);
  }
  // The header part has been read by now and must not stay in the URI the INVITE is sent to.
  target.uri().clearHeaders();
  target.params().clear();
  SipMessage request = makeInviteSession(target, profile, offer, appDialogSet);
  if (!replaces.empty()) {
    request.addHeader("Replaces", replaces);
  }
  const auto referredBy = refer.header("Referred-By");
  const std::string by =
      referredBy.empty() ? "<" + refer.from().uri().toString() + ">" : referredBy.front();
  // Unlike Replaces, an unusable Referred-By is simply left out and the call goes ahead.
  if (by.find_first_of("\r\n") == std::string::npos) {
    request.addHeader("Referred-By", by);
  }
  // makeInviteSession takes and releases this same mutex, so it is locked only after that call has
  // returned.
  std::lock_guard lock(commandsMutex_);
  made_[request.callId()].referrer = referrer;
  return request;
}

// Takes ownership of the dialog set and keeps it until inviteEnded finds no session using it. The
// session is entered in invites_ before start(), since findInvite and inviteEnded know only the
// sessions listed there.
void DialogUsageManager::startInvite(SipMessage request, Made made) {
  if (made.set) {
    appDialogSets_[made.set].reset(made.set);
  }
  auto session = std::make_shared<ClientInviteSession>(
      *this, made.set, made.profile, std::move(request),
      made.offer ? std::make_unique<SdpContents>(*made.offer) : nullptr);
  invites_[session.get()] = session;
  if (auto referrer = made.referrer.lock()) {
    session->setReferrer(referrer);
  } else if (made.referrer.id()) {
    // The session that asked for this call has ended: the outcome has nowhere to go.
    VKX_DEBUG(kLog, "startInvite: the referring session has ended");
  }
  session->start();
}

void DialogUsageManager::onNewInvite(nua_handle_s* nh, const SipMessage& request,
                                     std::unique_ptr<AppDialogSet> set) {
  std::shared_ptr<UserProfile> profile;
  if (set) {
    profile = set->selectUASUserProfile(request);
  }
  // The raw pointer is kept because set is empty once it has moved into appDialogSets_. A null set
  // is accepted: the session then has neither set nor profile.
  AppDialogSet* raw = set.get();
  if (set) {
    appDialogSets_[raw] = std::move(set);
  }
  auto session = std::make_shared<ServerInviteSession>(*this, raw, profile, nh, request);
  invites_[session.get()] = session;
  // The cast to InviteSession* comes first because findInvite turns the void pointer back into
  // exactly that type; a pointer to the derived class need not have the same address.
  nua_handle_bind(nh, reinterpret_cast<nua_hmagic_t*>(static_cast<InviteSession*>(session.get())));
  // Our requests inside this dialog (BYE, re-INVITE, INFO, REFER) go to the account's
  // outbound proxy as next hop, whatever the remote target or Route set says.
  outboundProxySend(profile, nh, request, true);
  // A BaseException from the session's handling is logged and stops here; the session stays in
  // invites_.
  try {
    session->onServerInvite(nullptr, request, true);
  } catch (const BaseException& e) {
    VKX_DEBUG(kLog, "onNewSession: " << e.what() << " at " << e.getFile() << ":" << e.getLine());
  }
}

// The pointer is only compared with the keys, not dereferenced, so the magic of a session already
// retired gives null.
std::shared_ptr<InviteSession> DialogUsageManager::findInvite(void* magic) const {
  auto it = invites_.find(static_cast<InviteSession*>(magic));
  return it == invites_.end() ? nullptr : it->second;
}

// Tags are taken from this end's side: localTag is ours, remoteTag the peer's. Terminated sessions
// are skipped, and without a match the handle is empty.
InviteSessionHandle DialogUsageManager::findInviteSession(const std::string& callId,
                                                          const std::string& localTag,
                                                          const std::string& remoteTag) const {
  for (const auto& [raw, session] : invites_) {
    if (!session->isTerminated() && session->callId() == callId &&
        session->localTag() == localTag && session->remoteTag() == remoteTag) {
      return session->getSessionHandle();
    }
  }
  return InviteSessionHandle();
}

// Retires a session; a second call for the same one finds nothing and returns. The session is
// erased before the loop over invites_, so it does not count as a user of its own set. The set,
// which several sessions may share, goes to the graveyard with the last of them.
void DialogUsageManager::inviteEnded(InviteSession* session) {
  auto it = invites_.find(session);
  if (it == invites_.end()) {
    return;
  }
  AppDialogSet* set = it->second->appDialogSet();
  it->second->release();
  graveyardInvites_.push_back(it->second); // destroyed after the current callback
  invites_.erase(it);
  if (set) {
    bool stillUsed = false;
    for (const auto& [raw, other] : invites_) {
      stillUsed = stillUsed || other->appDialogSet() == set;
    }
    auto owned = appDialogSets_.find(set);
    if (!stillUsed && owned != appDialogSets_.end()) {
      graveyardSets_.push_back(std::move(owned->second));
      appDialogSets_.erase(owned);
    }
  }
}

} // namespace resip
