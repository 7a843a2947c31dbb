/*
 * Holds the read-once gate of the lazily parsed bodies and the XML helpers their parsers share.
 * checkParsed() moves the state forward and calls the subclass's parse(), which loads the raw text
 * with Load, gets the name prefix from NamespacePrefix and then reads names, text and numbers
 * through the small functions below. Load reports bad input by throwing; the text and number
 * helpers fall back to an empty string or 0.
 */
#include "xml_contents.h"

#include <strings.h>

#include <cstdint>

namespace resip {

void LazyContents::checkParsed() const {
  if (parseState_ != Unparsed) {
    return;
  }
  // Set before parse() runs: an accessor called from inside parse() then returns at once instead
  // of recursing. When parse() throws, the state stays at Parsing, which is why later calls
  // neither retry nor throw.
  parseState_ = Parsing;
  const_cast<LazyContents*>(this)->parse();
  parseState_ = Parsed;
}

namespace xml {

void Load(pugi::xml_document& document, const std::string& text, const char* context) {
  // The size is tested before pugixml copies and parses the buffer, so an oversized body costs no
  // further memory. The limit is 8 << 20, that is 8388608 bytes; a body of exactly that size still
  // passes.
  if (text.size() > LazyContents::kMaxBodySize) {
    throw ParseException(std::string("Body too large: ") + context, __FILE__, __LINE__);
  }
  // parse_default has no parse_doctype: a DOCTYPE with entity declarations is skipped and
  // nothing it declares is ever expanded.
  const pugi::xml_parse_result result =
      document.load_buffer(text.data(), text.size(), pugi::parse_default);
  if (!result || !document.document_element()) {
    throw ParseException(std::string("Not XML: ") + context, __FILE__, __LINE__);
  }
}

// Matches on the attribute's value, then cuts its name at the colon: "xmlns:wi" gives "wi:". A
// plain xmlns does not end the search, so a prefixed declaration of the same URN further on takes
// precedence.
std::string NamespacePrefix(const pugi::xml_node& root, const char* urn) {
  std::string plain;
  bool found = false;
  for (const pugi::xml_attribute& a : root.attributes()) {
    if (std::string(a.value()) != urn) {
      continue;
    }
    const std::string name = a.name();
    const std::size_t colon = name.find(':');
    if (colon != std::string::npos) {
      return name.substr(colon + 1) + ":";
    }
    found = true;
  }
  (void)found;
  return plain;
}

bool IsElement(const pugi::xml_node& node) {
  return node.type() == pugi::node_element;
}

bool HasText(const pugi::xml_node& element) {
  return static_cast<bool>(element.first_child());
}

// Text behind a nested element is not collected: "a<b/>c" gives "a".
std::string Text(const pugi::xml_node& element) {
  const pugi::xml_node first = element.first_child();
  if (first.type() == pugi::node_pcdata || first.type() == pugi::node_cdata) {
    return first.value();
  }
  return std::string();
}

namespace {
// Stops at the first non-digit without an error. " -12x" gives -12 when negatives are allowed and
// 0 otherwise; an empty text gives 0.
int Convert(const std::string& text, bool allowNegative) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' ||
                             text[i] == '\n' || text[i] == '\v' || text[i] == '\f')) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  if (negative && !allowNegative) {
    return 0;
  }
  std::uint32_t value = 0; // wraps like a 32-bit register, never undefined
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    // Too many digits wrap modulo 2^32: "4294967297" becomes 1.
    value = value * 10U + static_cast<std::uint32_t>(text[i] - '0');
  }
  if (negative) {
    value = 0U - value;
  }
  return static_cast<int>(value);
}
} // namespace

int Unsigned(const std::string& text) {
  return Convert(text, false);
}

int Signed(const std::string& text) {
  return Convert(text, true);
}

bool SameNoCase(const std::string& a, const std::string& b) {
  // The length test comes first, so a mere beginning such as "act" does not match "active".
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Works in one pass over the input, so the ampersands it adds are not escaped again: "a<b&"
// becomes "a&lt;b&amp;".
std::string Escape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
    case '"':
      out += "&quot;";
      break;
    case '&':
      out += "&amp;";
      break;
    case '\'':
      out += "&apos;";
      break;
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    default:
      out += c;
    }
  }
  return out;
}

} // namespace xml
} // namespace resip
