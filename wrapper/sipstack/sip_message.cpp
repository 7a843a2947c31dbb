#include "sip_message.h"

#include <algorithm>

#include <cstdlib>
#include <utility>

namespace resip {

const char* toTransportName(TransportType type) {
  switch (type) {
  case TLS:
    return "TLS";
  case TCP:
    return "TCP";
  case UDP:
    return "UDP";
  default:
    return "UNKNOWN";
  }
}

TransportType toTransportType(const std::string& name) {
  if (isEqualNoCase(name, "udp")) {
    return UDP;
  }
  if (isEqualNoCase(name, "tcp")) {
    return TCP;
  }
  if (isEqualNoCase(name, "tls")) {
    return TLS;
  }
  return UNKNOWN_TRANSPORT;
}

std::string Tuple::toString() const {
  return "[ " + address + ":" + std::to_string(port) + " " + toTransportName(transport) + " ]";
}

int Via::rport() const {
  const std::string value = params.get("rport");
  return value.empty() ? 0 : std::atoi(value.c_str());
}

std::vector<std::string> SipMessage::header(const std::string& name) const {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers_) {
    if (isEqualNoCase(n, name)) {
      out.push_back(v);
    }
  }
  return out;
}

std::string SipMessage::brief() const {
  std::string out;
  if (isRequest_) {
    out = method_ + " " + requestUri_.toString();
  } else {
    out = "SIP/2.0 " + std::to_string(statusCode_) + " " + reason_ + " " + method_;
  }
  out += " cseq=" + std::to_string(cseq_);
  if (!callId_.empty()) {
    out += " cid=" + callId_;
  }
  if (fromWire_) {
    out += " from(wire " + source_.toString() + ")";
  }
  return out;
}

std::string SipMessage::toString() const {
  std::string out = isRequest_ ? method_ + " " + requestUri_.toString() + " SIP/2.0\r\n"
                               : "SIP/2.0 " + std::to_string(statusCode_) + " " + reason_ + "\r\n";
  for (const auto& [n, v] : headers_) {
    out += n + ": " + v + "\r\n";
  }
  out += "\r\n" + body_;
  return out;
}

SipMessage SipMessage::makeRequest(const std::string& method, const Uri& target) {
  SipMessage m;
  m.setStart(true, method, 0, {});
  m.requestUri_ = target;
  return m;
}

SipMessage SipMessage::makeResponse(int status, const std::string& reason,
                                    const std::string& method) {
  SipMessage m;
  m.setStart(false, method, status, reason);
  return m;
}

void SipMessage::setStart(bool request, const std::string& method, int status,
                          const std::string& reason) {
  isRequest_ = request;
  method_ = method;
  statusCode_ = status;
  reason_ = reason;
}

void SipMessage::addHeader(std::string name, std::string value, int rank) {
  headers_.emplace_back(std::move(name), std::move(value));
  headerRanks_.push_back(rank);
}

std::vector<std::pair<std::string, std::vector<std::string>>> SipMessage::headerList() const {
  struct Group {
    int rank;
    std::size_t first; // message position of the first value
    std::string name;
    std::vector<std::string> values;
  };
  std::vector<Group> groups;
  for (std::size_t i = 0; i < headers_.size(); ++i) {
    const auto& [name, value] = headers_[i];
    const int rank = i < headerRanks_.size() ? headerRanks_[i] : -1;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
      return g.rank == rank && (rank >= 0 || g.name == name);
    });
    if (it == groups.end()) {
      groups.push_back({rank, i, name, {value}});
    } else {
      it->values.push_back(value);
    }
  }
  std::stable_sort(groups.begin(), groups.end(), [](const Group& a, const Group& b) {
    if ((a.rank < 0) != (b.rank < 0)) {
      return a.rank >= 0; // known types first
    }
    return a.rank >= 0 ? a.rank < b.rank : a.first < b.first;
  });
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (Group& g : groups) {
    out.emplace_back(std::move(g.name), std::move(g.values));
  }
  return out;
}

void SipMessage::setBody(const std::string& contentType, const std::string& body) {
  contentType_ = contentType;
  body_ = body;
  contents_.reset();
  if (contentType.empty()) {
    return;
  }
  try {
    contents_ = ContentsFactory::create(Mime::parse(contentType), body);
  } catch (const BaseException&) {
    // A body its class rejects stays readable as text; the typed view is absent.
    contents_.reset();
  }
}

} // namespace resip
