#include "refer_notify_screen.h"

#include "log.h"
#include "sip_message.h"
#include "sofia_message.h"

#include <sofia-sip/msg.h>
#include <sofia-sip/msg_addr.h>
#include <sofia-sip/msg_header.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/sip_status.h>
#include <sofia-sip/su.h>
#include <sofia-sip/su_string.h>
#include <sofia-sip/tport.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace resip {

namespace {
constexpr const char* kLog = "sofia";

bool SameTag(const std::string& ours, const char* theirs) {
  return theirs && su_casematch(ours.c_str(), theirs);
}

bool IsReferEvent(const sip_t* sip) {
  return sip->sip_event && sip->sip_event->o_type && su_casematch(sip->sip_event->o_type, "refer");
}

// The sender's address as text, and its port.
bool SenderOf(msg_t* msg, std::string& address, unsigned& port) {
  const su_sockaddr_t* from = msg_addr(msg);
  if (!from) {
    return false;
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (from->su_family == AF_INET) {
    inet_ntop(AF_INET, &from->su_sin.sin_addr, text, sizeof text);
    port = ntohs(from->su_sin.sin_port);
  } else if (from->su_family == AF_INET6) {
    inet_ntop(AF_INET6, &from->su_sin6.sin6_addr, text, sizeof text);
    port = ntohs(from->su_sin6.sin6_port);
  } else {
    return false;
  }
  address = text;
  return !address.empty();
}
} // namespace

void ReferNotifyScreen::watch(const Dialog& dialog, Report report) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&dialog](const Entry& e) {
                                  return e.dialog.callId == dialog.callId &&
                                         e.dialog.localTag == dialog.localTag &&
                                         e.dialog.remoteTag == dialog.remoteTag;
                                }),
                 entries_.end());
  Entry entry;
  entry.dialog = dialog;
  entry.report = std::move(report);
  entries_.push_back(std::move(entry));
}

void ReferNotifyScreen::forget(const Dialog& dialog, Clock::time_point now) {
  for (Entry& e : entries_) {
    if (e.dialog.callId == dialog.callId && e.dialog.localTag == dialog.localTag &&
        e.dialog.remoteTag == dialog.remoteTag && !e.forgottenAt) {
      e.forgottenAt = now;
      e.report = nullptr;
    }
  }
  prune(now);
}

bool ReferNotifyScreen::watching(const Dialog& dialog) const {
  return std::any_of(entries_.begin(), entries_.end(), [&dialog](const Entry& e) {
    return !e.forgottenAt && e.dialog.callId == dialog.callId &&
           e.dialog.localTag == dialog.localTag && e.dialog.remoteTag == dialog.remoteTag;
  });
}

void ReferNotifyScreen::prune(Clock::time_point now) {
  // A forgotten dialog stays only while NOTIFYs answered here may come again.
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [now](const Entry& e) {
                                  return e.forgottenAt &&
                                         (e.answered.empty() || now - *e.forgottenAt >= kLinger);
                                }),
                 entries_.end());
}

ReferNotifyScreen::Entry* ReferNotifyScreen::find(const std::string& callId, const char* localTag,
                                                  const char* remoteTag) {
  for (Entry& e : entries_) {
    if (e.dialog.callId == callId && SameTag(e.dialog.localTag, localTag) &&
        SameTag(e.dialog.remoteTag, remoteTag)) {
      return &e;
    }
  }
  return nullptr;
}

ReferNotifyScreen::Verdict ReferNotifyScreen::judge(const sip_t* sip, Clock::time_point now) {
  if (entries_.empty() || !sip || !sip->sip_request || !sip->sip_via || !sip->sip_call_id ||
      !sip->sip_call_id->i_id || !sip->sip_from || !sip->sip_to || !sip->sip_cseq) {
    return Verdict::PassOn;
  }
  prune(now);
  // The peer's requests: our tag is in To, the peer's in From.
  Entry* entry = find(sip->sip_call_id->i_id, sip->sip_to->a_tag, sip->sip_from->a_tag);
  if (!entry) {
    return Verdict::PassOn;
  }
  const sip_method_t method = sip->sip_request->rq_method;
  const std::uint32_t cseq = sip->sip_cseq->cs_seq;
  const bool referNotify = method == sip_method_notify && IsReferEvent(sip);
  if (referNotify && entry->answered.count(cseq)) {
    return Verdict::AnswerAgain;
  }
  if (entry->forgottenAt || method == sip_method_ack || method == sip_method_cancel) {
    return Verdict::PassOn;
  }
  // Newer than the subscription's last NOTIFY, yet below what the dialog has seen since a BYE:
  // the stack would refuse it as out of order.
  const bool newerNotify = !entry->lastNotify || cseq > *entry->lastNotify;
  if (referNotify && newerNotify && entry->byeSeen && cseq < entry->highestCSeq) {
    entry->lastNotify = cseq;
    entry->answered.insert(cseq);
    return Verdict::Take;
  }
  if (referNotify && newerNotify) {
    entry->lastNotify = cseq;
  }
  if (method == sip_method_bye) {
    entry->byeSeen = true;
  }
  entry->highestCSeq = std::max(entry->highestCSeq, cseq);
  return Verdict::PassOn;
}

msg_t* ReferNotifyScreen::MakeAnswer(msg_t* request) {
  const sip_t* asked = sip_object(request);
  if (!asked || !asked->sip_request || !asked->sip_via) {
    return nullptr;
  }
  msg_t* reply = msg_create(sip_default_mclass(), 0);
  sip_t* sip = sip_object(reply);
  if (!sip) {
    msg_destroy(reply);
    return nullptr;
  }
  su_home_t* home = msg_home(reply);
  sip->sip_status = sip_status_create(home, 200, "OK", nullptr);
  sip->sip_via = sip_via_dup(home, asked->sip_via);
  sip->sip_from = sip_from_dup(home, asked->sip_from);
  sip->sip_to = sip_to_dup(home, asked->sip_to);
  sip->sip_call_id = sip_call_id_dup(home, asked->sip_call_id);
  sip->sip_cseq = sip_cseq_dup(home, asked->sip_cseq);
  std::string address;
  unsigned port = 0;
  if (sip->sip_via && SenderOf(request, address, port)) {
    // Where the request came from, as the sender's Via asks to learn it (RFC 3261 18.2.1,
    // RFC 3581).
    if (!sip->sip_via->v_host || !su_casematch(sip->sip_via->v_host, address.c_str())) {
      msg_header_replace_param(home, sip->sip_via->v_common,
                               su_strdup(home, ("received=" + address).c_str()));
    }
    if (sip->sip_via->v_rport) {
      msg_header_replace_param(home, sip->sip_via->v_common,
                               su_strdup(home, ("rport=" + std::to_string(port)).c_str()));
    }
  }
  if (!sip->sip_status || !sip->sip_via || !sip->sip_from || !sip->sip_to || !sip->sip_call_id ||
      !sip->sip_cseq || sip_complete_message(reply) < 0 ||
      msg_serialize(reply, reinterpret_cast<msg_pub_t*>(sip)) < 0) {
    msg_destroy(reply);
    return nullptr;
  }
  return reply;
}

bool ReferNotifyScreen::take(tport_t* transport, msg_t* msg, Clock::time_point now) {
  // A damaged message is the stack's to refuse.
  if (entries_.empty() || !transport || !msg || msg_is_streaming(msg) || msg_has_error(msg)) {
    return false;
  }
  const sip_t* sip = sip_object(msg);
  const Verdict verdict = judge(sip, now);
  if (verdict == Verdict::PassOn) {
    return false;
  }
  msg_t* reply = MakeAnswer(msg);
  std::string address;
  unsigned port = 0;
  tp_name_t name = *tport_name(transport);
  std::string portText;
  if (!tport_is_stream(transport)) {
    // A datagram: back to its sender, at the port its Via names unless it asked for the one it
    // sent from (rport).
    if (!SenderOf(msg, address, port)) {
      address.clear();
    }
    const sip_via_t* via = sip->sip_via;
    if (via->v_rport && *via->v_rport == '\0') {
      portText = std::to_string(port);
    } else if (via->v_rport) {
      portText = via->v_rport;
    } else {
      portText = via->v_port ? via->v_port : "5060";
    }
    name.tpn_canon = address.c_str();
    name.tpn_host = address.c_str();
    name.tpn_port = portText.c_str();
    name.tpn_comp = nullptr;
  }
  // A connection answers on itself: its name is its peer's.
  if (!reply || (!tport_is_stream(transport) && address.empty()) ||
      !tport_tsend(transport, reply, &name, TAG_END())) {
    VKX_WARN(kLog, "SipStack: cannot answer the NOTIFY of a transfer after the peer's BYE");
  }
  if (reply) {
    msg_destroy(reply);
  }
  if (verdict == Verdict::Take) {
    Entry* entry = find(sip->sip_call_id->i_id, sip->sip_to->a_tag, sip->sip_from->a_tag);
    const bool terminated = sip->sip_subscription_state &&
                            sip->sip_subscription_state->ss_substate &&
                            su_casematch(sip->sip_subscription_state->ss_substate, "terminated");
    VKX_DEBUG(kLog, "SipStack: NOTIFY " << sip->sip_cseq->cs_seq
                                        << " of our REFER after the peer's BYE, numbered before it:"
                                           " answered 200 here");
    if (entry && entry->report) {
      const Report report = entry->report;
      report(FromSofia(sip, msg), terminated);
    }
  }
  return true;
}

} // namespace resip
