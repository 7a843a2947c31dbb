// A SIP message as the core sees it: a self-contained copy of what the stack parsed (start
// line, typed headers, every header in order, the body), safe to keep and read on any thread.
// Outgoing requests that the core reworks before sending (REGISTER) use the same class.
#pragma once

#include "contents.h"
#include "uri.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace resip {

enum TransportType { UNKNOWN_TRANSPORT = 0, TLS = 1, TCP = 2, UDP = 3 };
const char* toTransportName(TransportType type);
TransportType toTransportType(const std::string& name);

// A transport address: IPv4 address text, port and transport type.
struct Tuple {
  std::string address;
  int port = 0;
  TransportType transport = UNKNOWN_TRANSPORT;
  std::string targetDomain;
  bool operator==(const Tuple& other) const {
    return address == other.address && port == other.port && transport == other.transport;
  }
  std::string toString() const;
};

struct Via {
  std::string protocol; // UDP, TCP, TLS
  std::string host;
  int port = 0; // 0 when the header gave none
  ParameterList params;
  bool hasRport() const { return params.exists("rport"); }
  // The rport value, 0 when missing or empty.
  int rport() const;
  std::string received() const { return params.get("received"); }
  std::string branch() const { return params.get("branch"); }
};

class SipMessage {
public:
  bool isRequest() const { return isRequest_; }
  bool isResponse() const { return !isRequest_; }
  // Method of a request, or the CSeq method of a response.
  const std::string& method() const { return method_; }
  const Uri& requestUri() const { return requestUri_; }
  Uri& requestUri() { return requestUri_; }
  int statusCode() const { return statusCode_; }
  const std::string& reason() const { return reason_; }

  const std::string& callId() const { return callId_; }
  void setCallId(const std::string& id) { callId_ = id; }
  bool hasCallId() const { return !callId_.empty(); }
  unsigned cseq() const { return cseq_; }
  const NameAddr& from() const { return from_; }
  NameAddr& from() { return from_; }
  const NameAddr& to() const { return to_; }
  NameAddr& to() { return to_; }
  bool hasTo() const { return hasTo_; }
  const std::vector<Via>& vias() const { return vias_; }
  std::vector<Via>& vias() { return vias_; }
  const std::vector<NameAddr>& contacts() const { return contacts_; }
  std::vector<NameAddr>& contacts() { return contacts_; }
  int expires() const { return expires_; } // -1 when missing
  void setExpires(int seconds) { expires_ = seconds; }
  int retryAfter() const { return retryAfter_; } // -1 when missing
  const std::string& event() const { return event_; }

  // Every header in message order (typed ones included) with its value text.
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }
  // The headers grouped by name: first the header types the stack knows, in the stack's own
  // order of types, then the extension headers in message order; values in message order.
  std::vector<std::pair<std::string, std::vector<std::string>>> headerList() const;
  // Values of one header (name without regard to case).
  std::vector<std::string> header(const std::string& name) const;
  bool exists(const std::string& name) const { return !header(name).empty(); }

  const Contents* getContents() const { return contents_.get(); }
  const std::string& body() const { return body_; }
  const std::string& contentType() const { return contentType_; }

  // Where a received message came from; empty for messages that the stack made up locally.
  const Tuple& getSource() const { return source_; }
  bool isFromWire() const { return fromWire_; }

  // One line: "REGISTER sip:x cid=..." or "SIP/2.0 200 OK cseq=... cid=...".
  std::string brief() const;
  std::string toString() const;

  // Builders used by the layer.
  static SipMessage makeRequest(const std::string& method, const Uri& target);
  static SipMessage makeResponse(int status, const std::string& reason, const std::string& method);
  void setStart(bool request, const std::string& method, int status, const std::string& reason);
  // rank: the stack's order of a known header type, -1 for an extension header.
  void addHeader(std::string name, std::string value, int rank = -1);
  void setTo(const NameAddr& to) {
    to_ = to;
    hasTo_ = true;
  }
  void setCSeq(unsigned cseq) { cseq_ = cseq; }
  void setRetryAfter(int seconds) { retryAfter_ = seconds; }
  void setEvent(const std::string& event) { event_ = event; }
  void setBody(const std::string& contentType, const std::string& body);
  void setSource(const Tuple& source, bool fromWire) {
    source_ = source;
    fromWire_ = fromWire;
  }

private:
  bool isRequest_ = true;
  std::string method_;
  Uri requestUri_;
  int statusCode_ = 0;
  std::string reason_;
  std::string callId_;
  unsigned cseq_ = 0;
  NameAddr from_;
  NameAddr to_;
  bool hasTo_ = false;
  std::vector<Via> vias_;
  std::vector<NameAddr> contacts_;
  int expires_ = -1;
  int retryAfter_ = -1;
  std::string event_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::vector<int> headerRanks_; // parallel to headers_
  std::shared_ptr<Contents> contents_;
  std::string body_;
  std::string contentType_;
  Tuple source_;
  bool fromWire_ = false;
};

} // namespace resip
