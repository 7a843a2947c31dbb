// SIP addresses: Uri (scheme, user, password, host, port, parameters, headers) and NameAddr
// (display name, URI and header parameters). Parsing throws ParseException; encoding gives
// the canonical text.
#pragma once

#include "base_exception.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace resip {

// Ordered list of ;name[=value] parameters; names compare without regard to case.
class ParameterList {
public:
  bool exists(const std::string& name) const;
  // Value of the parameter ("" when it has none or is missing).
  std::string get(const std::string& name) const;
  void set(const std::string& name, const std::string& value);
  void setFlag(const std::string& name);
  void remove(const std::string& name);
  void clear() { items_.clear(); }
  bool empty() const { return items_.empty(); }
  // ";a=b;c" form.
  std::string encode() const;
  const std::vector<std::pair<std::string, std::pair<bool, std::string>>>& items() const {
    return items_;
  }
  // Parses ";a=b;c" (the text starting at a ';'); throws on an empty or malformed name.
  void parse(std::string_view text, const char* what);

private:
  // name -> (hasValue, value)
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> items_;
};

class Uri {
public:
  Uri() = default;
  // Parses a URI; throws ParseException.
  explicit Uri(const std::string& text);

  const std::string& scheme() const { return scheme_; }
  std::string& scheme() { return scheme_; }
  const std::string& user() const { return user_; }
  std::string& user() { return user_; }
  const std::string& password() const { return password_; }
  const std::string& host() const { return host_; }
  std::string& host() { return host_; }
  int port() const { return port_; }
  int& port() { return port_; }
  const std::string& headers() const { return headers_; }
  void clearHeaders() { headers_.clear(); }
  ParameterList& params() { return params_; }
  const ParameterList& params() const { return params_; }

  bool exists(const std::string& param) const { return params_.exists(param); }
  std::string param(const std::string& name) const { return params_.get(name); }
  void setParam(const std::string& name, const std::string& value) { params_.set(name, value); }
  void removeParam(const std::string& name) { params_.remove(name); }

  // Scheme, user, host and port without parameters ("sip:u@h:p").
  std::string getAor() const;
  std::string toString() const;
  bool empty() const { return scheme_.empty() && host_.empty(); }
  // True when the host is a dotted-quad IPv4 address.
  static bool isIpv4Address(const std::string& host);

  // RFC 3261 URI comparison: scheme, host and parameters without regard to case, user with;
  // transport, user, ttl, method and maddr must match when present in either.
  bool operator==(const Uri& other) const;
  bool operator!=(const Uri& other) const { return !(*this == other); }

private:
  std::string scheme_;
  std::string user_;
  std::string password_;
  std::string host_;
  int port_ = 0;
  ParameterList params_;
  std::string headers_;
};

class NameAddr {
public:
  NameAddr() = default;
  // Parses "Display <uri>;params" or a bare URI (its ;parameters then belong to the header,
  // as RFC 3261 says for addr-spec). Throws ParseException.
  explicit NameAddr(const std::string& text);
  explicit NameAddr(const Uri& uri) : uri_(uri) {}

  const Uri& uri() const { return uri_; }
  Uri& uri() { return uri_; }
  const std::string& displayName() const { return displayName_; }
  std::string& displayName() { return displayName_; }
  ParameterList& params() { return params_; }
  const ParameterList& params() const { return params_; }
  bool isAllContacts() const { return allContacts_; }
  void setAllContacts() { allContacts_ = true; }

  std::string toString() const;

private:
  std::string displayName_;
  Uri uri_;
  ParameterList params_;
  bool allContacts_ = false;
};

bool isEqualNoCase(const std::string& a, const std::string& b);
// A text as the user part of a SIP URI: letters, digits and the marks "-_.!~*'()&=+$," stay,
// every other byte (spaces, angle brackets, '@', ':', ';', '?', '/', line breaks) is
// percent-escaped; escapes already in the text are kept.
std::string escapeUserPart(const std::string& text);
std::string toLower(std::string text);

} // namespace resip
