#include "sofia_message.h"

#include <sofia-sip/msg.h>
#include <sofia-sip/msg_addr.h>
#include <sofia-sip/sip.h>
#include <sofia-sip/sip_header.h>
#include <sofia-sip/su.h>
#include <sofia-sip/url.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace resip {

namespace {

std::string UrlText(const url_t* url) {
  if (!url) {
    return {};
  }
  char buffer[1024];
  const issize_t n = url_e(buffer, sizeof buffer, url);
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) {
    return {};
  }
  return std::string(buffer, static_cast<std::size_t>(n));
}

void AddParams(ParameterList& list, msg_param_t const* params) {
  for (; params && *params; ++params) {
    const std::string_view item = *params;
    const std::size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      list.setFlag(std::string(item));
    } else {
      list.set(std::string(item.substr(0, eq)), std::string(item.substr(eq + 1)));
    }
  }
}

// The last address text read into a Uri, and the result: the To of a registration's answer
// names the same address as its From, and is not read twice.
struct LastUri {
  std::string text;
  Uri uri;
  bool valid = false;
};

// Address headers that sofia accepted but that our stricter model rejects stay empty.
NameAddr Address(const char* display, const url_t* url, msg_param_t const* params, LastUri& last) {
  NameAddr out;
  std::string text = UrlText(url);
  if (!last.valid || text != last.text) {
    last.valid = false;
    try {
      last.uri = Uri(text);
    } catch (const ParseException&) {
      return NameAddr();
    }
    last.text = std::move(text);
    last.valid = true;
  }
  out.uri() = last.uri;
  if (display) {
    std::string d = display;
    if (d.size() >= 2 && d.front() == '"' && d.back() == '"') {
      d = d.substr(1, d.size() - 2);
    }
    out.displayName() = d;
  }
  AddParams(out.params(), params);
  return out;
}

} // namespace

SipMessage FromSofia(const sip_t* sip, msg_t* msg, HeaderCopy headers) {
  SipMessage m;
  if (!sip) {
    return m;
  }
  const std::string cseqMethod =
      sip->sip_cseq && sip->sip_cseq->cs_method_name ? sip->sip_cseq->cs_method_name : "";
  if (sip->sip_request) {
    m.setStart(true, sip->sip_request->rq_method_name ? sip->sip_request->rq_method_name : "", 0,
               {});
    try {
      m.requestUri() = Uri(UrlText(sip->sip_request->rq_url));
    } catch (const ParseException&) {
    }
  } else if (sip->sip_status) {
    m.setStart(false, cseqMethod, sip->sip_status->st_status,
               sip->sip_status->st_phrase ? sip->sip_status->st_phrase : "");
  }
  if (sip->sip_call_id && sip->sip_call_id->i_id) {
    m.setCallId(sip->sip_call_id->i_id);
  }
  if (sip->sip_cseq) {
    m.setCSeq(sip->sip_cseq->cs_seq);
  }
  LastUri last;
  if (sip->sip_from) {
    m.from() =
        Address(sip->sip_from->a_display, sip->sip_from->a_url, sip->sip_from->a_params, last);
  }
  if (sip->sip_to) {
    m.setTo(Address(sip->sip_to->a_display, sip->sip_to->a_url, sip->sip_to->a_params, last));
  }
  for (const sip_via_t* v = sip->sip_via; v; v = v->v_next) {
    Via via;
    std::string protocol = v->v_protocol ? v->v_protocol : "";
    const std::size_t slash = protocol.rfind('/');
    via.protocol = slash == std::string::npos ? protocol : protocol.substr(slash + 1);
    via.host = v->v_host ? v->v_host : "";
    via.port = v->v_port ? std::atoi(v->v_port) : 0;
    AddParams(via.params, v->v_params);
    m.vias().push_back(std::move(via));
  }
  std::size_t contactsRead = 0;
  for (const sip_contact_t* c = sip->sip_contact; c && contactsRead < kMaxContactsRead;
       c = c->m_next, ++contactsRead) {
    if (c->m_url->url_type == url_any) {
      NameAddr all;
      all.setAllContacts();
      m.contacts().push_back(all);
      continue;
    }
    NameAddr a = Address(c->m_display, c->m_url, c->m_params, last);
    if (!a.uri().empty()) {
      m.contacts().push_back(std::move(a));
    }
  }
  if (sip->sip_expires) {
    m.setExpires(static_cast<int>(sip->sip_expires->ex_delta));
  }
  if (sip->sip_retry_after) {
    m.setRetryAfter(static_cast<int>(sip->sip_retry_after->af_delta));
  }
  if (sip->sip_event && sip->sip_event->o_type) {
    m.setEvent(sip->sip_event->o_type);
  }
  // Only a message with a peer address crossed the network: the stack's own answers (a 503
  // for a refused connection, a 408) have none, whatever Vias they copied from the request.
  m.setSource(Tuple(), false);
  if (msg) {
    msg_header_t** head = msg_chain_head(msg);
    const msg_mclass_t* mclass = msg_mclass(msg);
    msg_pub_t* pub = msg_object(msg);
    std::size_t contactFields = 0;
    for (msg_header_t* h = head && headers == HeaderCopy::All ? *head : nullptr; h;
         h = h->sh_succ) {
      const msg_hclass_t* cls = h->sh_class;
      if (!cls || (cls == sip_contact_class && ++contactFields > kMaxContactsRead)) {
        continue;
      }
      std::string name;
      if (cls == sip_unknown_class) {
        name = h->sh_unknown->un_name ? h->sh_unknown->un_name : "";
      } else if (cls->hc_name && cls->hc_name[0]) {
        name = cls->hc_name;
      }
      if (name.empty() || cls == sip_payload_class || cls == sip_separator_class ||
          cls == sip_request_class || cls == sip_status_class) {
        continue;
      }
      if (cls == sip_unknown_class) {
        // The stack prints an extension header as a whole line; its value is kept apart.
        m.addHeader(std::move(name), h->sh_unknown->un_value ? h->sh_unknown->un_value : "", -1);
        continue;
      }
      char buffer[4096];
      const issize_t n = msg_header_field_e(buffer, sizeof buffer, h, 0);
      if (n >= 0 && static_cast<std::size_t>(n) < sizeof buffer) {
        // A known header's rank is its slot in the stack's message structure.
        int rank = -1;
        if (cls != sip_unknown_class && mclass && pub) {
          if (msg_header_t** slot =
                  msg_hclass_offset(mclass, pub, const_cast<msg_hclass_t*>(cls))) {
            rank = static_cast<int>(reinterpret_cast<char*>(slot) - reinterpret_cast<char*>(pub));
          }
        }
        m.addHeader(std::move(name), std::string(buffer, static_cast<std::size_t>(n)), rank);
      }
    }
    su_sockaddr_t su;
    socklen_t len = sizeof su;
    std::memset(&su, 0, sizeof su);
    if (msg_get_address(msg, &su, &len) == 0 && su.su_family == AF_INET) {
      Tuple source;
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &su.su_sin.sin_addr, text, sizeof text);
      source.address = text;
      source.port = ntohs(su.su_sin.sin_port);
      source.transport =
          m.vias().empty() ? UNKNOWN_TRANSPORT : toTransportType(m.vias().back().protocol);
      if (!m.vias().empty()) {
        // The top Via names the transport of the hop the message arrived on (responses), or
        // the sender's (requests).
        source.transport = toTransportType(m.vias().front().protocol);
      }
      // What the message really came over, whatever its Via claims: a datagram's source
      // address can be forged, a connection's cannot without its handshake.
      if (const su_addrinfo_t* ai = msg_addrinfo(msg)) {
        if (ai->ai_protocol == IPPROTO_UDP) {
          source.transport = UDP;
        } else if (ai->ai_protocol == IPPROTO_TCP && source.transport != TLS) {
          source.transport = TCP;
        }
      }
      // Responses made up locally carry no Via and did not cross the network.
      m.setSource(source, !m.vias().empty());
    }
  }
  if (sip->sip_payload && sip->sip_payload->pl_data && sip->sip_payload->pl_len > 0) {
    const std::string type =
        sip->sip_content_type && sip->sip_content_type->c_type ? sip->sip_content_type->c_type : "";
    m.setBody(type, std::string(sip->sip_payload->pl_data, sip->sip_payload->pl_len));
  }
  return m;
}

} // namespace resip
