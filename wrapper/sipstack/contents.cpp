/*
 * Turns message bodies from text into objects and back. A MIME type parsed by Mime::parse is the
 * key into one process-wide, mutex-guarded map of creators, and ContentsFactory::create runs the
 * creator found there or wraps the text unread. The SDP constructor reads line by line and sends
 * each field either to the session or to the latest medium; codecs() later derives the codec list
 * from the formats and attributes kept, and getBodyData writes the lines back in an order the same
 * constructor can read. SDP parsing throws on malformed input, while the DTMF relay reader takes
 * what it can and stops.
 */
#include "contents.h"

#include "uri.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <sstream>

namespace resip {

namespace {

std::string Trim(const std::string& text) {
  std::size_t b = text.find_first_not_of(" \t\r\n");
  // A text of blanks only ends here, so both positions are valid in the substr below.
  if (b == std::string::npos) {
    return {};
  }
  std::size_t e = text.find_last_not_of(" \t\r\n");
  return text.substr(b, e - b + 1);
}

struct Registry {
  std::mutex mutex;
  std::map<Mime, ContentsFactory::Creator> creators;
};

Registry& TheRegistry() {
  // The map is allocated once and never destroyed, so the factory still works while other static
  // objects are torn down. The language makes this first initialisation thread-safe, which is why
  // the built-in entries go in without the mutex. DTMF relay has no entry here: create() gives
  // GenericContents for it until registerType adds one.
  static Registry* registry = [] {
    auto* r = new Registry;
    r->creators[PlainContents::getStaticType()] = [](const std::string& body) {
      return std::make_unique<PlainContents>(body);
    };
    r->creators[SdpContents::getStaticType()] = [](const std::string& body) {
      return std::make_unique<SdpContents>(body);
    };
    return r;
  }();
  return *registry;
}

std::vector<std::string> Split(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream in(text);
  while (std::getline(in, item, sep)) {
    // Empty items are dropped, so repeated separators count as one: "IN  IP4 host" still gives
    // three parts.
    if (!item.empty()) {
      out.push_back(item);
    }
  }
  return out;
}

// Being noreturn, it lets callers use their checked values right after the test without a return
// of their own.
[[noreturn]] void Fail(const std::string& what) {
  throw ParseException(what, __FILE__, __LINE__);
}

} // namespace

Mime Mime::parse(const std::string& text) {
  // Without a semicolon find gives npos and substr keeps the whole text. "Text/Plain;
  // charset=utf-8" is cut to "Text/Plain" and returned as text and plain.
  const std::string bare = Trim(text.substr(0, text.find(';')));
  const std::size_t slash = bare.find('/');
  // Both halves must be non-empty: "/plain" fails on slash == 0, and "text/" on slash + 1 == 5,
  // its size. Outer blanks are gone by now, so a blank found here lies inside the type.
  if (slash == std::string::npos || slash == 0 || slash + 1 == bare.size() ||
      bare.find_first_of(" \t", 0) != std::string::npos) {
    Fail("bad MIME type '" + text + "'");
  }
  return Mime(toLower(bare.substr(0, slash)), toLower(bare.substr(slash + 1)));
}

bool Mime::operator==(const Mime& other) const {
  return isEqualNoCase(type_, other.type_) && isEqualNoCase(subType_, other.subType_);
}

// This orders the keys of the creators map. Folding case on both sides makes "Text/Plain" and
// "text/plain" one key, in line with operator==.
bool Mime::operator<(const Mime& other) const {
  const std::string a = toLower(type_) + "/" + toLower(subType_);
  const std::string b = toLower(other.type_) + "/" + toLower(other.subType_);
  return a < b;
}

void ContentsFactory::registerType(const Mime& type, Creator creator) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  // A second registration for the same type replaces the first, the built-in ones included.
  r.creators[type] = std::move(creator);
}

bool ContentsFactory::isRegistered(const Mime& type) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mutex);
  return r.creators.count(type) != 0;
}

std::unique_ptr<Contents> ContentsFactory::create(const Mime& type, const std::string& body) {
  // The creator is copied under the lock and called after its release. The mutex is not recursive,
  // so a creator that used the factory itself would deadlock if called inside the block.
  Creator creator;
  {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mutex);
    auto it = r.creators.find(type);
    if (it != r.creators.end()) {
      creator = it->second;
    }
  }
  if (creator) {
    return creator(body);
  }
  return std::make_unique<GenericContents>(type, body);
}

const Mime& PlainContents::getStaticType() {
  static const Mime type("text", "plain");
  return type;
}

// ---- SDP ----

const Mime& SdpContents::getStaticType() {
  static const Mime type("application", "sdp");
  return type;
}

namespace {

SdpContents::Attribute ParseAttribute(const std::string& value) {
  SdpContents::Attribute a;
  const std::size_t colon = value.find(':');
  // With no colon, substr(0, npos) takes the whole value, as for "sendrecv". "rtpmap:8 PCMA/8000"
  // splits at the first colon only. "x:" gets hasValue with an empty value, so that getBodyData
  // can write the colon back.
  a.name = value.substr(0, colon);
  if (colon != std::string::npos) {
    a.value = value.substr(colon + 1);
    a.hasValue = true;
  }
  return a;
}

// A decimal number of at most `max`, or -1 for anything else (signs, blanks, letters and
// overflow included).
int Number(const std::string& text, int max) {
  // Nine digits make at most 999999999, which fits an int, so the sum below cannot overflow. The
  // limit counts leading zeros too.
  if (text.empty() || text.size() > 9) {
    return -1;
  }
  int n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return -1;
    }
    n = n * 10 + (c - '0');
  }
  return n <= max ? n : -1;
}

std::string ConnectionAddress(const std::string& value) {
  // "IN IP4 host"
  const auto parts = Split(value, ' ');
  if (parts.size() < 3 || parts[0] != "IN") {
    Fail("bad SDP connection line '" + value + "'");
  }
  return parts[2];
}

} // namespace

SdpContents::SdpContents(const std::string& text) : Contents(getStaticType()) {
  std::istringstream in(text);
  std::string line;
  bool sawVersion = false;
  // Null until the first m= line; from then on c= and a= lines belong to the medium it points at
  // instead of the session.
  Medium* medium = nullptr;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    if (line.empty()) {
      continue;
    }
    // The cast matters: islower is undefined for negative char values, which bytes above 127 can
    // be.
    if (line.size() < 2 || line[1] != '=' || !std::islower(static_cast<unsigned char>(line[0]))) {
      Fail("bad SDP line '" + line.substr(0, 80) + "'");
    }
    const char kind = line[0];
    const std::string value = line.substr(2);
    if (!sawVersion) {
      if (kind != 'v') {
        Fail("SDP does not start with v=");
      }
      version = std::atoi(value.c_str());
      sawVersion = true;
      continue;
    }
    switch (kind) {
    case 'o': {
      const auto parts = Split(value, ' ');
      // The six parts are user, session id, version, network type, address type and address. The
      // network type is not kept; getBodyData writes "IN" in its place.
      if (parts.size() != 6) {
        Fail("bad SDP origin '" + value + "'");
      }
      origin.user = parts[0];
      origin.sessionId = std::strtoull(parts[1].c_str(), nullptr, 10);
      origin.version = std::strtoull(parts[2].c_str(), nullptr, 10);
      origin.addressType = parts[4];
      origin.address = parts[5];
      break;
    }
    case 's':
      sessionName = value;
      break;
    case 't':
      timing = value;
      break;
    case 'c':
      if (medium) {
        medium->connectionAddress = ConnectionAddress(value);
      } else {
        connectionAddress = ConnectionAddress(value);
      }
      break;
    case 'm': {
      const auto parts = Split(value, ' ');
      if (parts.size() < 3) {
        Fail("bad SDP media line '" + value + "'");
      }
      Medium m;
      m.name = parts[0];
      // "49170/2" gives port 49170 and count 2. Without a slash substr takes the whole part and
      // portCount keeps its default of 1.
      const std::size_t slash = parts[1].find('/');
      m.port = Number(parts[1].substr(0, slash), 65535);
      if (slash != std::string::npos) {
        m.portCount = Number(parts[1].substr(slash + 1), 65535);
      }
      // Number gives -1 for anything unreadable or above 65535, so both fail here. Port 0 passes:
      // SDP uses it for a refused or disabled stream.
      if (m.port < 0 || m.portCount < 1) {
        Fail("bad SDP media port");
      }
      m.protocol = parts[2];
      m.formats.assign(parts.begin() + 3, parts.end());
      media.push_back(std::move(m));
      // push_back may move the whole vector, so the pointer has to be taken again after each one;
      // an older one would dangle.
      medium = &media.back();
      break;
    }
    case 'a':
      if (medium) {
        medium->attributes.push_back(ParseAttribute(value));
      } else {
        attributes.push_back(ParseAttribute(value));
      }
      break;
    default:
      break; // i=, u=, e=, p=, b=, z=, k=, r= are accepted and not kept
    }
  }
  if (!sawVersion) {
    Fail("empty SDP");
  }
}

namespace {

// The static payload types of RFC 3551: their meaning holds without an rtpmap line.
struct StaticType {
  int payloadType;
  const char* name;
  int rate;
};
// Numbers not listed here, such as 19, stay without a name and with rate 0 unless the peer sends
// an rtpmap. G722 stands at 8000 because that is its RTP clock rate, although it samples at 16000.
constexpr StaticType kStaticTypes[] = {
    {0, "PCMU", 8000},   {3, "GSM", 8000},    {4, "G723", 8000},   {5, "DVI4", 8000},
    {6, "DVI4", 16000},  {7, "LPC", 8000},    {8, "PCMA", 8000},   {9, "G722", 8000},
    {10, "L16", 44100},  {11, "L16", 44100},  {12, "QCELP", 8000}, {13, "CN", 8000},
    {14, "MPA", 90000},  {15, "G728", 8000},  {16, "DVI4", 11025}, {17, "DVI4", 22050},
    {18, "G729", 8000},  {25, "CelB", 90000}, {26, "JPEG", 90000}, {28, "nv", 90000},
    {31, "H261", 90000}, {32, "MPV", 90000},  {33, "MP2T", 90000}, {34, "H263", 90000}};

} // namespace

std::vector<SdpContents::Codec> SdpContents::Medium::codecs() const {
  // One pass over the attributes: a peer may send thousands of formats and attributes.
  std::map<int, const std::string*> rtpmaps, fmtps;
  // The maps point into the attributes' own strings, which stay put during this const call. Only
  // values containing a space are stored, and the code below relies on that when it cuts at the
  // space.
  for (const Attribute& a : attributes) {
    if (!a.hasValue || (a.name != "rtpmap" && a.name != "fmtp")) {
      continue;
    }
    const std::size_t sp = a.value.find(' ');
    if (sp == std::string::npos) {
      continue;
    }
    const int pt = Number(a.value.substr(0, sp), 127);
    auto& map = a.name == "rtpmap" ? rtpmaps : fmtps;
    // The first line for a payload type wins; later duplicates are ignored.
    if (pt >= 0 && map.count(pt) == 0) {
      map[pt] = &a.value;
    }
  }
  std::vector<Codec> out;
  for (const std::string& format : formats) {
    // RTP payload types are 7 bits; anything else is no codec of ours.
    const int pt = Number(format, 127);
    if (pt < 0) {
      continue;
    }
    Codec c;
    c.payloadType = pt;
    // A peer's rtpmap takes precedence over the static table, even for a static number. "96
    // opus/48000/2" gives the name opus, rate 48000 and parameters "2".
    if (auto it = rtpmaps.find(pt); it != rtpmaps.end()) {
      const std::string& v = *it->second;
      const auto parts = Split(v.substr(v.find(' ') + 1), '/');
      if (!parts.empty()) {
        c.name = parts[0];
      }
      if (parts.size() > 1) {
        // An unreadable rate comes back as -1 and becomes 0, the same as no rate given.
        c.rate = std::max(0, Number(Trim(parts[1]), 999999999));
      }
      if (parts.size() > 2) {
        c.parameters = parts[2];
      }
    } else {
      for (const StaticType& st : kStaticTypes) {
        if (st.payloadType == pt) {
          c.name = st.name;
          c.rate = st.rate;
        }
      }
    }
    if (auto it = fmtps.find(pt); it != fmtps.end()) {
      c.fmtp = it->second->substr(it->second->find(' ') + 1);
    }
    // Codecs keep the order of the m= line's formats, and a format listed twice appears twice.
    out.push_back(c);
  }
  return out;
}

bool SdpContents::Medium::exists(const std::string& name) const {
  for (const Attribute& a : attributes) {
    if (a.name == name) {
      return true;
    }
  }
  return false;
}

// The first match wins. An absent attribute and one without a value both give an empty string;
// exists() tells them apart.
std::string SdpContents::Medium::attribute(const std::string& name) const {
  for (const Attribute& a : attributes) {
    if (a.name == name) {
      return a.value;
    }
  }
  return {};
}

std::string SdpContents::getBodyData() const {
  std::ostringstream out;
  auto attr = [&out](const Attribute& a) {
    out << "a=" << a.name;
    if (a.hasValue) {
      out << ":" << a.value;
    }
    out << "\r\n";
  };
  out << "v=" << version << "\r\n";
  out << "o=" << origin.user << " " << origin.sessionId << " " << origin.version << " IN "
      << origin.addressType << " " << origin.address << "\r\n";
  out << "s=" << sessionName << "\r\n";
  if (!connectionAddress.empty()) {
    out << "c=IN IP4 " << connectionAddress << "\r\n";
  }
  out << "t=" << timing << "\r\n";
  // Session attributes must go out before the first m= line, since a reader assigns every a= line
  // after it to that medium.
  for (const Attribute& a : attributes) {
    attr(a);
  }
  for (const Medium& m : media) {
    out << "m=" << m.name << " " << m.port;
    if (m.portCount > 1) {
      out << "/" << m.portCount;
    }
    out << " " << m.protocol;
    for (const std::string& f : m.formats) {
      out << " " << f;
    }
    out << "\r\n";
    if (!m.connectionAddress.empty()) {
      out << "c=IN IP4 " << m.connectionAddress << "\r\n";
    }
    for (const Attribute& a : m.attributes) {
      attr(a);
    }
  }
  return out.str();
}

// ---- DTMF relay ----

const Mime& DtmfRelayContents::getStaticType() {
  static const Mime type("application", "dtmf-relay");
  return type;
}

DtmfRelayContents::DtmfRelayContents(int keyCode, bool symbolForm, int duration)
    : Contents(getStaticType()), keyCode_(keyCode), duration_(duration), symbolForm_(symbolForm),
      hasSignal_(true) {}

namespace {

// A signed decimal number at the start of `text` (digits after an optional sign); values out
// of the int range saturate.
int LeadingNumber(const std::string& text) {
  long long value = 0;
  std::size_t i = 0;
  const bool negative = !text.empty() && text[0] == '-';
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    ++i;
  }
  for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    // Capping at 2^31 on every digit keeps the product far inside long long, however many digits
    // come. 2^31 is one above INT32_MAX, so "-2147483648" survives intact while the positive value
    // is clamped to 2147483647.
    value = std::min<long long>(value * 10 + (text[i] - '0'), 1LL << 31);
  }
  value = negative ? -value : value;
  return static_cast<int>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

// Needs a non-empty value. Numbers are taken as they are, so "10" and "*" both give 10. Otherwise
// the first character alone decides, in either case: "c" gives 12 + 2 = 14.
int SignalCode(const std::string& value) {
  const unsigned char first = static_cast<unsigned char>(value[0]);
  if (std::isdigit(first)) {
    return LeadingNumber(value);
  }
  switch (std::toupper(first)) {
  case '#':
    return 11;
  case '*':
    return 10;
  case 'A':
  case 'B':
  case 'C':
  case 'D':
    return 12 + (std::toupper(first) - 'A');
  default:
    return DtmfRelayContents::kUnknownSignal;
  }
}

} // namespace

// Tolerant reading: lines "name=value" in any order, LF or CR LF, blanks around the equals
// sign. Unknown names are skipped; a body without a Signal line keeps the code 0 and says so
// through hasSignal().
DtmfRelayContents::DtmfRelayContents(const std::string& text)
    : Contents(getStaticType()), keyCode_(0), duration_(0) {
  static constexpr const char* kSpace = " \t\r\n";
  std::size_t pos = 0;
  // In "Signal= 5\r\nDuration=250" the first name ends at 6, the value "5" is at 8, and the next
  // round starts at 11. Each round ends beyond the equals sign it found, so the loop always
  // advances.
  while (pos < text.size()) {
    const std::size_t nameEnd = text.find_first_of(" \t=", pos);
    if (nameEnd == std::string::npos) {
      break;
    }
    const std::string name = toLower(text.substr(pos, nameEnd - pos));
    const std::size_t eq = text.find('=', nameEnd);
    if (eq == std::string::npos) {
      break;
    }
    // The search ends at a non-blank character, so value holds at least one, as SignalCode
    // requires.
    const std::size_t valueStart = text.find_first_not_of(kSpace, eq + 1);
    if (valueStart == std::string::npos) {
      break;
    }
    std::size_t valueEnd = text.find_first_of("\r\n", valueStart);
    if (valueEnd == std::string::npos) {
      valueEnd = text.size();
    }
    const std::string value = text.substr(valueStart, valueEnd - valueStart);
    // The name was lowercased above, so "SIGNAL" matches too. When a name is repeated, the last
    // line counts.
    if (name == "signal") {
      keyCode_ = SignalCode(value);
      hasSignal_ = true;
    } else if (name == "duration") {
      duration_ = LeadingNumber(value);
    }
    const std::size_t next = text.find_first_not_of(kSpace, valueEnd);
    pos = next == std::string::npos ? text.size() : next;
  }
}

std::string DtmfRelayContents::getBodyData() const {
  // *, # and A-D go as their symbols in both forms: peers read the signal's first character
  // (a "10" would be heard as 1) and write symbols themselves; the symbol form differs only in
  // its duration line.
  std::string signal;
  if (keyCode_ == 10) {
    signal = "*";
  } else if (keyCode_ == 11) {
    signal = "#";
  } else if (keyCode_ >= 12 && keyCode_ <= 15) {
    // The reverse of SignalCode: 14 gives 'A' + 2, which is "C".
    signal = std::string(1, static_cast<char>('A' + keyCode_ - 12));
  } else {
    signal = std::to_string(keyCode_);
  }
  // Read back by the text constructor, the dashed line gives duration 0, as no digit follows the
  // first sign, and the new object is no longer in symbol form.
  return "Signal=" + signal + "\r\n" +
         (symbolForm_ ? std::string("Duration=---------")
                      : "Duration=" + std::to_string(duration_)) +
         "\r\n";
}

} // namespace resip
