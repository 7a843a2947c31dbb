#include "sip_custom_headers.h"

#include "log.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace {

constexpr const char* kLog = "sip_call_manager";

struct KnownHeader {
  const char* name;
  const char* compact;
  bool identity; // dialog or transaction identity: never set by the application
  bool single;   // may occur only once in a request
};

constexpr KnownHeader kKnownHeaders[] = {
    {"Via", "v", true, false},
    {"Contact", "m", true, false},
    {"To", "t", true, true},
    {"From", "f", true, true},
    {"Call-ID", "i", true, true},
    {"CSeq", nullptr, true, true},
    {"Subject", "s", false, true},
    {"Max-Forwards", nullptr, false, true},
    {"Content-Type", "c", false, true},
    {"Content-Length", "l", false, true},
    {"Content-Disposition", nullptr, false, true},
    {"Content-Encoding", "e", false, false},
    {"Expires", nullptr, false, true},
    {"Min-Expires", nullptr, false, true},
    {"User-Agent", nullptr, false, true},
    {"Server", nullptr, false, true},
    {"Date", nullptr, false, true},
    {"Priority", nullptr, false, true},
    {"Organization", nullptr, false, true},
    {"Reply-To", nullptr, false, true},
    {"Refer-To", "r", false, true},
    {"Referred-By", "b", false, true},
    {"Replaces", nullptr, false, true},
    {"Event", "o", false, true},
    {"Subscription-State", nullptr, false, true},
    {"MIME-Version", nullptr, false, true},
    {"Timestamp", nullptr, false, true},
    {"Retry-After", nullptr, false, true},
    {"Session-Expires", "x", false, true},
    {"Min-SE", nullptr, false, true},
    {"Route", nullptr, false, false},
    {"Record-Route", nullptr, false, false},
    {"Allow", nullptr, false, false},
    {"Supported", "k", false, false},
    {"Require", nullptr, false, false},
    {"Proxy-Require", nullptr, false, false},
    {"Accept", nullptr, false, false},
    {"Accept-Encoding", nullptr, false, false},
    {"Accept-Language", nullptr, false, false},
    {"Alert-Info", nullptr, false, false},
    {"Call-Info", nullptr, false, false},
    {"Warning", nullptr, false, false},
    {"Privacy", nullptr, false, false},
    {"P-Asserted-Identity", nullptr, false, false},
    {"P-Preferred-Identity", nullptr, false, false},
};

bool SameText(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

const KnownHeader* Find(const std::string& name) {
  for (const KnownHeader& h : kKnownHeaders) {
    if (SameText(name, h.name) || (h.compact && SameText(name, h.compact))) {
      return &h;
    }
  }
  return nullptr;
}

// RFC 3261 token characters.
bool IsToken(const std::string& name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) ||
           std::string_view("-.!%*_+`'~").find(c) != std::string_view::npos;
  });
}

bool SafeValue(const std::string& value) {
  return std::none_of(value.begin(), value.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

} // namespace

int AddCustomHeader(const std::string& name, CustomHeaderMap& headers, const std::string& value) {
  if (name.size() > kMaxCustomHeaderName || !IsToken(name)) {
    VKX_INFO(kLog, "AddCustomHeader: refused a header name that is not a SIP token");
    return -1;
  }
  if (value.size() > kMaxCustomHeaderValue || !SafeValue(value)) {
    VKX_INFO(kLog,
             "AddCustomHeader: refused a value for " << name << " (too long or with a line break)");
    return -1;
  }
  const KnownHeader* known = Find(name);
  if (known && known->identity) {
    VKX_INFO(kLog, "AddCustomHeader: " << name << " cannot be set");
    return -1;
  }
  auto it = headers.find(name);
  if (it == headers.end()) {
    headers[name] = {value};
    return 0;
  }
  if (known && known->single) {
    return -2;
  }
  it->second.push_back(value);
  return 0;
}

int ClearCustomHeader(const char* name, CustomHeaderMap& headers) {
  if (!name) {
    headers.clear();
  } else {
    headers.erase(name);
  }
  return 0;
}
