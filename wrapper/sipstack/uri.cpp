/*
 * Turns SIP address text into fields and back, and compares addresses. NameAddr first splits off
 * the display name and header parameters, then hands the remaining text to Uri, which cuts it into
 * scheme, headers, user part, parameters, host and port. Both leave their parameter text to
 * ParameterList, which keeps one entry for each name, in order of first appearance. Rejected input
 * ends in Fail, which throws, so a constructor never yields a half-filled object. Encoding writes
 * the kept fields back without checking them, so values set through the accessors must already be
 * valid.
 */
#include "uri.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace resip {

namespace {

bool IsTokenChar(char c) {
  // The ctype functions need a value that fits unsigned char (or EOF), so a byte above 0x7f held
  // in a signed char has to be cast first; the casts further down are there for the same reason.
  return std::isalnum(static_cast<unsigned char>(c)) ||
         std::string_view("-.!%*_+`'~").find(c) != std::string_view::npos;
}

bool IsHostChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
}

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view TrimView(std::string_view text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && IsSpace(text[b])) {
    ++b;
  }
  while (e > b && IsSpace(text[e - 1])) {
    --e;
  }
  return text.substr(b, e - b);
}

std::string Trim(const std::string& text) {
  return std::string(TrimView(text));
}

[[noreturn]] void Fail(const std::string& what, const std::string& text) {
  throw ParseException("cannot parse " + what + ": '" + text.substr(0, 200) + "'", __FILE__,
                       __LINE__);
}

bool IsControlChar(char c) {
  // Without the cast, UTF-8 bytes would be negative where char is signed and count as below 0x20,
  // and a display name such as "Zoë" would be refused.
  return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

bool HasControlChars(const std::string& text) {
  return std::any_of(text.begin(), text.end(), IsControlChar);
}

} // namespace

bool isEqualNoCase(const std::string& a, const std::string& b) {
  // The sizes must be compared first: std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string toLower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// ---- ParameterList ----

bool ParameterList::exists(const std::string& name) const {
  return std::any_of(items_.begin(), items_.end(),
                     [&](const auto& item) { return isEqualNoCase(item.first, name); });
}

std::string ParameterList::get(const std::string& name) const {
  for (const auto& item : items_) {
    if (isEqualNoCase(item.first, name)) {
      return item.second.second;
    }
  }
  return {};
}

void ParameterList::set(const std::string& name, const std::string& value) {
  for (auto& item : items_) {
    if (isEqualNoCase(item.first, name)) {
      // Overwriting in place keeps the entry's position and the first spelling of its name, so
      // parsing ";a=1;A=2" leaves the single entry a=2.
      item.second = {true, value};
      return;
    }
  }
  items_.push_back({name, {true, value}});
}

void ParameterList::setFlag(const std::string& name) {
  for (auto& item : items_) {
    if (isEqualNoCase(item.first, name)) {
      item.second = {false, {}};
      return;
    }
  }
  items_.push_back({name, {false, {}}});
}

void ParameterList::remove(const std::string& name) {
  items_.erase(std::remove_if(items_.begin(), items_.end(),
                              [&](const auto& item) { return isEqualNoCase(item.first, name); }),
               items_.end());
}

std::string ParameterList::encode() const {
  std::string out;
  for (const auto& item : items_) {
    out += ';';
    out += item.first;
    if (item.second.first) {
      out += '=';
      out += item.second.second;
    }
  }
  return out;
}

void ParameterList::parse(std::string_view text, const char* what) {
  // Read through views of the text: a URI's parameters are parsed for every address of every
  // message the stack hands over, and each copy of a piece costs an allocation.
  const std::string_view all = text;
  std::size_t i = 0;
  while (i < all.size()) {
    if (all[i] != ';') {
      Fail(what, std::string(text));
    }
    ++i;
    std::size_t end = i;
    bool quoted = false;
    // A ';' inside quotes belongs to the value. For ";a=b;c" the first pass has i = 1 and stops at
    // end = 4, giving "a=b"; the second starts on that ';' and reads the flag c.
    while (end < all.size() && (quoted || all[end] != ';')) {
      if (all[end] == '"') {
        quoted = !quoted;
      }
      ++end;
    }
    if (quoted) {
      Fail(what, std::string(text));
    }
    const std::string_view item = TrimView(all.substr(i, end - i));
    const std::size_t eq = item.find('=');
    const std::string_view name = TrimView(item.substr(0, eq));
    // The empty name covers stray semicolons: ";;a" and a trailing ';' are both refused.
    if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar)) {
      Fail(what, std::string(text));
    }
    if (eq == std::string_view::npos) {
      setFlag(std::string(name));
    } else {
      const std::string_view value = TrimView(item.substr(eq + 1));
      if (value.empty()) {
        Fail(what, std::string(text));
      }
      set(std::string(name), std::string(value));
    }
    i = end;
  }
}

// ---- Uri ----

Uri::Uri(const std::string& input) {
  // The pieces are views of the input until they are kept: every address of every message the
  // stack hands over is parsed here.
  const std::string_view text = TrimView(input);
  if (text.empty() || std::any_of(text.begin(), text.end(), IsControlChar) ||
      text.find(' ') != std::string_view::npos) {
    Fail("URI", input);
  }
  const std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    Fail("URI", input);
  }
  scheme_ = text.substr(0, colon);
  if (!std::isalpha(static_cast<unsigned char>(scheme_[0])) ||
      !std::all_of(scheme_.begin(), scheme_.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
      })) {
    Fail("URI", input);
  }
  std::string_view rest = text.substr(colon + 1);
  // Headers are cut off before the user part and parameters are looked for, so a ';' or '@' after
  // the '?' cannot be mistaken for a delimiter of the address.
  const std::size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    headers_ = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  const bool sipLike = isEqualNoCase(scheme_, "sip") || isEqualNoCase(scheme_, "sips");
  if (!sipLike) {
    // Other schemes (tel, http, urn) keep their body as the host text.
    if (rest.empty()) {
      Fail("URI", input);
    }
    const std::size_t semi = rest.find(';');
    // "tel:+123;a=b" gives the host "+123" and the parameter a; user and port stay unset, and the
    // host text is not checked against IsHostChar.
    host_ = rest.substr(0, semi);
    if (semi != std::string_view::npos) {
      params_.parse(rest.substr(semi), "URI parameters");
    }
    return;
  }
  // The search for '@' runs backwards from the first ';', so one inside a parameter value is
  // ignored: in "a@b;x=c@d" it starts at index 3 and finds index 1. With no ';' the inner find
  // returns npos and the whole text is searched.
  const std::size_t at = rest.rfind('@', rest.find(';'));
  std::string_view hostPart = rest;
  if (at != std::string_view::npos) {
    std::string_view userInfo = rest.substr(0, at);
    hostPart = rest.substr(at + 1);
    const std::size_t pw = userInfo.find(':');
    if (pw != std::string_view::npos) {
      password_ = userInfo.substr(pw + 1);
      userInfo = userInfo.substr(0, pw);
    }
    if (userInfo.empty() || userInfo.find_first_of("<>\"") != std::string_view::npos) {
      Fail("URI user", input);
    }
    user_ = userInfo;
  }
  const std::size_t semi = hostPart.find(';');
  std::string_view hostPort = hostPart.substr(0, semi);
  if (semi != std::string_view::npos) {
    params_.parse(hostPart.substr(semi), "URI parameters");
  }
  // A bracketed IPv6 address holds colons of its own, so it must be cut at ']' before a port is
  // sought. The brackets stay in host_: "[::1]:5060" gives "[::1]" and leaves ":5060".
  if (!hostPort.empty() && hostPort[0] == '[') {
    const std::size_t close = hostPort.find(']');
    if (close == std::string_view::npos) {
      Fail("URI host", input);
    }
    host_ = hostPort.substr(0, close + 1);
    hostPort.remove_prefix(close + 1);
  } else {
    const std::size_t pc = hostPort.find(':');
    host_ = hostPort.substr(0, pc);
    hostPort.remove_prefix(pc == std::string_view::npos ? hostPort.size() : pc);
    if (host_.empty() || !std::all_of(host_.begin(), host_.end(), IsHostChar)) {
      Fail("URI host", input);
    }
  }
  if (!hostPort.empty()) {
    // The size counts the colon, so 2 to 6 means one to five digits; the first test also catches
    // stray text after ']'.
    if (hostPort[0] != ':' || hostPort.size() < 2 || hostPort.size() > 6 ||
        !std::all_of(hostPort.begin() + 1, hostPort.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      Fail("URI port", input);
    }
    // At most five digits, checked above.
    port_ = std::atoi(std::string(hostPort.substr(1)).c_str());
    // Zero is refused because port_ uses it for "no port given"; 70000 has five digits but fails
    // the upper bound.
    if (port_ <= 0 || port_ > 65535) {
      Fail("URI port", input);
    }
  }
}

std::string Uri::getAor() const {
  std::string out = scheme_ + ":";
  if (!user_.empty()) {
    out += user_ + "@";
  }
  out += host_;
  if (port_ != 0) {
    out += ":" + std::to_string(port_);
  }
  return out;
}

std::string Uri::toString() const {
  if (empty()) {
    return {};
  }
  std::string out = scheme_ + ":";
  if (!user_.empty()) {
    out += user_;
    if (!password_.empty()) {
      out += ":" + password_;
    }
    out += "@";
  }
  out += host_;
  if (port_ != 0) {
    out += ":" + std::to_string(port_);
  }
  out += params_.encode();
  if (!headers_.empty()) {
    out += "?" + headers_;
  }
  return out;
}

bool Uri::isIpv4Address(const std::string& host) {
  int parts = 0;
  std::size_t i = 0;
  // The bound includes host.size() so that a trailing dot is seen: for "1.2.3.4." the last pass
  // starts at i = 8, finds an empty part and fails. An empty host fails the same way.
  while (i <= host.size()) {
    std::size_t end = host.find('.', i);
    if (end == std::string::npos) {
      end = host.size();
    }
    const std::string part = host.substr(i, end - i);
    if (part.empty() || part.size() > 3 ||
        !std::all_of(part.begin(), part.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) ||
        std::atoi(part.c_str()) > 255) {
      return false;
    }
    ++parts;
    i = end + 1;
    if (end == host.size()) {
      break;
    }
  }
  return parts == 4;
}

namespace {
int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// RFC 3261 19.1.4: in the user and password an escaped character equals the character itself,
// except for the reserved ones, whose escaped form stays distinct.
std::string UnescapeForCompare(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both digits must be present and valid; a cut-off "%4" is copied as it stands. "%41" becomes
    // 4 * 16 + 1 = 65, 'A', while "%2f" stands for the reserved '/' and comes out as "%2F".
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      const char c = static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      if (std::string_view(";/?:@&=+$,%").find(c) == std::string_view::npos) {
        out += c;
        i += 2;
        continue;
      }
      // A reserved character stays escaped; normalise the hex digits' case.
      out += '%';
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i + 1])));
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(text[i + 2])));
      i += 2;
      continue;
    }
    out += text[i];
  }
  return out;
}
} // namespace

bool Uri::operator==(const Uri& other) const {
  if (!isEqualNoCase(scheme_, other.scheme_) ||
      UnescapeForCompare(user_) != UnescapeForCompare(other.user_) ||
      UnescapeForCompare(password_) != UnescapeForCompare(other.password_) ||
      !isEqualNoCase(host_, other.host_)) {
    return false;
  }
  auto portOf = [](const Uri& u) {
    return u.port_ != 0 ? u.port_ : 0; // RFC 3261: a missing port differs from an explicit one
  };
  if (portOf(*this) != portOf(other)) {
    return false;
  }
  for (const char* name : {"transport", "user", "ttl", "method", "maddr"}) {
    const bool a = params_.exists(name);
    const bool b = other.params_.exists(name);
    if (a != b || (a && !isEqualNoCase(params_.get(name), other.params_.get(name)))) {
      return false;
    }
  }
  // Other parameters present in both must match.
  for (const auto& item : params_.items()) {
    // Going through one list is enough, since a name found in only one of the two is skipped
    // whichever side holds it.
    if (other.params_.exists(item.first) &&
        !isEqualNoCase(item.second.second, other.params_.get(item.first))) {
      return false;
    }
  }
  return true;
}

// ---- NameAddr ----

NameAddr::NameAddr(const std::string& input) {
  const std::string text = Trim(input);
  if (text.empty() || HasControlChars(text)) {
    Fail("name-addr", input);
  }
  // The Contact wildcard carries no URI, so uri_ stays empty and toString() relies on the flag to
  // give "*" back.
  if (text == "*") {
    allContacts_ = true;
    return;
  }
  std::size_t i = 0;
  std::string uriText;
  std::string rest;
  const std::size_t lt = [&] {
    // A '<' inside a quoted display name does not count.
    bool quoted = false;
    for (std::size_t k = 0; k < text.size(); ++k) {
      // A quote after a backslash does not end the quoted name, so in "a\"<b" <sip:h> the second
      // '<' is the one found.
      if (text[k] == '"' && (k == 0 || text[k - 1] != '\\')) {
        quoted = !quoted;
      } else if (text[k] == '<' && !quoted) {
        return k;
      }
    }
    return std::string::npos;
  }();
  if (lt != std::string::npos) {
    std::string display = Trim(text.substr(0, lt));
    if (!display.empty() && display.front() == '"') {
      if (display.size() < 2 || display.back() != '"') {
        Fail("display name", input);
      }
      // Only the outer quotes go; backslash escapes inside stay as written, and toString() puts
      // the quotes back around them.
      display = display.substr(1, display.size() - 2);
    } else if (display.find('"') != std::string::npos) {
      Fail("display name", input);
    }
    displayName_ = display;
    const std::size_t gt = text.find('>', lt);
    if (gt == std::string::npos) {
      Fail("name-addr", input);
    }
    uriText = text.substr(lt + 1, gt - lt - 1);
    rest = Trim(text.substr(gt + 1));
    i = 0;
  } else {
    // Cutting at the first ';' before Uri sees the text is what gives the parameters to the
    // header: "sip:a@b;tag=1" leaves "sip:a@b" for uri_ and puts tag in params_.
    const std::size_t semi = text.find(';');
    uriText = text.substr(0, semi);
    rest = semi == std::string::npos ? std::string() : text.substr(semi);
  }
  (void)i;
  uri_ = Uri(uriText);
  if (!rest.empty()) {
    params_.parse(rest, "header parameters");
  }
}

std::string NameAddr::toString() const {
  if (allContacts_) {
    return "*";
  }
  std::string out;
  if (!displayName_.empty()) {
    out += "\"" + displayName_ + "\" ";
  }
  // The brackets are written even without a display name: they keep the URI's own parameters apart
  // from the header's when the text is parsed again.
  out += "<" + uri_.toString() + ">";
  out += params_.encode();
  return out;
}

std::string escapeUserPart(const std::string& text) {
  static const char kAllowed[] = "-_.!~*'()&=+$,";
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // "%20" passes through unchanged, while a '%' not followed by two hex digits becomes "%25".
    const bool escaped = c == '%' && i + 2 < text.size() &&
                         std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                         std::isxdigit(static_cast<unsigned char>(text[i + 2]));
    // strchr also matches the terminating zero of kAllowed, so a zero byte has to be ruled out
    // first to be escaped as "%00".
    if (std::isalnum(c) || (c != 0 && std::strchr(kAllowed, c)) || escaped) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

} // namespace resip
